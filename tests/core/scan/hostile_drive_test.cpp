// Drives built to cost the scan without bound: decoy clip headers whose movie index claims
// millions of samples, and a FAT folder written past the entries a folder may hold. Images are
// made by mkfs.vfat and mtools and hold real clips made by ffmpeg; the oversized folder's
// records are written straight into its clusters.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "clip_fixtures.h"
#include "core_ops.h"
#include "exfat_image.h"
#include "fat_image.h"
#include "fs/volume_detector.h"
#include "media/av_clip_input.h"
#include "mp4/clip_validator.h"
#include "scan/discovery_engine.h"
#include "source/file_block_source.h"

using namespace quintrel;
namespace fsys = std::filesystem;
namespace vt = velmora::testing;

namespace {

constexpr uint32_t kClaimedSamples = 8'388'608;

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b;
    put32(b, uint32_t(payload.size() + 8));
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::vector<uint8_t> fullBox(const char* type, std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> p;
    put32(p, 0);  // version and flags
    for (uint32_t w : words) put32(p, w);
    return box(type, p);
}

// The avcC record of a real clip, so that the decoy reads as an H.264 clip in every other way.
std::vector<uint8_t> realAvcC() {
    const auto clip = clip_fixtures::readFile(
        clip_fixtures::makeClip("hostile-drive", "source.mp4", clip_fixtures::Codec::h264, 1.0));
    for (size_t i = 4; i + 4 <= clip.size(); ++i) {
        if (std::memcmp(clip.data() + i, "avcC", 4) != 0) continue;
        const size_t size = (size_t(clip[i - 4]) << 24) | (size_t(clip[i - 3]) << 16) |
                            (size_t(clip[i - 2]) << 8) | clip[i - 1];
        return std::vector<uint8_t>(clip.begin() + long(i - 4), clip.begin() + long(i - 4 + size));
    }
    throw std::runtime_error("no avcC in the source clip");
}

// How a decoy's media box ends: where its size says, at the end of the file (size 0), or there is none.
enum class DecoyMedia { whole, toEnd, missing };

// Under a kilobyte: a movie index of one chunk that claims 8,388,608 samples of 6 bytes.
std::vector<uint8_t> decoyClip(uint32_t variant, DecoyMedia media = DecoyMedia::whole) {
    std::vector<uint8_t> ftyp;
    ftyp.insert(ftyp.end(), {'i', 's', 'o', 'm'});
    put32(ftyp, 512);
    ftyp.insert(ftyp.end(), {'i', 's', 'o', 'm', 'a', 'v', 'c', '1'});
    std::vector<uint8_t> visual(78, 0);
    visual[7] = 1;  // data reference index
    visual[24] = 0;
    visual[25] = 160;
    visual[27] = 120;
    visual[28] = 0;
    visual[29] = 0x48;  // 72 dpi, twice
    visual[32] = 0;
    visual[33] = 0x48;
    visual[41] = 1;  // frame count
    visual[74] = 0;
    visual[75] = 0x18;  // depth
    visual[76] = 0xff;
    visual[77] = 0xff;
    const auto avc1 = box("avc1", cat({visual, realAvcC()}));
    std::vector<uint8_t> stsdPayload;
    put32(stsdPayload, 0);
    put32(stsdPayload, 1);
    const auto stbl =
        box("stbl", cat({box("stsd", cat({stsdPayload, avc1})), fullBox("stts", {1, kClaimedSamples, 512}),
                         fullBox("stsc", {1, 1, kClaimedSamples, 1}), fullBox("stsz", {6, kClaimedSamples}),
                         fullBox("stco", {1, 700})}));
    std::vector<uint8_t> hdlr;
    put32(hdlr, 0);
    put32(hdlr, 0);
    hdlr.insert(hdlr.end(), {'v', 'i', 'd', 'e'});
    for (int i = 0; i < 13; ++i) hdlr.push_back(0);
    const auto mdia =
        box("mdia", cat({fullBox("mdhd", {0, 0, 15360, 0, 0}), box("hdlr", hdlr), box("minf", stbl)}));
    const auto trak = box("trak", cat({fullBox("tkhd", {0, 0, 1, 0, 0}), mdia}));
    std::vector<uint8_t> mvhd(100, 0);
    mvhd[15] = 0x10;                     // timescale
    mvhd[19] = uint8_t(variant & 0xff);  // each decoy a little different
    const auto moov = box("moov", cat({box("mvhd", mvhd), trak}));
    std::vector<uint8_t> payload(64, 0xA5);
    if (media == DecoyMedia::missing) return cat({box("ftyp", ftyp), moov});
    auto mdat = box("mdat", payload);
    if (media == DecoyMedia::toEnd) std::fill(mdat.begin(), mdat.begin() + 4, 0);
    return cat({box("ftyp", ftyp), moov, mdat});
}

scan::DiscoveryOutcome discover(const fsys::path& image, scan::DiscoveryOptions options = {}) {
    auto src = source::FileBlockSource::open(image.string());
    auto volume = fs::openVolume(src);
    return scan::DiscoveryEngine(*volume.fileSystem, nullptr, options).run();
}

size_t liveNamed(const scan::DiscoveryOutcome& o, const std::string& name) {
    size_t n = 0;
    for (const auto& c : o.clips) n += c.facts.origin == store::Origin::live && c.filename == name;
    return n;
}

class HostileDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        _dir = clip_fixtures::cacheDir("hostile-drive") /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fsys::create_directories(_dir);
    }
    // The drives are made afresh by each run and fill hundreds of megabytes; a failure keeps its own.
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fsys::remove_all(_dir, ec);
    }
    fsys::path clip(const std::string& name, const std::string& pattern = "testsrc2") {
        return clip_fixtures::makeClip("hostile-drive", name, clip_fixtures::Codec::h264, 1.0, pattern);
    }
    fsys::path _dir;
};

TEST_F(HostileDrive, ADecoyIndexIsRefusedBeforeItsSamplesAreResolved) {
    const auto bytes = decoyClip(0);
    ASSERT_LT(bytes.size(), 1024u);
    mp4::MemoryByteSource decoy(bytes);
    const auto v = mp4::ClipValidator::validate(decoy);
    EXPECT_EQ(v.samplesChecked, 0u);
    EXPECT_NE(v.verdict, mp4::ClipVerdict::intact);
    EXPECT_NE(v.verdict, mp4::ClipVerdict::partial);
    const std::string expected =
        "sample tables inconsistent: the index lists 8388608 samples, more than its " +
        std::to_string(bytes.size()) + " bytes can hold";
    EXPECT_NE(std::find(v.notes.begin(), v.notes.end(), expected), v.notes.end()) << v.notes.size();
    // Nor is FFmpeg's demuxer given it to build an index of its own.
    media::AvClipInput input(decoy);
    std::string error;
    EXPECT_FALSE(input.open(error));
    EXPECT_EQ(error, "the index lists 8388608 samples, more than its " + std::to_string(bytes.size()) +
                         " bytes can hold");
}

