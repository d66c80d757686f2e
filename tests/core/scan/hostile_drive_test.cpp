// Drives built to cost the scan without bound: decoy clip headers whose movie index claims
// millions of samples, and a FAT folder written past the entries a folder may hold. Images are
// made by mkfs.vfat and mtools and hold real clips made by ffmpeg; the oversized folder's
// records are written straight into its clusters.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "clip_fixtures.h"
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

// Under a kilobyte: a movie index of one chunk that claims 8,388,608 samples of 6 bytes.
std::vector<uint8_t> decoyClip(uint32_t variant) {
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
    std::vector<uint8_t> media(64, 0xA5);
    return cat({box("ftyp", ftyp), moov, box("mdat", media)});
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
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "in free clusters" : "deleted files");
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
                const auto bytes = decoyClip(i);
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
        EXPECT_LT(statusKiB("VmHWM") - before, 96u << 10);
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
    void save() const { clip_fixtures::writeFile(_path, _bytes); }

  private:
    size_t fatAt(uint32_t copy) const { return size_t(_reserved + copy * _fatSectors) * _sector; }
    fsys::path _path;
    std::vector<uint8_t> _bytes;
    uint32_t _sector = 0, _cluster = 0, _reserved = 0, _fats = 0, _fatSectors = 0, _clusters = 0;
    uint64_t _dataOffset = 0;
};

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
// all) are moved to those places and every other place holds a file entry of its own, so the
// folder has no end mark before its last clip.
TEST_F(HostileDrive, AFolderPastTheEntryLimitKeepsItsClipsNamedAndSaysSo) {
    const struct {
        const char* image;
        uint32_t lastSlot;
        size_t liveClips;
        const char* detail;
    } cases[] = {
        {"past-limit.img", 65'536 + 900, 3,
         "folder /TeslaCam/RecentClips holds more than the 65,536 entries a FAT folder can; those past them "
         "were read from its clusters"},
        {"past-reading.img", 524'288 + 50, 2,
         "folder /TeslaCam/RecentClips runs on past the first 524,288 entries; those past them are not "
         "listed"},
    };
    const std::string names[] = {"2024-05-01_10-00-00-front.mp4", "2024-05-01_10-01-00-front.mp4",
                                 "2024-05-01_10-02-00-front.mp4"};
    for (const auto& k : cases) {
        vt::FatImage img(_dir / k.image, {.bytes = 40u << 20, .fatBits = 32, .sectorsPerCluster = 1});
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
        for (uint32_t i = 2; i < slots[2]; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%07uTXT", i);
            std::memcpy(records.data() + 32 * size_t(i), name, 11);
            records[32 * size_t(i) + 11] = 0x20;
        }
        for (size_t g = 0; g < 3; ++g)
            std::memcpy(records.data() + 32 * size_t(slots[g]), groups[g].data(), groups[g].size());

        const uint32_t run = fat.freeRun(clusters - 1);
        fat.link(first, run);
        for (uint32_t c = 0; c + 1 < clusters - 1; ++c) fat.link(run + c, run + c + 1);
        fat.link(run + clusters - 2, 0x0FFFFFFF);
        std::memcpy(fat.cluster(first), records.data(), fat.clusterBytes());
        for (uint32_t c = 0; c + 1 < clusters; ++c)
            std::memcpy(fat.cluster(run + c), records.data() + size_t(c + 1) * fat.clusterBytes(),
                        fat.clusterBytes());
        fat.save();

        const auto outcome = discover(img.path());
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