// The process's resident set, now and at its peak since the last reset, from its own counters.
uint64_t statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    throw std::runtime_error("no " + field + " in /proc/self/status");
}
void resetPeakResidentSet() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes count decoys into /decoys and deletes them.
void writeDecoys(const vt::FatImage& img, const fsys::path& dir, uint32_t count = 300) {
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    for (uint32_t i = 0; i < count; ++i)
        clip_fixtures::writeFile(dir / ("d" + std::to_string(i) + ".mp4"), decoyClip(i));
    vt::runCommand("cd " + vt::shellQuote(dir.string()) + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                   vt::shellQuote(img.path().string()) + " d*.mp4 ::/decoys/ > /dev/null");
    vt::runCommand("MTOOLS_SKIP_CHECK=1 mdel -i " + vt::shellQuote(img.path().string()) +
                   " '::/decoys/*.mp4' > /dev/null");
}

// Three hundred decoys among real clips: the clips are all there, the decoys are not. Deleted
// files (their folder's clusters lie between them), or written into free clusters with 150 MB of
// free room after them, which would hold all the samples each claims.
TEST_F(HostileDrive, ADriveFullOfDecoysStillListsItsClips) {
    const struct {
        bool raw;
        DecoyMedia media;
    } kinds[] = {{false, DecoyMedia::whole},
                 {true, DecoyMedia::whole},
                 {true, DecoyMedia::toEnd},
                 {true, DecoyMedia::missing}};
    for (const auto& [raw, media] : kinds) {
        SCOPED_TRACE(std::string(raw ? "in free clusters" : "deleted files") + ", media box " +
                     (media == DecoyMedia::whole   ? "whole"
                      : media == DecoyMedia::toEnd ? "to the end"
                                                   : "missing"));
        vt::FatImage img(_dir / "decoys.img",
                         {.bytes = raw ? 160u << 20 : 48u << 20, .fatBits = 32, .sectorsPerCluster = 1});
        img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/decoys"});
        img.copy(clip("live-a.mp4"), "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
        img.copy(clip("live-b.mp4", "mandelbrot"), "/TeslaCam/RecentClips/2024-05-01_10-01-00-front.mp4");
        img.copy(clip("gone.mp4", "smptebars"), "/TeslaCam/RecentClips/2024-05-01_10-02-00-back.mp4");
        if (raw) {
            // Past the clips, two 512-byte clusters apart.
            std::fstream f(img.path(), std::ios::in | std::ios::out | std::ios::binary);
            for (uint32_t i = 0; i < 300; ++i) {
                const auto bytes = decoyClip(i, media);
                f.seekp(std::streamoff((8u << 20) + 1024 * i));
                f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            }
        } else {
            writeDecoys(img, _dir / "decoy-files");
        }
        img.remove("/TeslaCam/RecentClips/2024-05-01_10-02-00-back.mp4");

        resetPeakResidentSet();
        const uint64_t before = statusKiB("VmRSS");
        const auto outcome = discover(img.path());
        // No decoy's claimed samples are resolved: the scan's memory does not grow by them.
        // The peak may read a little below the resident size taken after its reset.
        const uint64_t peak = statusKiB("VmHWM");
        EXPECT_LT(peak - std::min(peak, before), 96u << 10);
        EXPECT_GE(outcome.stats.signatures, 301u);
        EXPECT_GE(outcome.stats.rejectedCandidates, 300u);
        ASSERT_EQ(outcome.clips.size(), 3u);
        EXPECT_EQ(liveNamed(outcome, "2024-05-01_10-00-00-front.mp4"), 1u);
        EXPECT_EQ(liveNamed(outcome, "2024-05-01_10-01-00-front.mp4"), 1u);
        size_t deleted = 0;
        for (const auto& c : outcome.clips)
            deleted +=
                c.facts.origin == store::Origin::deleted && c.filename == "2024-05-01_10-02-00-back.mp4";
        EXPECT_EQ(deleted, 1u);
        EXPECT_EQ(outcome.trust.state, scan::TrustState::complete) << outcome.trust.detail;

        // With the candidates' budget spent at once, the live clips stay and the verdict tells what
        // was left unchecked instead of calling the drive complete.
        scan::DiscoveryOptions tight;
        tight.candidateReadBytes = 96u << 10;
        const auto cut = discover(img.path(), tight);
        EXPECT_EQ(liveNamed(cut, "2024-05-01_10-00-00-front.mp4"), 1u);
        EXPECT_EQ(liveNamed(cut, "2024-05-01_10-01-00-front.mp4"), 1u);
        EXPECT_EQ(cut.trust.state, scan::TrustState::degraded);
        EXPECT_NE(cut.trust.detail.find("clip headers in free space not checked"), std::string::npos)
            << cut.trust.detail;
    }
}

// Decoys written before the real clips: a budget that runs out on them still checks the clips
// that deleted entries name, which go first.
TEST_F(HostileDrive, DecoysNeverStarveTheClipsDeletedEntriesName) {
    vt::FatImage img(_dir / "first.img", {.bytes = 48u << 20, .fatBits = 32, .sectorsPerCluster = 1});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/decoys"});
    writeDecoys(img, _dir / "decoy-files", 1000);
    const std::string names[] = {"2024-05-01_10-00-00-front.mp4", "2024-05-01_10-00-00-back.mp4"};
    img.copy(clip("named-a.mp4"), "/TeslaCam/RecentClips/" + names[0]);
    img.copy(clip("named-b.mp4", "mandelbrot"), "/TeslaCam/RecentClips/" + names[1]);
    for (const auto& n : names) img.remove("/TeslaCam/RecentClips/" + n);

    // Enough for the two clips and a few decoys read beside them, not for the 1,000.
    scan::DiscoveryOptions tight;
    tight.candidateReadBytes = 384u << 10;
    const auto outcome = discover(img.path(), tight);
    for (const auto& n : names) {
        size_t found = 0;
        for (const auto& c : outcome.clips)
            found += c.facts.origin == store::Origin::deleted && c.filename == n &&
                     c.facts.assessment == store::Assessment::intact;
        EXPECT_EQ(found, 1u) << n;
    }
    EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded) << "the decoys were not all checked";

    // Which candidates the budget leaves follows their order and what each read, not which check
    // ran first: the same clips and the same count of those left, however many checks run at once.
    auto listed = [&](unsigned threads) {
        tight.threads = threads;
        const auto o = discover(img.path(), tight);
        std::vector<std::string> clips;
        for (const auto& c : o.clips) {
            std::string line = std::to_string(c.diskOffset) + " " + std::to_string(c.size) + " " +
                               c.filename + " " + store::assessmentText(c.facts.assessment) + " " +
                               c.facts.validation;
            for (const auto& tag : c.facts.evidence) line += " " + tag;
            if (c.confidence) {
                line += " score " + std::to_string(c.confidence->score);
                for (const auto& r : c.confidence->reasons) line += " | " + r;
            }
            clips.push_back(line);
        }
        return std::pair(clips, o.trust.detail);
    };
    const auto alone = listed(1);
    EXPECT_NE(alone.second.find(" of 1002 clip headers in free space not checked"), std::string::npos)
        << alone.second;
    for (int run = 0; run < 3; ++run) EXPECT_EQ(listed(8), alone);
}

// A deleted clip that is refused for its picture size is still listed under its name, with the
// reason; nothing of it is decoded.
TEST_F(HostileDrive, ADeletedClipPastThePictureCapIsListedWithItsReason) {
    const fsys::path wide = clip_fixtures::cacheDir("hostile-drive") / "wide-4112.mp4";
    if (!fsys::exists(wide))
        clip_fixtures::run(
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=4112x64:rate=10 -t 1 "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
            vt::shellQuote(wide.string()));
    vt::FatImage img(_dir / "wide.img", {.bytes = 40u << 20, .fatBits = 32});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    img.copy(clip("live.mp4"), "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    img.copy(wide, "/TeslaCam/RecentClips/2024-05-01_10-01-00-front.mp4");
    img.remove("/TeslaCam/RecentClips/2024-05-01_10-01-00-front.mp4");

    const auto outcome = discover(img.path());
    EXPECT_EQ(liveNamed(outcome, "2024-05-01_10-00-00-front.mp4"), 1u);
    const store::ClipRecord* refused = nullptr;
    for (const auto& c : outcome.clips)
        if (c.facts.origin == store::Origin::deleted && c.filename == "2024-05-01_10-01-00-front.mp4")
            refused = &c;
    ASSERT_NE(refused, nullptr) << "the deleted clip is not listed";
    EXPECT_EQ(refused->facts.assessment, store::Assessment::contentFailure);
    const std::string reason = "the picture is too large: 4112x64 (at most 4096x4096)";
    ASSERT_TRUE(refused->confidence);
    const auto& reasons = refused->confidence->reasons;
    EXPECT_TRUE(std::any_of(reasons.begin(), reasons.end(), [&](const std::string& r) {
        return r.find(reason) != std::string::npos;
    })) << ::testing::PrintToString(reasons);
}

// The offset of the first box of a type (its size field), searched from `from`.
size_t boxAt(const std::vector<uint8_t>& b, const char* type, size_t from = 0) {
    for (size_t i = from + 4; i + 4 <= b.size(); ++i)
        if (std::memcmp(b.data() + i, type, 4) == 0) return i - 4;
    throw std::runtime_error(std::string("no box ") + type);
}
void putBe(std::vector<uint8_t>& b, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
}

// Live clips that no player opens, each by one field of its index or decoder set-up, are never
// listed intact: the listing opens each decoder set-up once, and reads the tables as a player does.
TEST_F(HostileDrive, LiveClipsThatNoPlayerOpensAreNotListedIntact) {
    const auto h264 = clip_fixtures::readFile(clip("unopened-h264.mp4"));
    const auto hevc = clip_fixtures::readFile(
        clip_fixtures::makeClip("hostile-drive", "unopened-hevc.mp4", clip_fixtures::Codec::hevc, 1.0));
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    {
        auto b = h264;  // the SPS's length runs past the record
        putBe(b, boxAt(b, "avcC") + 8 + 6, 0xff, 2);
        cases.push_back({"2024-05-01_10-01-00-front.mp4", b});
    }
    {
        auto b = h264;
        putBe(b, boxAt(b, "stsd", boxAt(b, "moov")) + 12, 0x10000, 4);
        cases.push_back({"2024-05-01_10-02-00-front.mp4", b});
    }
    {
        auto b = h264;
        putBe(b, boxAt(b, "ctts") + 12, 0x7fffffff, 4);
        cases.push_back({"2024-05-01_10-03-00-front.mp4", b});
    }
    {
        auto b = hevc;  // the first parameter set's length is 0xFFFF
        putBe(b, boxAt(b, "hvcC") + 8 + 22 + 1 + 3, 0xffff, 2);
        cases.push_back({"2024-05-01_10-04-00-front.mp4", b});
    }
    vt::FatImage img(_dir / "unopened.img", {.bytes = 40u << 20, .fatBits = 32});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    img.copy(clip("opened.mp4"), "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    for (const auto& c : cases) {
        const fsys::path file = _dir / c.name;
        clip_fixtures::writeFile(file, c.bytes);
        // The fixture's own proof: ffmpeg cannot play it either.
        EXPECT_NE(std::system(("ffmpeg -nostdin -v quiet -i " + vt::shellQuote(file.string()) +
                               " -f null - > /dev/null 2>&1")
                                  .c_str()),
                  0)
            << c.name;
        img.copy(file, std::string("/TeslaCam/RecentClips/") + c.name);
    }

    const auto outcome = discover(img.path());
    ASSERT_EQ(liveNamed(outcome, "2024-05-01_10-00-00-front.mp4"), 1u);
    for (const auto& c : outcome.clips) {
        if (c.filename == "2024-05-01_10-00-00-front.mp4") {
            EXPECT_EQ(c.facts.assessment, store::Assessment::intact);
            continue;
        }
        EXPECT_EQ(c.facts.origin, store::Origin::live) << c.filename;
        EXPECT_NE(c.facts.assessment, store::Assessment::intact)
            << c.filename
            << ::testing::PrintToString(c.confidence ? c.confidence->reasons : std::vector<std::string>{});
    }
    EXPECT_EQ(outcome.clips.size(), 1 + cases.size());
}

// Whether ffmpeg decodes every frame of the file without an error of its own.
bool ffmpegDecodesCleanly(const fsys::path& file) {
    return std::system(("ffmpeg -nostdin -v error -xerror -i " + vt::shellQuote(file.string()) +
                        " -f null - 2>&1 | grep -q . && exit 1 || exit 0")
                           .c_str()) == 0;
}

const store::ClipRecord* clipNamed(const scan::DiscoveryOutcome& o, const std::string& name) {
    for (const auto& c : o.clips)
        if (c.filename == name) return &c;
    return nullptr;
}

bool hasReason(const store::ClipRecord& c, const std::string& text) {
    if (!c.confidence) return false;
    return std::any_of(c.confidence->reasons.begin(), c.confidence->reasons.end(),
                       [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// A clip a decoder plays cleanly whose framing reaches a limit of the check: more than 4,096 units
// in a frame (a slice for each macroblock). Live or deleted, it is listed, neither damaged nor
// intact, with the limit as its reason.
TEST_F(HostileDrive, AClipPastALimitOfTheFramingCheckIsListedWithTheLimit) {
    const fsys::path slices = clip_fixtures::cacheDir("hostile-drive") / "slice-per-macroblock.mp4";
    if (!fsys::exists(slices))
        clip_fixtures::run(
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x960:rate=4 -t 0.5 "
            "-c:v libx264 -preset ultrafast -threads 1 -pix_fmt yuv420p -x264-params slice-max-mbs=1 " +
            vt::shellQuote(slices.string()));
    const struct {
        fsys::path file;
        const char* reason;
    } cases[] = {
        {slices, "more than 4,096 units in a frame: not checked"},
    };
    vt::FatImage img(_dir / "limits.img", {.bytes = 40u << 20, .fatBits = 32});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    int minute = 0;
    std::vector<std::pair<std::string, const char*>> expected;
    for (const auto& c : cases) {
        // The fixture's own proof: ffmpeg decodes it without an error.
        EXPECT_TRUE(ffmpegDecodesCleanly(c.file)) << c.file;
        for (const bool deleted : {false, true}) {
            const std::string name = "2024-05-01_10-0" + std::to_string(minute++) + "-00-front.mp4";
            img.copy(c.file, "/TeslaCam/RecentClips/" + name);
            if (deleted) img.remove("/TeslaCam/RecentClips/" + name);
            expected.emplace_back(name, c.reason);
        }
    }
    const auto outcome = discover(img.path());
    for (const auto& [name, reason] : expected) {
        const store::ClipRecord* c = clipNamed(outcome, name);
        ASSERT_NE(c, nullptr) << name << " is not listed";
        EXPECT_NE(c->facts.assessment, store::Assessment::intact) << name;
        EXPECT_NE(c->facts.assessment, store::Assessment::contentFailure) << name;
        EXPECT_TRUE(hasReason(*c, reason))
            << name
            << ::testing::PrintToString(c->confidence ? c->confidence->reasons : std::vector<std::string>{});
    }
}

// The clips of make_undecodable_clips.py: a sound one, and one for each field that a decoder refuses in
// its first frames.
fsys::path undecodableClips() {
    const fsys::path dir = clip_fixtures::cacheDir("hostile-drive") / "undecodable";
    if (!fsys::exists(dir / "zero-length-unit-in-every-sample.mp4"))
        clip_fixtures::run("python3 " +
                           vt::shellQuote(VELMORA_SOURCE_DIR "/tests/core/scan/make_undecodable_clips.py") +
                           " " + vt::shellQuote(dir.string()));
    return dir;
}

std::string reasonsOf(const rec::RecoveredClip& c) {
    std::string text;
    if (c.confidence)
        for (const auto& r : c.confidence->reasons) text += r + "\n";
    return text;
}

size_t linesStartingWith(const rec::RecoveredClip& c, const std::string& head) {
    if (!c.confidence) return 0;
    return size_t(std::count_if(c.confidence->reasons.begin(), c.confidence->reasons.end(),
                                [&](const std::string& r) { return r.rfind(head, 0) == 0; }));
}

// Live files whose structure is sound but whose first frames no decoder decodes without error: each is
// a content failure with one line naming what the decoder found in the frames decoded, and the scope of
// damaged visible files keeps exactly them. The sound clip beside them is intact, its line saying how
// many frames were decoded.
TEST_F(HostileDrive, LiveClipsWhoseFirstFramesDoNotDecodeAreNotIntact) {
    const fsys::path clips = undecodableClips();
    const struct {
        const char* file;
        const char* found;  // the frame the decoder reports
    } cases[] = {
        {"refs-17.mp4", "frame 1"},  {"cabac-init-idc-3.mp4", "frame 2"},
        {"mmco-101.mp4", "frame 2"}, {"one-byte-unit.mp4", "frame 2"},
        {"qp-52.mp4", "frame 1"},    {"first-mb-past-the-picture.mp4", "frame 2"},
    };
    EXPECT_TRUE(ffmpegDecodesCleanly(clips / "sound.mp4"));
    vt::FatImage img(_dir / "undecodable.img", {.bytes = 40u << 20, .fatBits = 32});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    const std::string sound = "2024-05-01_10-00-00-front.mp4";
    img.copy(clips / "sound.mp4", "/TeslaCam/RecentClips/" + sound);
    std::map<std::string, const char*> expected;
    int minute = 1;
    for (const auto& c : cases) {
        // The fixture's own proof: ffmpeg reports errors decoding it.
        EXPECT_FALSE(ffmpegDecodesCleanly(clips / c.file)) << c.file;
        const std::string name = "2024-05-01_10-0" + std::to_string(minute++) + "-00-front.mp4";
        img.copy(clips / c.file, "/TeslaCam/RecentClips/" + name);
        expected[name] = c.found;
    }
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);
    const std::string image = img.path().string();
    for (const char* intent : {"everything", "damaged_visible_files"}) {
        SCOPED_TRACE(intent);
        const std::string project =
            ops::createScopedRecoveryProject("undecodable", image, intent, "image", {});
        ops::scanScopedDiskImageDiscovery(image, project);
        ops::finishScopedRecoveryResults(image, project);
        std::map<std::string, std::string> dispositions;
        for (const auto& d : ops::getScopedResultDispositions(project, image))
            dispositions[d.clipId] = d.disposition;
        std::set<std::string> listed;
        for (const auto& c : ops::loadScopedClips(project, image)) {
            SCOPED_TRACE(c.filename + "\n" + reasonsOf(c));
            listed.insert(c.filename);
            EXPECT_EQ(c.facts.origin, "live");
            if (c.filename == sound) {
                EXPECT_EQ(c.facts.assessment, "intact");
                EXPECT_EQ(linesStartingWith(c, "First 4 of 30 frames decoded without error; video units of "),
                          1u);
                EXPECT_EQ(dispositions[c.id], "recoverable");
                continue;
            }
            ASSERT_TRUE(expected.count(c.filename));
            EXPECT_EQ(c.facts.assessment, "content_failure");
            EXPECT_EQ(dispositions[c.id], "unrecoverable");
            // One line says what was checked and what it found; none says the frames were not decoded.
            EXPECT_EQ(linesStartingWith(c, "The data does not hold a readable video: "), 1u);
            EXPECT_NE(reasonsOf(c).find(std::string(expected[c.filename])), std::string::npos);
            EXPECT_NE(reasonsOf(c).find("; its first 4 of 30 frames were decoded\n"), std::string::npos);
            EXPECT_EQ(linesStartingWith(c, "Video units of "), 0u);
            EXPECT_EQ(linesStartingWith(c, "Video structure verified"), 0u);
        }
        std::set<std::string> all;
        for (const auto& [name, found] : expected) all.insert(name);
        if (std::string(intent) == "everything") all.insert(sound);
        EXPECT_EQ(listed, all);
    }
}

// A live clip whose first frames the listing's budget of decoded pictures does not reach is not proven
// yet: not intact, marked for the finish, which decodes it.
TEST_F(HostileDrive, ALiveClipTheListingsBudgetLeavesIsNotProvenYet) {
    const fsys::path clips = undecodableClips();
    vt::FatImage img(_dir / "budget.img", {.bytes = 40u << 20, .fatBits = 32});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    img.copy(clips / "sound.mp4", "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    scan::DiscoveryOptions options;
    options.livePixels = 1;
    const auto outcome = discover(img.path(), options);
    ASSERT_EQ(outcome.clips.size(), 1u);
    const store::ClipRecord& c = outcome.clips[0];
    EXPECT_EQ(c.facts.assessment, store::Assessment::pending);
    EXPECT_NE(std::find(c.facts.evidence.begin(), c.facts.evidence.end(), "frame_check_unfinished"),
              c.facts.evidence.end());
    EXPECT_TRUE(
        hasReason(c, "Frames not yet proven: the scan's budget of decoded pictures ran out before this clip"))
        << ::testing::PrintToString(c.confidence ? c.confidence->reasons : std::vector<std::string>{});
}

// A unit of zero bytes in every sample: FFmpeg 5.1 refuses each such sample as a whole ("Error splitting
// the input into NAL units"), so it is damage, not a limit of the check. Live or deleted, the copy is
// listed, and one line says what was found.
TEST_F(HostileDrive, AClipWithAZeroLengthUnitInEverySampleIsListedAsDamaged) {
    const fsys::path file = undecodableClips() / "zero-length-unit-in-every-sample.mp4";
    EXPECT_FALSE(ffmpegDecodesCleanly(file));
    vt::FatImage img(_dir / "zero-length.img", {.bytes = 40u << 20, .fatBits = 32});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    const std::string live = "2024-05-01_10-00-00-front.mp4", deleted = "2024-05-01_10-01-00-front.mp4";
    img.copy(file, "/TeslaCam/RecentClips/" + live);
    img.copy(file, "/TeslaCam/RecentClips/" + deleted);
    img.remove("/TeslaCam/RecentClips/" + deleted);
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);
    const std::string image = img.path().string();
    const std::string project =
        ops::createScopedRecoveryProject("zero-length", image, "everything", "image", {});
    ops::scanScopedDiskImageDiscovery(image, project);
    ops::finishScopedRecoveryResults(image, project);
    std::map<std::string, std::string> dispositions;
    for (const auto& d : ops::getScopedResultDispositions(project, image))
        dispositions[d.clipId] = d.disposition;
    std::map<std::string, std::string> origins;
    for (const auto& c : ops::loadScopedClips(project, image)) {
        SCOPED_TRACE(c.filename + "\n" + reasonsOf(c));
        origins[c.filename] = c.facts.origin;
        EXPECT_EQ(c.facts.assessment, "content_failure");
        EXPECT_EQ(dispositions[c.id], "unrecoverable");
        // One line says what was found, and none says it was checked and sound.
        EXPECT_EQ(linesStartingWith(c,
                                    "The data does not hold a readable video: first frame damaged: it holds "
                                    "a video unit of zero bytes"),
                  1u);
        EXPECT_EQ(linesStartingWith(c, "Video structure verified"), 0u);
    }
    EXPECT_EQ(origins, (std::map<std::string, std::string>{{live, "live"}, {deleted, "deleted"}}));
}

// An index of more entries than are read is there all the same: the clip is not called an
// interrupted recording.
TEST_F(HostileDrive, AnIndexOfMoreEntriesThanAreReadIsNotCalledInterrupted) {
    auto bytes = clip_fixtures::readFile(clip("long-index.mp4"));
    putBe(bytes, boxAt(bytes, "stsz", boxAt(bytes, "moov")) + 16, 8'388'609, 4);
    const fsys::path file = _dir / "long-index.mp4";
    clip_fixtures::writeFile(file, bytes);
    vt::FatImage img(_dir / "long-index.img", {.bytes = 40u << 20, .fatBits = 32});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    img.copy(file, "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    const auto outcome = discover(img.path());
    const store::ClipRecord* c = clipNamed(outcome, "2024-05-01_10-00-00-front.mp4");
    ASSERT_NE(c, nullptr);
    const auto reasons = c->confidence ? c->confidence->reasons : std::vector<std::string>{};
    EXPECT_TRUE(hasReason(*c,
                          "The movie index is not used: the index claims 8388609 samples, more than "
                          "the 8388608 that are read"))
        << ::testing::PrintToString(reasons);
    EXPECT_FALSE(hasReason(*c, "interrupted")) << ::testing::PrintToString(reasons);
    EXPECT_NE(c->facts.assessment, store::Assessment::intact);
}

uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + size_t(i)];
    return v;
}
void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// A FAT32 image whose folder's records are rewritten in place: its chain made longer and its
// clusters filled with records.
class RawFat {
  public:
    explicit RawFat(fsys::path path) : _path(std::move(path)), _bytes(clip_fixtures::readFile(_path)) {
        _sector = le(_bytes, 11, 2);
        _cluster = _sector * _bytes[13];
        _reserved = le(_bytes, 14, 2);
        _fats = _bytes[16];
        _fatSectors = le(_bytes, 36, 4);
        _dataOffset = uint64_t(_reserved + _fats * _fatSectors) * _sector;
        _clusters = uint32_t((_bytes.size() - _dataOffset) / _cluster);
    }
    uint32_t clusterBytes() const { return _cluster; }
    uint32_t next(uint32_t c) const { return le(_bytes, fatAt(0) + 4 * size_t(c), 4) & 0x0FFFFFFF; }
    void link(uint32_t c, uint32_t to) {
        for (uint32_t f = 0; f < _fats; ++f) putLe32(_bytes, fatAt(f) + 4 * size_t(c), to);
    }
    // The first of count free clusters in a row, from the end of the volume down.
    uint32_t freeRun(uint32_t count) const {
        uint32_t run = 0;
        for (uint32_t c = _clusters + 1; c >= 2; --c) {
            run = next(c) == 0 ? run + 1 : 0;
            if (run == count) return c;
        }
        throw std::runtime_error("no free run of clusters");
    }
    uint8_t* cluster(uint32_t c) { return _bytes.data() + _dataOffset + uint64_t(c - 2) * _cluster; }
    // The free count of FSInfo is set to unknown: clusters were taken behind its back.
    void save() {
        putLe32(_bytes, size_t(le(_bytes, 48, 2)) * _sector + 488, 0xFFFFFFFF);
        clip_fixtures::writeFile(_path, _bytes);
    }

  private:
    size_t fatAt(uint32_t copy) const { return size_t(_reserved + copy * _fatSectors) * _sector; }
    fsys::path _path;
    std::vector<uint8_t> _bytes;
    uint32_t _sector = 0, _cluster = 0, _reserved = 0, _fats = 0, _fatSectors = 0, _clusters = 0;
    uint64_t _dataOffset = 0;
};

// Puts a folder's records (its first cluster's first) in its first cluster and a run of free
// clusters chained after it.
void writeFolder(RawFat& fat, uint32_t first, const std::vector<uint8_t>& records) {
    const uint32_t clusters = uint32_t((records.size() + fat.clusterBytes() - 1) / fat.clusterBytes());
    std::memcpy(fat.cluster(first), records.data(), fat.clusterBytes());
    if (clusters < 2) return;
    const uint32_t run = fat.freeRun(clusters - 1);
    fat.link(first, run);
    for (uint32_t c = 0; c + 1 < clusters - 1; ++c) fat.link(run + c, run + c + 1);
    fat.link(run + clusters - 2, 0x0FFFFFFF);
    for (uint32_t c = 0; c + 1 < clusters; ++c) {
        const size_t at = size_t(c + 1) * fat.clusterBytes();
        std::memcpy(fat.cluster(run + c), records.data() + at,
                    std::min<size_t>(fat.clusterBytes(), records.size() - at));
    }
}

// A short file entry of its own at each slot from `from` up to `to`.
void fillWithFiles(std::vector<uint8_t>& records, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07uTXT", i);
        std::memcpy(records.data() + 32 * size_t(i), name, 11);
        records[32 * size_t(i) + 11] = 0x20;
    }
}

uint32_t firstClusterOf(const vt::FatImage& img, const std::string& folder) {
    FILE* p = ::popen(("MTOOLS_SKIP_CHECK=1 mshowfat -i " + vt::shellQuote(img.path().string()) + " " +
                       vt::shellQuote("::" + folder))
                          .c_str(),
                      "r");
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("<(\\d+)"))) throw std::runtime_error("no cluster in " + out);
    return uint32_t(std::stoul(m[1]));
}

// RecentClips holds 65,536 entries and more: one clip before the limit, two after it (the last
// one, in the second case, past what the reader reads of a folder). Their entries (long names and
// all) are moved to those places and every other place holds a file entry of its own (or, in the
// second case, a deleted record with nothing left of its name), so the folder has no end mark
// before its last clip.
TEST_F(HostileDrive, AFolderPastTheEntryLimitKeepsItsClipsNamedAndSaysSo) {
    const struct {
        const char* image;
        uint32_t lastSlot;
        bool wipedFill;
        size_t liveClips;
        const char* detail;
        size_t maxClips = 0;  // what one scan keeps, when fewer than it keeps by default
    } cases[] = {
        {"past-limit.img", 65'536 + 900, false, 3,
         "folder /TeslaCam/RecentClips holds more than the 65,536 entries a FAT folder can; those past them "
         "were read from its clusters"},
        // 200,000 files with long names take 800,000 records.
        {"long-names.img", 800'000, true, 3,
         "folder /TeslaCam/RecentClips holds more than the 65,536 entries a FAT folder can; those past them "
         "were read from its clusters"},
        {"past-reading.img", 2'097'152 + 50, true, 2,
         "folder /TeslaCam/RecentClips runs on past the first 2,097,152 entries; those past them are not "
         "listed"},
        // Past the folder's limit and past what one scan keeps (its 200,000 clips, here 2): both cuts
        // are named.
        {"past-limit-and-cap.img", 65'536 + 900, false, 2,
         "folder /TeslaCam/RecentClips holds more than the 65,536 entries a FAT folder can; those past them "
         "were read from its clusters; 1 clips past the first 2 not listed: one scan keeps at most that many",
         2},
    };
    const std::string names[] = {"2024-05-01_10-00-00-front.mp4", "2024-05-01_10-01-00-front.mp4",
                                 "2024-05-01_10-02-00-front.mp4"};
    for (const auto& k : cases) {
        vt::FatImage img(_dir / k.image, {.bytes = (k.wipedFill ? 120u : 40u) << 20,
                                          .fatBits = 32,
                                          .sectorsPerCluster = k.wipedFill ? 2 : 1});
        img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
        img.copy(clip("before.mp4"), "/TeslaCam/RecentClips/" + names[0]);
        img.copy(clip("after-a.mp4", "mandelbrot"), "/TeslaCam/RecentClips/" + names[1]);
        img.copy(clip("after-b.mp4", "smptebars"), "/TeslaCam/RecentClips/" + names[2]);
        const uint32_t first = firstClusterOf(img, "/TeslaCam/RecentClips");

        RawFat fat(img.path());
        const uint32_t perCluster = fat.clusterBytes() / 32;
        // ".", "..", then each clip's long-name records and its short entry, as mtools wrote them.
        std::vector<std::vector<uint8_t>> groups;
        std::vector<uint8_t> group;
        const uint8_t* head = fat.cluster(first);
        for (uint32_t i = 2; i < perCluster && head[32 * i] != 0; ++i) {
            group.insert(group.end(), head + 32 * i, head + 32 * i + 32);
            if (head[32 * i + 11] != 0x0F) {
                groups.push_back(group);
                group.clear();
            }
        }
        ASSERT_EQ(groups.size(), 3u);
        ASSERT_EQ(fat.next(first), 0x0FFFFFFFu) << "the folder was expected in one cluster";

        const uint32_t slots[] = {100, 65'536 + 40, k.lastSlot};
        const uint32_t total = slots[2] + uint32_t(groups[2].size() / 32) + 1;
        const uint32_t clusters = (total + perCluster - 1) / perCluster;
        std::vector<uint8_t> records(size_t(clusters) * fat.clusterBytes(), 0);
        std::memcpy(records.data(), head, 64);
        if (k.wipedFill)
            for (uint32_t i = 2; i < slots[2]; ++i) {
                records[32 * size_t(i)] = 0xE5;
                std::memset(records.data() + 32 * size_t(i) + 1, ' ', 10);
            }
        else
            fillWithFiles(records, 2, slots[2]);
        for (size_t g = 0; g < 3; ++g)
            std::memcpy(records.data() + 32 * size_t(slots[g]), groups[g].data(), groups[g].size());

        writeFolder(fat, first, records);
        fat.save();

        scan::DiscoveryOptions options;
        if (k.maxClips) options.maxClips = k.maxClips;
        const auto outcome = discover(img.path(), options);
        for (size_t n = 0; n < 3; ++n)
            EXPECT_EQ(liveNamed(outcome, names[n]), n < k.liveClips ? 1u : 0u) << names[n];
        size_t live = 0;
        for (const auto& c : outcome.clips) live += c.facts.origin == store::Origin::live;
        EXPECT_EQ(live, k.liveClips) << k.image;
        EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded) << k.image;
        EXPECT_TRUE(outcome.trust.liveClipsAffected) << k.image;
        EXPECT_EQ(outcome.trust.detail, k.detail);
    }
}

}  // namespace

// Folders nested eight deep, each holding 10,000 file entries before the folder inside it: the
// walk holds what it reads of every level on its way down, so its peak is what it holds of each
// level while the deepest one is read.
class NestedFolders {
  public:
    static constexpr int kLevels = 8;
    static constexpr uint32_t kFiles = 10'000;

    explicit NestedFolders(const fsys::path& image)
        : _img(image, {.bytes = 64u << 20, .fatBits = 32, .sectorsPerCluster = 1}) {
        std::string path;
        for (int level = 1; level <= kLevels; ++level) {
            path += "/N" + std::to_string(level);
            _img.makeFolders({path});
            _folders.push_back(path);
        }
        _img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
        RawFat fat(_img.path());
        for (int level = 0; level + 1 < kLevels; ++level) {
            const uint32_t first = firstClusterOf(_img, _folders[size_t(level)]);
            const uint8_t* head = fat.cluster(first);
            // ".", "..", then the entry of the folder inside it.
            std::vector<uint8_t> records(32 * (size_t(kFiles) + 4), 0);
            std::memcpy(records.data(), head, 64);
            fillWithFiles(records, 2, kFiles + 2);
            std::memcpy(records.data() + 32 * (size_t(kFiles) + 2), head + 64, 32);
            if ((head[64 + 11] & 0x10) == 0) throw std::runtime_error("no folder after . and ..");
            writeFolder(fat, first, records);
        }
        fat.save();
    }
    const vt::FatImage& image() const { return _img; }

  private:
    vt::FatImage _img;
    std::vector<std::string> _folders;
};

TEST_F(HostileDrive, NestedLargeFoldersKeepTheWalksMemoryBounded) {
    NestedFolders nested(_dir / "nested.img");
    vt::runCommand("fsck.vfat -n " + vt::shellQuote(nested.image().path().string()) + " > /dev/null");
    auto src = source::FileBlockSource::open(nested.image().path().string());
    auto volume = fs::openVolume(src);

    fs::WalkOptions options;
    uint64_t files = 0;
    const auto walked = volume.fileSystem->walk(options, [&](const fs::FsEntry& e) {
        files += !e.isDirectory;
        return true;
    });
    EXPECT_EQ(files, uint64_t{NestedFolders::kFiles} * (NestedFolders::kLevels - 1));
    EXPECT_EQ(walked.foldersNotRead, 0u);
    // Each level's parsed entries take megabytes.
    EXPECT_LT(walked.peakHeldBytes, 2u << 20);
    EXPECT_GT(walked.peakHeldBytes, 0u);

    // With less allowed than the levels take, the deepest are not read, the walk stays within what
    // it is allowed, and the verdict says what was left.
    options.maxHeldBytes = 1u << 20;
    const auto cut = volume.fileSystem->walk(options, [](const fs::FsEntry&) { return true; });
    EXPECT_GT(cut.foldersNotRead, 0u);
    EXPECT_LE(cut.peakHeldBytes, options.maxHeldBytes);

    scan::DiscoveryOptions tight;
    tight.walkHeldBytes = 1u << 20;
    const auto outcome = discover(nested.image().path(), tight);
    EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded);
    EXPECT_TRUE(outcome.trust.liveClipsAffected);
    EXPECT_NE(outcome.trust.detail.find("folders not read: the memory allowed for the folder walk ran out"),
              std::string::npos)
        << outcome.trust.detail;
}

// Only entries in use count against a FAT folder's limit: RecentClips holds records up to its
// 65,536th, the one after it a deleted file's, then the folder ends.
TEST_F(HostileDrive, ADeletedRecordPastTheEntryLimitLeavesTheFolderWhole) {
    vt::FatImage img(_dir / "deleted-past-limit.img",
                     {.bytes = 40u << 20, .fatBits = 32, .sectorsPerCluster = 1});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    img.copy(clip("kept.mp4"), "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    const uint32_t first = firstClusterOf(img, "/TeslaCam/RecentClips");
    RawFat fat(img.path());
    std::vector<uint8_t> records(32 * size_t(65'536 + 16), 0);
    const uint8_t* head = fat.cluster(first);
    size_t used = 0;
    while (used < fat.clusterBytes() && head[used] != 0) used += 32;
    std::memcpy(records.data(), head, used);
    fillWithFiles(records, uint32_t(used / 32), 65'536);
    std::memcpy(records.data() + 32 * size_t(65'536), "\xE5OLD    TXT", 11);
    records[32 * size_t(65'536) + 11] = 0x20;
    writeFolder(fat, first, records);
    fat.save();

    const auto outcome = discover(img.path());
    EXPECT_EQ(liveNamed(outcome, "2024-05-01_10-00-00-front.mp4"), 1u);
    EXPECT_EQ(outcome.trust.state, scan::TrustState::complete) << outcome.trust.detail;
}

// RecentClips on exFAT holds more than the 256 MiB of records an exFAT folder may: one clip's
// entry set, deleted records up to past 256 MiB, then two more clips' sets. fsck.exfat calls the
// image clean; the clips past the limit stay live and named, and the verdict says so.
TEST_F(HostileDrive, AnExfatFolderPastItsLimitKeepsItsClipsNamedAndSaysSo) {
    vt::ExfatImage img(_dir / "exfat-past-limit.img", 600u << 20, 1u << 20);
    const std::string names[] = {"2024-05-01_10-00-00-front.mp4", "2024-05-01_10-01-00-front.mp4",
                                 "2024-05-01_10-02-00-front.mp4"};
    const fsys::path clips[] = {clip("ex-a.mp4"), clip("ex-b.mp4", "mandelbrot"),
                                clip("ex-c.mp4", "smptebars")};
    std::vector<std::vector<uint8_t>> sets;
    for (size_t i = 0; i < 3; ++i) {
        const auto bytes = clip_fixtures::readFile(clips[i]);
        sets.push_back(vt::ExfatImage::entrySet(names[i], false, img.store(bytes), bytes.size()));
    }
    const size_t limit = 256u << 20;
    std::vector<uint8_t> records(limit + (64u << 10), 0);
    std::memcpy(records.data(), sets[0].data(), sets[0].size());
    for (size_t at = sets[0].size(); at < limit + 4096; at += 32) records[at] = 0x01;  // deleted records
    size_t at = limit + 4096;
    for (size_t i = 1; i < 3; ++i) {
        std::memcpy(records.data() + at, sets[i].data(), sets[i].size());
        at += sets[i].size();
    }
    const auto [recent, recentSize] = img.storeFolder(records);
    records.clear();
    const auto [teslaCam, teslaCamSize] =
        img.storeFolder(vt::ExfatImage::entrySet("RecentClips", true, recent, recentSize));
    img.addToRoot(vt::ExfatImage::entrySet("TeslaCam", true, teslaCam, teslaCamSize));
    img.finish();
    vt::runCommand("fsck.exfat -n " + vt::shellQuote(img.path().string()) + " > /dev/null");

    const auto outcome = discover(img.path());
    for (const auto& name : names) EXPECT_EQ(liveNamed(outcome, name), 1u) << name;
    EXPECT_EQ(outcome.stats.carvedUnnamed, 0u);
    EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded);
    EXPECT_TRUE(outcome.trust.liveClipsAffected);
    EXPECT_EQ(outcome.trust.detail,
              "folder /TeslaCam/RecentClips holds more than the 8,388,608 entries an exFAT folder can; those "
              "past them were read from its clusters");
}

// The sanitizers' own bookkeeping (shadow memory, freed blocks held back) is resident memory too:
// bounds on what this process holds are checked in the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The peak resident memory of this process since the last call, in bytes (the kernel's own count).
uint64_t peakResidentSinceLast() {
    std::ifstream status("/proc/self/status");
    uint64_t peak = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stoull(line.substr(6)) * 1024;
    std::ofstream("/proc/self/clear_refs") << "5";
    return peak;
}

// Resident memory now, once what earlier cases freed is handed back.
uint64_t residentNow() {
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// An exFAT folder of 300,000 files of a cluster each, named as clips (live, or all deleted): the
// scan lists the clips and keeps the entries it may and counts the rest, and its peak memory (the
// kernel's count for this process) stays far below what holding every entry and record would take.
TEST_F(HostileDrive, AnExfatFolderOfManyFilesIsScannedInBoundedMemory) {
    constexpr uint32_t kFiles = 300'000;
    const struct {
        bool live;
        const char* detail;
    } cases[] = {
        {true, "280000 clips past the first 20,000 not listed: one scan keeps at most that many"},
        {false,
         "280000 deleted entries past the first 20,000 not kept: the clips they name are listed without "
         "their names"},
    };
    for (const auto& k : cases) {
        vt::ExfatImage img(_dir / "many-files.img", 1400u << 20, 4u << 10);
        std::vector<uint8_t> records;
        records.reserve(size_t(kFiles) * 128);
        for (uint32_t i = 0; i < kFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "r%06u-front.mp4", i);
            const uint32_t cluster = k.live ? img.allocate(1) : 3 + i;
            const auto set = vt::ExfatImage::entrySet(name, false, cluster, 4096, k.live);
            records.insert(records.end(), set.begin(), set.end());
        }
        const auto [recent, recentSize] = img.storeFolder(records);
        std::vector<uint8_t>().swap(records);
        const auto [teslaCam, teslaCamSize] =
            img.storeFolder(vt::ExfatImage::entrySet("RecentClips", true, recent, recentSize));
        img.addToRoot(vt::ExfatImage::entrySet("TeslaCam", true, teslaCam, teslaCamSize));
        img.finish();

        scan::DiscoveryOptions options;
        options.maxClips = 20'000;
        const uint64_t before = residentNow();
        peakResidentSinceLast();
        const auto outcome = discover(img.path(), options);
        const uint64_t peak = peakResidentSinceLast();
        if (k.live) {
            EXPECT_EQ(outcome.clips.size(), options.maxClips);
            EXPECT_EQ(outcome.stats.liveClips, options.maxClips);
        } else {
            EXPECT_EQ(outcome.stats.deletedEntries, kFiles);
        }
        EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded);
        EXPECT_EQ(outcome.trust.liveClipsAffected, k.live);
        EXPECT_EQ(outcome.trust.detail, k.detail);
        // Holding all 300,000 entries and their records took 1,300 bytes and more each.
        if (!kSanitized) {
            EXPECT_LT(peak - std::min(peak, before), uint64_t{kFiles} * 300) << before << " " << peak;
        }
    }
}
