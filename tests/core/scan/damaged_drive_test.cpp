// Drives in states a user brings them in: quick-formatted over their clips, with boot sectors
// gone, with directory entries whose names were damaged. Images are made by mkfs.vfat and
// mtools (one exFAT image, committed, by exfat-fuse and mkfs.exfat) and hold real clips made
// by ffmpeg.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "clip_fixtures.h"
#include "crypto/encrypted_clip.h"
#include "discovery_checks.h"
#include "encrypted_fixture.h"
#include "export/destination_folder.h"
#include "export/sidecar_exporter.h"
#include "fat_image.h"
#include "frame_damage.h"
#include "fs/volume_detector.h"
#include "listing_proofs_fixture.h"
#include "media/decode_budget.h"
#include "mp4/box_walker.h"
#include "mp4/movie_parser.h"
#include "scan/discovery_engine.h"
#include "scan/project_operations.h"
#include "scan/run_joiner.h"
#include "scan/scan_service.h"
#include "scan_fixture.h"
#include "source/file_block_source.h"
#include "source/source_error.h"
#include "store/project_store.h"
#include "teslacam_fixtures.h"

using namespace quintrel;
namespace fsys = std::filesystem;
namespace vt = velmora::testing;
using namespace discovery_checks;

namespace {

constexpr uint64_t kClusterBytes = 4096;

// A FAT32 image with 4 KiB clusters, written with mtools.
class FatImage : public vt::FatImage {
  public:
    explicit FatImage(fsys::path path)
        : vt::FatImage(std::move(path), {.bytes = 320u << 20, .fatBits = 32, .sectorsPerCluster = 8}) {
        makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/Other"});
    }
    // Offset of the first byte in the image's first megabytes (its folders) that starts with bytes.
    uint64_t find(const std::vector<uint8_t>& bytes) const {
        std::vector<uint8_t> image(16u << 20);
        std::ifstream in(path(), std::ios::binary);
        in.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
        auto it = std::search(image.begin(), image.end(), bytes.begin(), bytes.end());
        if (it == image.end()) throw std::runtime_error("bytes not in the image");
        return static_cast<uint64_t>(it - image.begin());
    }
    // Leaves a gap of three clusters before `stays`, written as `name`: the next file copied fills
    // the gap first, then goes on after it.
    void gapBefore(const fsys::path& stays, const std::string& name, const fsys::path& scratch) {
        clip_fixtures::writeFile(scratch, std::vector<uint8_t>(3 * kClusterBytes, 0x5A));
        copy(scratch, "/Other/gap.bin");
        const uint32_t gapStart = runs("/Other/gap.bin").at(0).first;
        copy(stays, name);
        remove("/Other/gap.bin");
        allocateNextAt(gapStart);
    }
    void patch(uint64_t offset, const std::vector<uint8_t>& bytes) {
        std::fstream f(path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The second file's short record takes the first one's first cluster: both chains are one.
    void crossLink(const std::string& first, const std::string& second) {
        std::optional<fs::FsEntry> a, b;
        {
            auto src = source::FileBlockSource::open(path().string());
            auto volume = fs::openVolume(src);
            volume.fileSystem->walk({}, [&](const fs::FsEntry& e) {
                if (e.path == first) a = e;
                if (e.path == second) b = e;
                return true;
            });
        }
        if (!a || !b) throw std::runtime_error("no entries to cross-link");
        const uint64_t sfn = b->entryOffset + b->entryBytes - 32;
        patch(sfn + 26, {uint8_t(a->firstCluster), uint8_t(a->firstCluster >> 8)});
        patch(sfn + 20, {uint8_t(a->firstCluster >> 16), uint8_t(a->firstCluster >> 24)});
    }
};

std::vector<uint8_t> utf16(const std::string& ascii) {
    std::vector<uint8_t> out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

class DamagedDrive : public ::testing::Test {
  protected:
    void SetUp() override {
        _dir = clip_fixtures::cacheDir("damaged-drive") /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fsys::create_directories(_dir);
    }
    fsys::path clip(const std::string& name, double seconds = 2.0, const std::string& pattern = "testsrc2") {
        return clip_fixtures::makeClip("damaged-drive", name, clip_fixtures::Codec::h264, seconds, pattern);
    }
    fsys::path _dir;
};

TEST_F(DamagedDrive, AClipWrittenAroundAnotherIsWholeAgainAfterAQuickFormat) {
    FatImage img(_dir / "formatted.img");
    const auto around = clip("around.mp4", 4.0), between = clip("between.mp4", 2.0);
    img.gapBefore(between, "/TeslaCam/RecentClips/2024-05-01_10-01-00-back.mp4", _dir / "gap.bin");
    img.copy(around, "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    ASSERT_EQ(img.runs("/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4").size(), 2u);

    const std::string aroundSha = vt::sha256OfFile(around.string());
    const std::string betweenSha = vt::sha256OfFile(between.string());
    {
        auto before = discover(img.path());
        ASSERT_NE(withSha(before, img.path(), aroundSha), nullptr);
    }
    // The quick format: a new boot sector, FAT and root folder over the same geometry.
    vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");

    auto after = discover(img.path());
    const auto* whole = withSha(after, img.path(), aroundSha);
    ASSERT_NE(whole, nullptr) << "the clip around the other one was not reassembled";
    EXPECT_EQ(whole->filename, "2024-05-01_10-00-00-front.mp4");
    EXPECT_EQ(whole->facts.assessment, store::Assessment::intact);
    EXPECT_EQ(whole->extents.size(), 2u);
    EXPECT_EQ(whole->camera, store::CameraPosition::front);
    ASSERT_TRUE(whole->confidence);
    EXPECT_GT(whole->confidence->score, 45);
    const auto* other = withSha(after, img.path(), betweenSha);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->filename, "2024-05-01_10-01-00-back.mp4");
}

// The clip "around" fills free gaps left between clips that stay and goes on after the last of them;
// other bytes may lie between a clip and the next run. Then the drive is quick-formatted: only the old
// folder's cluster names the clip, and its runs must be found and proven from its own index.
TEST_F(DamagedDrive, AClipWrittenAroundOthersIsExportedWholeAfterAQuickFormat) {
    struct Case {
        std::string name;
        std::vector<uint32_t> gaps;  // clusters of each free gap, each followed by a clip that stays
        uint32_t junkAfter = 0;      // clusters of other bytes after the last clip
    };
    const std::vector<Case> cases = {
        {"next-run-after-junk", {6}, 5},
        {"three-runs", {3, 4}, 0},
        {"three-runs-and-junk", {5, 2}, 3},
    };
    const char* const patterns[] = {"mandelbrot", "smptebars"};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FatImage img(_dir / (k.name + ".img"));
        const auto around = clip("around-" + k.name + ".mp4", 4.0, "testsrc2");
        std::vector<std::string> gaps;
        uint32_t firstGap = 0;
        for (size_t i = 0; i < k.gaps.size(); ++i) {
            auto gap = _dir / ("gap" + std::to_string(i) + ".bin");
            clip_fixtures::writeFile(gap, std::vector<uint8_t>(k.gaps[i] * kClusterBytes, 0x5A));
            gaps.push_back("/Other/gap" + std::to_string(i) + ".bin");
            img.copy(gap, gaps.back());
            if (i == 0) firstGap = img.runs(gaps.back()).at(0).first;
            img.copy(clip("between-" + std::string(patterns[i]) + ".mp4", 2.0, patterns[i]),
                     "/TeslaCam/RecentClips/2024-05-01_10-0" + std::to_string(i + 1) + "-00-back.mp4");
        }
        if (k.junkAfter) {
            auto junk = _dir / "junk.bin";
            std::vector<uint8_t> bytes(k.junkAfter * kClusterBytes);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
            clip_fixtures::writeFile(junk, bytes);
            img.copy(junk, "/Other/junk.bin");
        }
        for (const auto& g : gaps) img.remove(g);
        img.allocateNextAt(firstGap);
        const std::string name = "2024-05-01_10-00-00-front.mp4";
        img.copy(around, "/TeslaCam/RecentClips/" + name);
        ASSERT_EQ(img.runs("/TeslaCam/RecentClips/" + name).size(), k.gaps.size() + 1);
        vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");

        auto outcome = discover(img.path());
        const auto* whole = withSha(outcome, img.path(), vt::sha256OfFile(around.string()));
        ASSERT_NE(whole, nullptr) << "not exported byte for byte";
        EXPECT_EQ(whole->filename, name);
        EXPECT_EQ(whole->extents.size(), k.gaps.size() + 1);
        EXPECT_EQ(whole->facts.assessment, store::Assessment::intact);
        EXPECT_TRUE(hasTag(*whole, "fat_chain_reassembly"));
        EXPECT_TRUE(hasReason(*whole, "Reassembled from " + std::to_string(k.gaps.size() + 1) + " runs"));
    }
}

// The clusters right after the clip in between hold a run that looks like the clip's rest: another
// clip's frames followed by a copy of this clip's index, just where the index would stand. Its frames
// do not stand where the index puts them, so the true run further on is taken.
TEST_F(DamagedDrive, ARunOfAnotherClipWhereTheSearchLooksFirstIsNotTaken) {
    FatImage img(_dir / "decoy.img");
    const auto around = clip("decoy-around.mp4", 4.0, "testsrc2");
    const auto other = clip_fixtures::readFile(clip("decoy-other-m.mp4", 6.0, "mandelbrot"));
    const auto mine = clip_fixtures::readFile(around);
    const uint64_t gapBytes = 3 * kClusterBytes, indexAt = indexOffset(mine);
    ASSERT_GT(other.size(), indexAt);
    std::vector<uint8_t> decoy(other.begin() + static_cast<std::ptrdiff_t>(gapBytes),
                               other.begin() + static_cast<std::ptrdiff_t>(indexAt));
    decoy.insert(decoy.end(), mine.begin() + static_cast<std::ptrdiff_t>(indexAt), mine.end());
    clip_fixtures::writeFile(_dir / "decoy.bin", decoy);
    clip_fixtures::writeFile(_dir / "gap.bin", std::vector<uint8_t>(gapBytes, 0x5A));

    img.copy(_dir / "gap.bin", "/Other/gap.bin");
    const uint32_t gapStart = img.runs("/Other/gap.bin").at(0).first;
    img.copy(clip("decoy-between.mp4", 2.0, "mandelbrot"),
             "/TeslaCam/RecentClips/2024-05-01_10-01-00-back.mp4");
    img.copy(_dir / "decoy.bin", "/Other/decoy.bin");
    const uint32_t decoyStart = img.runs("/Other/decoy.bin").at(0).first;
    img.remove("/Other/gap.bin");
    img.allocateNextAt(gapStart);
    const std::string name = "2024-05-01_10-00-00-front.mp4";
    img.copy(around, "/TeslaCam/RecentClips/" + name);
    const auto runs = img.runs("/TeslaCam/RecentClips/" + name);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_GT(runs[1].first, decoyStart) << "the true run lies after the decoy";
    vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");

    auto outcome = discover(img.path());
    const auto* whole = withSha(outcome, img.path(), vt::sha256OfFile(around.string()));
    ASSERT_NE(whole, nullptr) << "the decoy was taken";
    EXPECT_EQ(whole->filename, name);
    EXPECT_EQ(whole->facts.assessment, store::Assessment::intact);
    for (const auto& c : outcome.clips) {
        if (c.filename != name) continue;
        for (const auto& e : c.extents)
            EXPECT_FALSE(e.sourceOffset >= whole->extents[0].sourceOffset + gapBytes &&
                         e.sourceOffset < whole->extents[1].sourceOffset &&
                         e.sourceOffset != whole->extents[0].sourceOffset)
                << "a run starts in the decoy";
    }
}

// The run after the clip in between was partly overwritten before the format: the clip's index still
// stands, but its frames there do not. It is reported partial, with why, and never as reassembled.
TEST_F(DamagedDrive, AClipWhoseSecondRunWasOverwrittenIsReportedPartial) {
    FatImage img(_dir / "overwritten.img");
    const auto around = clip("ow-around.mp4", 4.0, "testsrc2");
    clip_fixtures::writeFile(_dir / "gap.bin", std::vector<uint8_t>(3 * kClusterBytes, 0x5A));
    img.copy(_dir / "gap.bin", "/Other/gap.bin");
    const uint32_t gapStart = img.runs("/Other/gap.bin").at(0).first;
    img.copy(clip("ow-between.mp4", 2.0, "mandelbrot"), "/TeslaCam/RecentClips/2024-05-01_10-01-00-back.mp4");
    img.remove("/Other/gap.bin");
    img.allocateNextAt(gapStart);
    const std::string name = "2024-05-01_10-00-00-front.mp4";
    img.copy(around, "/TeslaCam/RecentClips/" + name);
    const auto runs = img.runs("/TeslaCam/RecentClips/" + name);
    ASSERT_EQ(runs.size(), 2u);
    // The car deletes the clip and writes a new file over the start of its second run.
    img.remove("/TeslaCam/RecentClips/" + name);
    img.allocateNextAt(runs[1].first);
    ASSERT_GT(runs[1].second - runs[1].first, 6u);
    std::vector<uint8_t> fresh(4 * kClusterBytes);
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<uint8_t>(i * 40503u >> 7);
    clip_fixtures::writeFile(_dir / "fresh.bin", fresh);
    img.copy(_dir / "fresh.bin", "/Other/fresh.bin");
    ASSERT_EQ(img.runs("/Other/fresh.bin").at(0).first, runs[1].first);
    vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");

    auto outcome = discover(img.path());
    EXPECT_EQ(withSha(outcome, img.path(), vt::sha256OfFile(around.string())), nullptr);
    const store::ClipRecord* found = nullptr;
    for (const auto& c : outcome.clips)
        if (c.filename == name) found = &c;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->facts.assessment, store::Assessment::partial);
    EXPECT_FALSE(hasTag(*found, "fat_chain_reassembly"));
    EXPECT_FALSE(hasReason(*found, "Reassembled"));
    EXPECT_TRUE(hasReason(*found, "The rest of the clip was not found: "));
    EXPECT_TRUE(hasReason(*found, "Video partly damaged: "));
    ASSERT_TRUE(found->confidence);
    EXPECT_LE(found->confidence->score, 60);
}

// Inside a large frame several cluster boundaries would join the runs with every frame header in its
// place; only one gives the clip's bytes. The join is where the other data begins; when nothing says
// where that is, it is the one boundary whose frames around it decode.
TEST_F(DamagedDrive, TheJoinInsideAFrameIsWhereTheOtherDataBegins) {
    const auto bytes = clip_fixtures::readFile(clip("pin-mandelbrot.mp4", 2.0, "mandelbrot"));
    const uint64_t cs = 512, indexAt = indexOffset(bytes);
    std::vector<uint8_t> moov(bytes.begin() + static_cast<std::ptrdiff_t>(indexAt), bytes.end());
    auto movie = mp4::MovieParser::parse(moov.data() + 8, moov.size() - 8);
    ASSERT_TRUE(movie && movie->videoTrack());
    std::vector<mp4::SampleRange> samples;
    std::string problem;
    ASSERT_TRUE(movie->videoTrack()->resolveSamples(samples, problem, bytes.size()));
    // The largest frame; the runs join three clusters into it, far from its unit headers' ends.
    const auto big = *std::max_element(samples.begin(), samples.end(),
                                       [](const auto& a, const auto& b) { return a.size < b.size; });
    ASSERT_GT(big.size, 8 * cs);
    const uint64_t join = (big.offset / cs + 4) * cs;
    const uint64_t runOne = 8 * cs, gap = 6 * cs, runTwo = runOne + join + gap;
    std::vector<uint8_t> disk(runTwo + bytes.size() - join + 8 * cs);
    for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 2654435761u >> 11);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(join), disk.begin() + runOne);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(join), bytes.end(),
              disk.begin() + static_cast<std::ptrdiff_t>(runTwo));
    mp4::MemoryByteSource source(disk);

    scan::RunJoinOptions o;
    o.clusterSize = cs;
    o.knownLength = bytes.size();
    o.searchEnd = disk.size();
    const scan::ByteRanges other = {{runOne + join, runOne + join + gap}};
    struct Case {
        const scan::ByteRanges* foreign;
        bool proven;
    };
    for (const Case& k : {Case{&other, true}, Case{nullptr, true}}) {
        SCOPED_TRACE(k.proven ? "other data known" : "nothing known");
        o.foreign = k.foreign;
        scan::JoinBudget budget;
        auto r = scan::joinRuns(source, runOne, o, budget);
        ASSERT_EQ(r.proven.has_value(), k.proven) << r.problem;
        if (!k.proven) {
            EXPECT_FALSE(r.problem.empty());
            continue;
        }
        ASSERT_EQ(r.proven->size(), 2u);
        EXPECT_EQ((*r.proven)[0].length, join);
        EXPECT_EQ((*r.proven)[1].sourceOffset, runTwo);
        EXPECT_TRUE(scan::layoutProven(source, *r.proven, bytes.size()));
    }
}

// The same on exFAT: images/exfat_quick_formatted*.img.xz were written with exfat-fuse and then
// quick-formatted with mkfs.exfat (make_exfat_quick_formatted.py); their truth names the runs. In the
// second the clip lies in three runs, the last one after other bytes.
TEST_F(DamagedDrive, AnExfatClipWrittenInRunsIsWholeAgainAfterAQuickFormat) {
    const std::string images = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/images/";
    for (const std::string stem : {"exfat_quick_formatted", "exfat_quick_formatted_three_runs"}) {
        SCOPED_TRACE(stem);
        const fsys::path image = _dir / (stem + ".img");
        vt::runCommand("xz -dc " + vt::shellQuote(images + stem + ".img.xz") + " > " +
                       vt::shellQuote(image.string()));
        const auto truth = nlohmann::json::parse(std::ifstream(images + stem + ".json"));
        vt::SourceHashGuard guard(image.string());

        auto outcome = discover(image);
        for (const auto& clip : truth["clips"]) {
            const auto* c = withSha(outcome, image, clip["sha256"].get<std::string>());
            ASSERT_NE(c, nullptr) << clip["name"] << " was not found whole";
            EXPECT_EQ(c->size, clip["size"].get<uint64_t>());
            EXPECT_EQ(c->filename, clip["name"].get<std::string>()) << "named from the old folder's cluster";
            EXPECT_EQ(c->extents.size(), clip["runs"].size()) << clip["name"];
            for (size_t i = 0; i < c->extents.size() && i < clip["runs"].size(); ++i)
                EXPECT_EQ(c->extents[i].sourceOffset, clip["runs"][i][0].get<uint64_t>()) << clip["name"];
            EXPECT_EQ(c->facts.assessment, store::Assessment::intact) << clip["name"];
            EXPECT_EQ(c->facts.origin, store::Origin::deleted);
            EXPECT_EQ(hasTag(*c, "fat_chain_reassembly"), clip["runs"].size() > 1) << clip["name"];
        }
        EXPECT_TRUE(guard.unchanged());
    }
}

TEST_F(DamagedDrive, WithoutAnyBootSectorTheClipsAreCarvedFromTheWholeSource) {
    FatImage img(_dir / "no-boot.img");
    const auto a = clip("nb-a.mp4"), b = clip("nb-b.mp4", 3.0);
    img.copy(a, "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    img.copy(b, "/TeslaCam/RecentClips/2024-05-01_10-00-00-back.mp4");
    // Both FAT32 boot sectors and their backups.
    img.patch(0, std::vector<uint8_t>(16 * 512, 0));
    auto src = source::FileBlockSource::open(img.path().string());
    EXPECT_THROW(fs::openVolume(src), source::SourceError);

    auto volume = fs::unreadableVolume(src);
    auto outcome = scan::DiscoveryEngine(*volume, nullptr).run();
    EXPECT_EQ(outcome.filesystem, "none");
    EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded);
    EXPECT_NE(outcome.trust.detail.find("no readable boot sector"), std::string::npos);
    for (const auto& local : {a, b}) {
        const auto* c = withSha(outcome, img.path(), vt::sha256OfFile(local.string()));
        ASSERT_NE(c, nullptr) << local;
        EXPECT_EQ(c->facts.assessment, store::Assessment::intact);
        EXPECT_EQ(c->facts.origin, store::Origin::deleted);
    }
}

TEST_F(DamagedDrive, ClipsWithDamagedEntryNamesAreFoundAndNamedFromWhatCanBeRead) {
    FatImage img(_dir / "names.img");
    struct Case {
        std::string written;   // the name mtools writes
        std::string find;      // characters of it that lie together in one long-name field
        std::string replace;   // what they are made to say
        std::string expected;  // the clip's name in the scan
    };
    const std::vector<Case> cases = {
        {"2024-05-01_10-00-00-front.mp4", "fron", std::string("fr\0n", 4), "2024-05-01_10-00-00-fr_nt.mp4"},
        {"2024-05-01_10-01-00-back.mp4X", "p4X", "p4.", "2024-05-01_10-01-00-back.mp4"},
        {"2024-05-01_10-02-00-back.mp4Y", "p4Y", "p4 ", "2024-05-01_10-02-00-back.mp4"},
        {"AUX.mp4", "", "", "AUX.mp4"},
    };
    std::vector<std::string> shas;
    const char* const patterns[] = {"testsrc2", "smptebars", "rgbtestsrc", "testsrc"};
    size_t n = 0;
    for (const Case& c : cases) {
        auto local = clip(std::string("name-") + patterns[n % 4] + ".mp4", 2.0, patterns[n % 4]);
        ++n;
        img.copy(local, "/TeslaCam/RecentClips/" + c.written);
        shas.push_back(vt::sha256OfFile(local.string()));
        if (!c.find.empty()) img.patch(img.find(utf16(c.find)), utf16(c.replace));
    }
    auto outcome = discover(img.path());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].expected);
        const auto* c = withSha(outcome, img.path(), shas[i]);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->filename, cases[i].expected);
        EXPECT_EQ(c->facts.origin, store::Origin::live);
        EXPECT_EQ(c->facts.assessment, store::Assessment::intact);
    }
}

// Encrypted clips that are no longer live files: one deleted from EncryptedClips keeps its name, one
// whose entry is gone is carved by its header alone; a header whose size lies is not taken. Both are
// found whole, so their keys can open them.
TEST_F(DamagedDrive, DeletedAndCarvedEncryptedClipsAreFoundWhole) {
    FatImage img(_dir / "encrypted.img");
    vt::runCommand("MTOOLS_SKIP_CHECK=1 mmd -i " + vt::shellQuote(img.path().string()) +
                   " ::/TeslaCam/EncryptedClips > /dev/null");
    const auto car = quintrel::testing::makeTestCar("5YJ3E7EB0KF000001");
    struct Case {
        std::string pattern;
        std::string path;          // where it is written before it is deleted
        std::string expectedName;  // empty: carved, named from its offset
        bool lyingSize = false;
    };
    const std::vector<Case> cases = {
        {"testsrc2", "/TeslaCam/EncryptedClips/2024-05-01_10-00-00-front.mp4",
         "2024-05-01_10-00-00-front.mp4"},
        {"smptebars", "/Other/moved.bin", ""},
        {"rgbtestsrc", "/TeslaCam/EncryptedClips/2024-05-01_10-02-00-back.mp4", "", true},
    };
    struct Written {
        std::vector<uint8_t> plain, file;
        crypto::FileKey key;
    };
    std::vector<Written> written;
    for (const Case& c : cases) {
        Written w;
        w.plain = clip_fixtures::readFile(clip("enc-" + c.pattern + ".mp4", 2.0, c.pattern));
        w.key = quintrel::testing::randomFileKey();
        w.file = quintrel::testing::encryptClip(w.plain, car, w.key);
        if (c.lyingSize) quintrel::testing::putBe64(w.file, 0, w.plain.size() + 3 * 4096);
        const auto local = _dir / ("enc-" + c.pattern + ".bin");
        clip_fixtures::writeFile(local, w.file);
        img.copy(local, c.path);
        written.push_back(std::move(w));
    }
    for (const Case& c : cases) img.remove(c.path);

    auto outcome = discover(img.path());
    auto src = source::FileBlockSource::open(img.path().string());
    size_t encrypted = 0;
    for (const auto& c : outcome.clips) encrypted += c.encrypted;
    EXPECT_EQ(encrypted, 2u) << "the header whose size lies is not taken";
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].lyingSize) continue;
        SCOPED_TRACE(cases[i].path);
        const Written& w = written[i];
        const auto* found = withSha(outcome, img.path(), vt::sha256OfBytes(w.file.data(), w.file.size()));
        ASSERT_NE(found, nullptr) << "not found whole";
        EXPECT_TRUE(found->encrypted);
        EXPECT_EQ(found->size, w.file.size());
        EXPECT_EQ(found->facts.origin, store::Origin::deleted);
        EXPECT_EQ(found->facts.assessment, store::Assessment::pending);
        if (cases[i].expectedName.empty()) {
            EXPECT_EQ(found->filename.rfind("recovered_", 0), 0u) << found->filename;
            EXPECT_EQ(found->facts.nameSource, "carved");
        } else {
            EXPECT_EQ(found->filename, cases[i].expectedName);
            EXPECT_EQ(found->facts.nameSource, "deleted_directory_match");
            EXPECT_EQ(found->camera, store::CameraPosition::front);
        }
        std::vector<mp4::Extent> extents;
        for (const auto& x : found->extents) extents.push_back({x.sourceOffset, x.length});
        auto bytes = std::make_shared<mp4::ExtentByteSource>(*src, extents);
        crypto::DecryptedClip plain(bytes, crypto::EncryptedHeader::read(*bytes), w.key);
        std::vector<uint8_t> out(plain.size());
        ASSERT_EQ(plain.readAt(0, out.data(), out.size()), out.size());
        EXPECT_TRUE(out == w.plain) << "decrypts to the original";
    }
}

}  // namespace

// The carver reads free clusters in whole chunks, small ones and large: deleted clips
// are seen either way.
TEST_F(DamagedDrive, DeletedClipsAreCarvedWithSmallAndLargeClusters) {
    for (int sectorsPerCluster : {8, 64}) {
        SCOPED_TRACE(sectorsPerCluster);
        vt::FatImage img(_dir / ("clusters-" + std::to_string(sectorsPerCluster) + ".img"),
                         {.bytes = 128u << 20, .fatBits = 16, .sectorsPerCluster = sectorsPerCluster});
        img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
        const auto a = clip("cs-a.mp4"), b = clip("cs-b.mp4", 3.0);
        img.copy(a, "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
        img.copy(b, "/TeslaCam/RecentClips/2024-05-01_10-01-00-front.mp4");
        img.remove("/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
        img.remove("/TeslaCam/RecentClips/2024-05-01_10-01-00-front.mp4");

        auto outcome = discover(img.path());
        EXPECT_EQ(outcome.stats.signatures, 2u);
        for (const auto& local : {a, b}) {
            const auto* c = withSha(outcome, img.path(), vt::sha256OfFile(local.string()));
            ASSERT_NE(c, nullptr) << local;
            EXPECT_EQ(c->facts.origin, store::Origin::deleted);
            EXPECT_EQ(c->facts.assessment, store::Assessment::intact);
        }
    }
}

namespace {

std::vector<uint8_t> readWhole(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Rewrites the DataLength of every in-use exFAT entry set named `name` (and its set checksum, so
// only the size lies). Answers how many sets were rewritten.
int rewriteExfatDataLength(const fsys::path& image, const std::string& name, uint64_t length) {
    std::vector<uint8_t> bytes = readWhole(image);
    // The first name record holds up to 15 characters of the name.
    const std::vector<uint8_t> units = utf16(name.substr(0, 15));
    int rewritten = 0;
    for (auto it = bytes.begin();
         (it = std::search(it, bytes.end(), units.begin(), units.end())) != bytes.end(); ++it) {
        const size_t at = static_cast<size_t>(it - bytes.begin());
        if (at < 66 || (at - 2) % 32 != 0) continue;
        const size_t stream = at - 2 - 32, file = stream - 32;
        if (bytes[file] != 0x85 || bytes[stream] != 0xC0 || bytes[stream + 3] != name.size()) continue;
        for (int i = 0; i < 8; ++i) bytes[stream + 24 + i] = static_cast<uint8_t>(length >> (8 * i));
        const size_t setBytes = (size_t{bytes[file + 1]} + 1) * 32;
        uint16_t sum = 0;
        for (size_t i = 0; i < setBytes; ++i)
            if (i != 2 && i != 3)
                sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + bytes[file + i]);
        bytes[file + 2] = static_cast<uint8_t>(sum);
        bytes[file + 3] = static_cast<uint8_t>(sum >> 8);
        ++rewritten;
    }
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return rewritten;
}

size_t deletedClips(const scan::DiscoveryOutcome& o) {
    return static_cast<size_t>(std::count_if(o.clips.begin(), o.clips.end(), [](const store::ClipRecord& c) {
        return c.facts.origin == store::Origin::deleted;
    }));
}

}  // namespace

// The TeslaCam exFAT image (made with mkfs.exfat) with one entry's DataLength rewritten to more
// than its allocated clusters hold: the entry is read at what they hold (a clip at what its own
// boxes say), the clusters after it stay free for the carver, and the volume is reported damaged.
TEST_F(DamagedDrive, AnExfatSizeItsClustersCannotHoldIsClampedAndReported) {
    const auto& base = vt::teslaCamImage("exfat");
    const std::string pillar = "2024-05-02_22-09-00-right_pillar.mp4";
    const std::string pillarPath = "/TeslaCam/SentryClips/2024-05-02_22-10-05/" + pillar;
    const auto baseline = discover(base.imagePath);
    ASSERT_GE(deletedClips(baseline), 4u);
    std::string pillarSha;
    for (const auto& clip : base.truth["clips"])
        if (clip["path"] == pillarPath) pillarSha = clip["sha256"];
    ASSERT_FALSE(pillarSha.empty());

    struct Case {
        std::string entry;
        uint64_t length;
    } cases[] = {
        {pillar, uint64_t{1} << 63},
        {pillar, uint64_t{4} << 30},
        {"event.json", uint64_t{1} << 40},
        {"2024-05-02_22-10-05", uint64_t{1} << 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry + " claims " + std::to_string(c.length));
        const fsys::path image = _dir / "lying.img";
        fsys::copy_file(base.imagePath, image, fsys::copy_options::overwrite_existing);
        ASSERT_GE(rewriteExfatDataLength(image, c.entry, c.length), 1);
        const auto outcome = discover(image);

        EXPECT_EQ(deletedClips(outcome), deletedClips(baseline)) << "the deleted clips after it stay found";
        EXPECT_EQ(outcome.clips.size(), baseline.clips.size());
        const auto* clip = withSha(outcome, image, pillarSha);
        ASSERT_NE(clip, nullptr) << "the clip is found whole";
        EXPECT_EQ(clip->sourcePath, pillarPath);
        EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded);
        EXPECT_TRUE(outcome.trust.liveClipsAffected || c.entry != pillar);
        if (c.entry == pillar) {
            EXPECT_NE(outcome.trust.detail.find("is more than its clusters hold"), std::string::npos)
                << outcome.trust.detail;
            ASSERT_TRUE(clip->confidence);
            EXPECT_NE(std::find(clip->confidence->reasons.begin(), clip->confidence->reasons.end(),
                                "Directory entry size and the file's own structure disagree"),
                      clip->confidence->reasons.end());
            EXPECT_LT(clip->confidence->score, 72);
        }
    }
}

// Two event folders (written by mtools) whose names read the same once what cannot be shown is
// cleaned from them: two events, each with its own event.json and clips, and both sidecars are
// written.
TEST_F(DamagedDrive, EventFoldersWhoseNamesCleanToOneStayTwoEvents) {
    struct Case {
        const char* label;
        std::vector<uint8_t> first, second;  // what the last character of each name's long entry says
    } cases[] = {
        {"control characters", {0x01, 0x00}, {0x02, 0x00}},
        {"lone surrogates", {0x00, 0xD8}, {0x00, 0xDC}},
    };
    const auto clipA = clip("event-a.mp4", 2.0, "testsrc2"), clipB = clip("event-b.mp4", 2.0, "smptebars");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FatImage img(_dir / "events.img");
        img.makeFolders({"/TeslaCam/SavedClips", "/TeslaCam/SavedClips/evtA", "/TeslaCam/SavedClips/evtB"});
        const fsys::path jsonA = _dir / "a.json", jsonB = _dir / "b.json";
        std::ofstream(jsonA) << R"({"city":"A"})";
        std::ofstream(jsonB) << R"({"city":"B"})";
        img.copy(jsonA, "/TeslaCam/SavedClips/evtA/event.json");
        img.copy(jsonB, "/TeslaCam/SavedClips/evtB/event.json");
        img.copy(clipA, "/TeslaCam/SavedClips/evtA/2024-05-01_10-00-00-front.mp4");
        img.copy(clipB, "/TeslaCam/SavedClips/evtB/2024-05-01_10-00-00-front.mp4");
        std::vector<uint8_t> a = utf16("evt"), b = a;
        a.insert(a.end(), c.first.begin(), c.first.end());
        b.insert(b.end(), c.second.begin(), c.second.end());
        img.patch(img.find(utf16("evtA")), a);
        img.patch(img.find(utf16("evtB")), b);

        const auto outcome = discover(img.path());
        ASSERT_EQ(outcome.events.size(), 2u);
        EXPECT_NE(outcome.events[0].name, outcome.events[1].name);
        std::map<std::string, std::string> jsonOf;
        for (const auto& e : outcome.events) {
            ASSERT_TRUE(e.json) << e.name;
            jsonOf[e.name] = *e.json;
        }
        for (const auto& [local, city] : {std::pair{clipA, "A"}, std::pair{clipB, "B"}}) {
            const auto* clip = withSha(outcome, img.path(), vt::sha256OfFile(local.string()));
            ASSERT_NE(clip, nullptr);
            ASSERT_TRUE(clip->eventName);
            EXPECT_NE(jsonOf[*clip->eventName].find(city), std::string::npos)
                << "each clip keeps its own event";
        }

        const fsys::path out = _dir / "sidecars";
        fsys::remove_all(out);
        fsys::create_directories(out);
        std::vector<exporting::EventSidecar> sidecars;
        for (const auto& e : outcome.events) sidecars.push_back({e.name, nullptr, e.json});
        const auto report =
            exporting::SidecarExporter::write(exporting::DestinationFolder(out.string()), sidecars);
        EXPECT_EQ(report.written, 2u);
        EXPECT_EQ(std::distance(fsys::directory_iterator(out), fsys::directory_iterator()), 2);
    }
}

// A tree deeper than the walk goes is not taken for a complete one.
TEST_F(DamagedDrive, FoldersNestedDeeperThanTheWalkGoesAreReported) {
    FatImage img(_dir / "deep.img");
    std::string path = "/TeslaCam/RecentClips";
    for (int depth = 0; depth < 26; ++depth) {
        path += "/d";
        img.makeFolders({path});
    }
    img.copy(clip("deep.mp4"), path + "/2024-05-01_10-00-00-front.mp4");
    const auto outcome = discover(img.path());
    EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded);
    EXPECT_NE(outcome.trust.detail.find("nested deeper than 24"), std::string::npos) << outcome.trust.detail;
}

// A boot sector (and its backup) whose reserved sectors put the FAT past half the volume
// describes no volume: it is read as no boot sector at all, and the whole source is carved.
TEST_F(DamagedDrive, AnImpossibleFatGeometryIsAnUnreadableBootSector) {
    vt::FatImage img(_dir / "geometry.img", {.bytes = 48u << 20, .fatBits = 32, .sectorsPerCluster = 1});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips"});
    const auto a = clip("geo-a.mp4"), b = clip("geo-b.mp4", 3.0);
    img.copy(a, "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    img.copy(b, "/TeslaCam/RecentClips/2024-05-01_10-00-00-back.mp4");
    {
        std::fstream f(img.path(), std::ios::in | std::ios::out | std::ios::binary);
        for (std::streamoff boot : {0, 6 * 512}) {
            f.seekp(boot + 14);
            f.write("\xFF\xFF", 2);
        }
    }
    auto src = source::FileBlockSource::open(img.path().string());
    EXPECT_THROW(fs::openVolume(src), source::SourceError);

    auto volume = fs::unreadableVolume(src);
    auto outcome = scan::DiscoveryEngine(*volume, nullptr).run();
    EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded);
    for (const auto& local : {a, b}) {
        const auto* c = withSha(outcome, img.path(), vt::sha256OfFile(local.string()));
        ASSERT_NE(c, nullptr) << local;
        EXPECT_EQ(c->facts.assessment, store::Assessment::intact);
    }
}

// Live exFAT entry sets whose entry count or name length no longer fit: the clip may be found
// again only as unnamed data, and the drive is not reported undamaged.
TEST_F(DamagedDrive, DamagedExfatEntryCountsAndNameLengthsAreReported) {
    const auto& base = vt::teslaCamImage("exfat");
    const auto baseline = discover(base.imagePath);
    ASSERT_NE(baseline.trust.state, scan::TrustState::degraded) << baseline.trust.detail;
    struct Case {
        const char* label;
        size_t fromFileRecord;  // byte of the set to rewrite, from its file record
        uint8_t value;
    } cases[] = {
        {"entry count 1", 1, 1},
        {"entry count 0xFF", 1, 0xFF},
        {"name length 0", 32 + 3, 0},
        {"name length past its records", 32 + 3, 200},
    };
    const std::string name = "2024-05-01_10-00-00-left_repeater.mp4";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fsys::path image = _dir / "entries.img";
        fsys::copy_file(base.imagePath, image, fsys::copy_options::overwrite_existing);
        std::vector<uint8_t> bytes = readWhole(image);
        const std::vector<uint8_t> units = utf16(name.substr(0, 15));
        auto it = std::search(bytes.begin(), bytes.end(), units.begin(), units.end());
        ASSERT_NE(it, bytes.end());
        const size_t file = static_cast<size_t>(it - bytes.begin()) - 2 - 64;
        ASSERT_EQ(bytes[file], 0x85);
        bytes[file + c.fromFileRecord] = c.value;
        std::ofstream(image, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

        const auto outcome = discover(image);
        EXPECT_EQ(outcome.trust.state, scan::TrustState::degraded);
        EXPECT_TRUE(outcome.trust.liveClipsAffected);
        EXPECT_NE(outcome.trust.detail.find("damaged directory entries"), std::string::npos)
            << outcome.trust.detail;
    }
}

// Characters that cannot be seen (or that turn text around) in an entry's name never reach the
// name the clip is shown and saved under.
TEST_F(DamagedDrive, InvisibleCharactersAreDroppedFromClipNames) {
    FatImage img(_dir / "invisible.img");
    const std::vector<std::pair<uint8_t, uint8_t>> units = {{0x2E, 0x20}, {0x28, 0x20}, {0x29, 0x20},
                                                            {0x85, 0x00}, {0x0B, 0x20}, {0x0D, 0x20},
                                                            {0xFF, 0xFE}, {0xAD, 0x00}, {0x66, 0x20}};
    const char* const patterns[] = {"testsrc2", "smptebars", "rgbtestsrc"};
    std::vector<std::pair<std::string, std::string>> expected;  // sha, name
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string minute = (i < 10 ? "0" : "") + std::to_string(i);
        const std::string stamp = "2024-05-01_10-" + minute + "-00";
        const auto local =
            clip("invisible-" + std::to_string(i) + ".mp4", 1.0 + 0.1 * double(i), patterns[i % 3]);
        // "bXac" lies in one field of the long name; X becomes the invisible character.
        img.copy(local, "/TeslaCam/RecentClips/" + stamp + "-bXack.mp4");
        std::vector<uint8_t> replaced = utf16("bXac");
        replaced[2] = units[i].first;
        replaced[3] = units[i].second;
        img.patch(img.find(utf16("bXac")), replaced);
        expected.emplace_back(vt::sha256OfFile(local.string()), stamp + "-back.mp4");
    }
    const auto outcome = discover(img.path());
    for (const auto& [sha, name] : expected) {
        SCOPED_TRACE(name);
        const auto* c = withSha(outcome, img.path(), sha);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->filename, name);
        EXPECT_EQ(c->camera, store::CameraPosition::back);
    }
}

namespace {

// Offset in the image of a FAT32 cluster, from the boot sector.
uint64_t clusterOffset(const fsys::path& image, uint32_t cluster) {
    unsigned char boot[512];
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot), sizeof boot);
    const uint64_t sector = boot[11] | (boot[12] << 8);
    const uint64_t reserved = boot[14] | (boot[15] << 8);
    const uint64_t fatSectors = uint64_t(boot[36]) | (uint64_t(boot[37]) << 8) | (uint64_t(boot[38]) << 16) |
                                (uint64_t(boot[39]) << 24);
    const uint64_t perCluster = boot[13];
    return (reserved + boot[16] * fatSectors + (cluster - 2) * perCluster) * sector;
}

// Where a byte of a file lies in the image, from the runs of clusters it was written in.
uint64_t imageOffsetOf(const fsys::path& image, const std::vector<std::pair<uint32_t, uint32_t>>& runs,
                       uint64_t fileOffset) {
    for (const auto& [first, last] : runs) {
        const uint64_t bytes = uint64_t(last - first + 1) * kClusterBytes;
        if (fileOffset < bytes) return clusterOffset(image, first) + fileOffset;
        fileOffset -= bytes;
    }
    throw std::runtime_error("offset past the file's clusters");
}

}  // namespace

// A later file wrote one cluster of other data inside a frame: every NAL length and header still
// reads right, and only decoding the frames tells. A clip at risk (deleted, or put together from
// runs) is not called intact, nor its join proven; of a live clip on a sound chain only the first
// frames are decoded (the cluster lies in one of them), and its reasons say so.
TEST_F(DamagedDrive, AClusterOfOtherDataInsideAFrameIsNotCalledIntact) {
    enum class Shape { live, deleted, joined, formatted };
    struct Case {
        const char* name;
        Shape shape;
        bool damaged;
        // The one line that says how its frames were checked: what was walked and what decoded.
        const char* frameLine;
    };
    const char* const listed =
        "First 4 of 40 frames decoded without error; video units of 24 of 40 frames checked";
    // The damage is found by the walk of frame 4's slices.
    const char* const walkedToDamage =
        "Frames checked: 3 of 40 play from the start; the coded data of frame 4 macroblock 13: an "
        "Intra_16x16 prediction mode needs a neighbour the macroblock lacks";
    const char* const walkedOneDecoded =
        "Framing of all 40 frames read; 40 of them were checked for other data: 39 parsed to the end of "
        "their slices, 1 decoded without error";
    const char* const walkedJoinDecoded =
        "Framing of all 40 frames read; 40 of them were checked for other data: 38 parsed to the end of "
        "their slices, 2 decoded without error";
    const std::vector<Case> cases = {
        {"live, whole", Shape::live, false, listed},
        {"live, one cluster", Shape::live, true, nullptr},
        {"deleted, whole", Shape::deleted, false, walkedOneDecoded},
        {"deleted, one cluster", Shape::deleted, true, walkedToDamage},
        {"two runs, whole", Shape::joined, false, walkedJoinDecoded},
        {"two runs, one cluster in the second", Shape::joined, true, walkedToDamage},
        {"formatted, two runs, whole", Shape::formatted, false, walkedJoinDecoded},
        {"formatted, two runs, one cluster in the second", Shape::formatted, true, walkedToDamage},
    };
    const fsys::path clipFile = clip_fixtures::cacheDir("damaged-drive") / "noisy-40-frames.mp4";
    if (!fsys::exists(clipFile))
        vt::runCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i "
            "testsrc2=size=320x240:rate=20,noise=alls=30:allf=t -t 2 -c:v libx264 -preset veryfast "
            "-pix_fmt yuv420p -g 20 -bf 2 " +
            vt::shellQuote(clipFile.string()));
    const std::vector<uint8_t> whole = clip_fixtures::readFile(clipFile);
    const auto between = clip("between.mp4", 2.0);
    const std::string name = "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4";
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FatImage img(_dir / "drive.img");
        // Written around a clip that stays: the clip fills the gap before it, then goes on after.
        const bool twoRuns = c.shape == Shape::joined || c.shape == Shape::formatted;
        if (twoRuns)
            img.gapBefore(between, "/TeslaCam/RecentClips/2024-05-01_10-01-00-back.mp4", _dir / "gap.bin");
        img.copy(clipFile, name);
        const auto runs = img.runs(name);
        ASSERT_EQ(runs.size(), twoRuns ? 2u : 1u);
        if (c.shape == Shape::deleted || c.shape == Shape::joined) img.remove(name);

        std::vector<uint8_t> expected = whole;
        if (c.damaged) {
            // In the join's continuation: past the first run.
            const uint64_t after = twoRuns ? 3 * kClusterBytes : 0;
            const auto cluster = quintrel::testing::frame_damage::findCluster(
                whole, false, _dir / "scratch.mp4", after, kClusterBytes);
            img.patch(imageOffsetOf(img.path(), runs, cluster.offset), cluster.bytes);
            std::copy(cluster.bytes.begin(), cluster.bytes.end(), expected.begin() + long(cluster.offset));
        }
        // Only the old folder's cluster names it then, and its runs are searched for.
        if (c.shape == Shape::formatted)
            vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");
        const std::string project = std::string("decoded-") + std::to_string(&c - cases.data());
        scan::runDiscovery(img.path().string(), project, false);
        const auto clips = scan::runFinish(std::nullopt, project, false, nullptr);
        auto src = source::FileBlockSource::open(img.path().string());
        const store::ClipRecord* found = nullptr;
        const std::string sha = vt::sha256OfBytes(expected.data(), expected.size());
        for (const auto& r : clips)
            if (scan_fixture::sha256Extents(*src, r.extents) == sha) found = &r;
        ASSERT_NE(found, nullptr) << "the clip was not found with its bytes";
        ASSERT_TRUE(found->confidence);
        std::string reasons;
        for (const auto& r : found->confidence->reasons) reasons += r + "\n";
        SCOPED_TRACE(reasons);

        // One line says how its frames were checked, never two that disagree, and it says what was
        // done: the frames walked and the frames decoded.
        std::vector<std::string> frameLines;
        for (const auto& r : found->confidence->reasons)
            for (const char* p :
                 {"Video units of ", "Every frame decoded", "Framing of all ",
                  "Frames decoded: ", "Not proven: ", "Frames not yet proven: ", "A full check found",
                  "Every frame checked", "Frames not all decoded", "Frames checked: ", "First "})
                if (r.rfind(p, 0) == 0) frameLines.push_back(r);
        EXPECT_EQ(frameLines,
                  c.frameLine ? std::vector<std::string>{c.frameLine} : std::vector<std::string>{});
        if (c.shape == Shape::live && c.damaged) {
            // The cluster lies in frame 4, among the first frames, which are decoded.
            EXPECT_EQ(found->facts.assessment, store::Assessment::contentFailure);
            EXPECT_TRUE(
                hasReason(*found, "The data does not hold a readable video: frame 4 does not decode"));
            continue;
        }
        if (c.shape == Shape::live) {
            // Its first frames decoded, and no more said to be.
            EXPECT_EQ(found->facts.assessment, store::Assessment::intact);
            EXPECT_TRUE(hasReason(*found, "First 4 of 40 frames decoded without error"));
            EXPECT_EQ(reasons.find("frames not decoded"), std::string::npos);
            EXPECT_EQ(reasons.find("decoded: all"), std::string::npos);
            EXPECT_EQ(reasons.find("all intact"), std::string::npos);
            continue;
        }
        if (!c.damaged) {
            EXPECT_EQ(found->facts.assessment, store::Assessment::intact);
            EXPECT_EQ(reasons.find("frames not decoded"), std::string::npos);
            EXPECT_EQ(hasReason(*found, "Reassembled from 2 runs"),
                      c.shape == Shape::joined || c.shape == Shape::formatted);
            continue;
        }
        EXPECT_NE(found->facts.assessment, store::Assessment::intact);
        EXPECT_FALSE(hasReason(*found, "Reassembled"));
        EXPECT_EQ(reasons.find("without error"), std::string::npos);
        EXPECT_EQ(reasons.find("all intact"), std::string::npos);
        EXPECT_LE(found->confidence->score, 60);
        if (c.shape == Shape::deleted) {
            // What plays before the damaged frame is kept.
            EXPECT_EQ(found->facts.assessment, store::Assessment::partial);
            EXPECT_TRUE(hasTag(*found, "authentic_sample_span_v1"));
        }
    }
}

// Deleted or after a quick format, every clip is at risk. The ones whole where they lie are proven
// while the listing reads on (one of them with a cluster of other data inside a frame); the one
// written around another only once its runs are joined: its deleted entry names the runs from its
// first cluster on, which hold the other clip, and a proof of those is of no clip. What the finish
// says of each is what it says when the listing proves nothing.
TEST_F(DamagedDrive, ClipsProvenWhileADamagedDriveIsListedEndAsTheFinishProvesThem) {
    const fsys::path noisy = clip_fixtures::cacheDir("damaged-drive") / "noisy-40-frames.mp4";
    if (!fsys::exists(noisy))
        vt::runCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i "
            "testsrc2=size=320x240:rate=20,noise=alls=30:allf=t -t 2 -c:v libx264 -preset veryfast "
            "-pix_fmt yuv420p -g 20 -bf 2 " +
            vt::shellQuote(noisy.string()));
    const std::vector<uint8_t> bytes = clip_fixtures::readFile(noisy);
    const auto around = clip("around.mp4", 4.0), between = clip("between.mp4", 2.0);
    const std::string aroundName = "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4",
                      betweenName = "/TeslaCam/RecentClips/2024-05-01_10-01-00-back.mp4",
                      damagedName = "/TeslaCam/RecentClips/2024-05-01_10-02-00-left_repeater.mp4";
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);
    for (const bool formatted : {true, false}) {
        SCOPED_TRACE(formatted ? "quick-formatted" : "deleted");
        FatImage img(_dir / "drive.img");
        img.gapBefore(between, betweenName, _dir / "gap.bin");
        img.copy(around, aroundName);
        ASSERT_EQ(img.runs(aroundName).size(), 2u);
        img.copy(noisy, damagedName);
        const auto runs = img.runs(damagedName);
        ASSERT_EQ(runs.size(), 1u);
        const auto cluster = quintrel::testing::frame_damage::findCluster(bytes, false, _dir / "scratch.mp4",
                                                                          0, kClusterBytes);
        img.patch(imageOffsetOf(img.path(), runs, cluster.offset), cluster.bytes);
        if (formatted) {
            vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");
        } else {
            for (const auto& name : {aroundName, betweenName, damagedName}) img.remove(name);
        }

        // Each clip's word after the finish, by its place on the source.
        const auto finished = [&](const std::string& project) {
            scan::runDiscovery(img.path().string(), project, false);
            const scan::ListingProofCounts listing = scan::listingProofCounts(project);
            std::map<uint64_t, std::string> out;
            for (const auto& c : scan::runFinish(std::nullopt, project, false, nullptr)) {
                std::string line = std::string(store::assessmentText(c.facts.assessment)) + " |";
                for (const auto& e : c.facts.evidence) line += " " + e;
                if (c.confidence)
                    for (const auto& r : c.confidence->reasons) line += " | " + r;
                out[c.diskOffset] = line;
            }
            EXPECT_EQ(scan::listingProofCounts(project).takenByFinish, listing.provenDuringListing);
            return std::make_pair(listing, out);
        };
        const std::string suffix = formatted ? "-formatted" : "-deleted";
        std::pair<scan::ListingProofCounts, std::map<uint64_t, std::string>> pipedRun, unpipedRun;
        {
            listing_proofs_fixture::EveryProofEndsWhileListing started;
            pipedRun = finished("proven-while-listing" + suffix);
        }
        scan::setListingProofSettings({.enabled = false});
        unpipedRun = finished("proven-after-listing" + suffix);
        scan::setListingProofSettings({});
        const auto& [piped, pipedWords] = pipedRun;
        const auto& [unpiped, words] = unpipedRun;
        EXPECT_GE(piped.provenDuringListing, 2u) << "the clips whole where they lie were not proven early";
        EXPECT_EQ(unpiped.provenDuringListing, 0u);
        ASSERT_EQ(pipedWords.size(), 3u);
        EXPECT_EQ(pipedWords, words);
        size_t intact = 0, partial = 0, joined = 0;
        for (const auto& [offset, line] : pipedWords) {
            SCOPED_TRACE(line);
            intact += line.rfind("intact |", 0) == 0;
            partial += line.rfind("partial |", 0) == 0;
            joined += line.find("Reassembled from 2 runs") != std::string::npos;
        }
        EXPECT_EQ(intact, 2u);
        EXPECT_EQ(partial, 1u) << "the cluster of other data in a frame was not found";
        EXPECT_EQ(joined, 1u) << "the clip written around another was not joined";
    }
}

// Two live clips whose entries point at the same clusters: whichever the walk meets first holds the
// very bytes the other does, so both are on a damaged chain and both are decoded.
TEST_F(DamagedDrive, BothClipsOfACrossLinkedChainAreAtRisk) {
    FatImage img(_dir / "xlink.img");
    const auto local = clip("xlink.mp4");
    const std::string first = "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4",
                      second = "/TeslaCam/RecentClips/2024-05-01_10-01-00-front.mp4";
    img.copy(local, first);
    img.copy(local, second);
    img.crossLink(first, second);
    const auto outcome = discover(img.path());
    for (const auto& path : {first, second}) {
        SCOPED_TRACE(path);
        const store::ClipRecord* found = nullptr;
        for (const auto& c : outcome.clips)
            if (c.facts.origin == store::Origin::live && c.sourcePath == path) found = &c;
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(hasReason(*found, "The file's cluster chain is damaged"));
        ASSERT_TRUE(found->confidence);
        // Its frames are small: only the first can hide a cluster, and it is decoded.
        const std::vector<std::string> decoded = {
            "Framing of all 20 frames read; 1 of them was checked for other data: 1 decoded without error"};
        std::vector<std::string> frameLines;
        for (const auto& r : found->confidence->reasons)
            if (r.rfind("Framing of all ", 0) == 0 || r.rfind("Every frame decoded", 0) == 0 ||
                r.rfind("Video units of ", 0) == 0)
                frameLines.push_back(r);
        EXPECT_EQ(frameLines, decoded) << "not decoded";
    }
    // Their decodes share the listing's budget: the clips it leaves are not proven yet, neither intact
    // nor damaged, and left to the next finish.
    auto src = source::FileBlockSource::open(img.path().string());
    auto volume = fs::openVolume(src);
    scan::DiscoveryOptions spent;
    spent.livePixels = 1;
    const auto left = scan::DiscoveryEngine(*volume.fileSystem, nullptr, spent).run();
    for (const auto& path : {first, second}) {
        SCOPED_TRACE(path);
        const store::ClipRecord* found = nullptr;
        for (const auto& c : left.clips)
            if (c.facts.origin == store::Origin::live && c.sourcePath == path) found = &c;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->facts.assessment, store::Assessment::pending);
        EXPECT_TRUE(hasTag(*found, "frame_check_unfinished"));
        EXPECT_TRUE(
            hasReason(*found, "Frames not yet proven: the scan's budget of decoded pictures ran out"));
    }
    // Room for the first decode, not for both: the first is proven and the second is left, however
    // many decodes run at once, and its reason does not depend on how far its own decode got.
    std::vector<std::string> alone;
    for (unsigned threads : {1u, 8u, 8u, 8u}) {
        SCOPED_TRACE(threads);
        scan::DiscoveryOptions half;
        half.livePixels = 30'000;  // one frame of 160x128 coded pictures each
        half.threads = threads;
        const auto o = scan::DiscoveryEngine(*volume.fileSystem, nullptr, half).run();
        std::vector<std::string> states;
        for (const auto& path : {first, second})
            for (const auto& c : o.clips)
                if (c.facts.origin == store::Origin::live && c.sourcePath == path) {
                    std::string line = store::assessmentText(c.facts.assessment);
                    if (c.confidence)
                        for (const auto& r : c.confidence->reasons) line += " | " + r;
                    states.push_back(line);
                }
        ASSERT_EQ(states.size(), 2u);
        if (alone.empty()) {
            alone = states;
            EXPECT_EQ(states[0].rfind("intact | ", 0), 0u) << states[0];
            EXPECT_EQ(states[1].rfind("pending | ", 0), 0u) << states[1];
            EXPECT_NE(states[1].find("Frames not yet proven: the scan's budget of decoded pictures ran out "
                                     "before this clip"),
                      std::string::npos)
                << states[1];
        }
        EXPECT_EQ(states, alone);
    }
}

namespace {

// A clip of large frames (about 100 KB, 25 clusters each), so that many cluster boundaries lie
// inside the frame that straddles a join; each seed another recording.
fsys::path largeFramesClip(int seed = 0) {
    const fsys::path file =
        clip_fixtures::cacheDir("damaged-drive") / ("large-frames-60-" + std::to_string(seed) + "-t1.mp4");
    // One encoding thread: the encoder's output, and so where the frames' bytes fall, is then the
    // same on every machine.
    if (!fsys::exists(file))
        vt::runCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i "
            "testsrc2=size=640x480:rate=20,noise=alls=30:allf=t:all_seed=" +
            std::to_string(seed) +
            " -t 3 -c:v libx264 -threads 1 -preset veryfast -pix_fmt yuv420p -g 20 -bf 2 " +
            vt::shellQuote(file.string()));
    return file;
}

}  // namespace

// After a quick format a clip lies in two runs around 20 clusters of other data (random bytes, or
// another recording's frames). Every boundary inside the frame that straddles the gap keeps the
// units' framing; decoding the frames around each tells the right one.
TEST_F(DamagedDrive, AClipInTwoRunsAroundOtherDataIsJoinedByItsDecodedFrames) {
    const fsys::path local = largeFramesClip();
    const std::string sha = vt::sha256OfFile(local.string());
    const auto other = clip_fixtures::readFile(largeFramesClip(1));
    const std::string name = "2024-05-01_10-00-00-front.mp4";
    // Other data in a slice does not always make the decoder fail: where the frames at two
    // boundaries may both decode (another recording's bytes in a keyframe after 20 clusters), the
    // join may stay open, and one that is taken must be the clip's own.
    struct Case {
        uint32_t firstRun;
        bool random;
        bool joined;
    };
    const Case cases[] = {{20, true, true},  {20, false, false}, {50, true, true},
                          {50, false, true}, {120, true, true},  {120, false, true}};
    for (const auto& [firstRun, random, joined] : cases) {
        {
            SCOPED_TRACE(std::to_string(firstRun) +
                         (random ? " clusters, random gap" : " clusters, other clip"));
            FatImage img(_dir / "gap.img");
            clip_fixtures::writeFile(_dir / "first.bin",
                                     std::vector<uint8_t>(firstRun * kClusterBytes, 0x5A));
            std::vector<uint8_t> gap(20 * kClusterBytes);
            ASSERT_GE(other.size(), 8192 + gap.size());
            if (random)
                quintrel::testing::frame_damage::randomize(gap, 0, gap.size(), firstRun);
            else
                std::copy(other.begin() + 8192, other.begin() + 8192 + long(gap.size()), gap.begin());
            clip_fixtures::writeFile(_dir / "gap.bin", gap);
            img.copy(_dir / "first.bin", "/Other/first.bin");
            const uint32_t firstAt = img.runs("/Other/first.bin").at(0).first;
            img.copy(_dir / "gap.bin", "/Other/gap.bin");
            img.remove("/Other/first.bin");
            img.allocateNextAt(firstAt);
            img.copy(local, "/TeslaCam/RecentClips/" + name);
            const auto runs = img.runs("/TeslaCam/RecentClips/" + name);
            ASSERT_EQ(runs.size(), 2u);
            ASSERT_EQ(runs[0].second - runs[0].first + 1, firstRun);
            vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");

            const auto outcome = discover(img.path());
            const auto* whole = withSha(outcome, img.path(), sha);
            std::string seen;
            for (const auto& c : outcome.clips)
                if (c.filename == name && c.confidence)
                    for (const auto& r : c.confidence->reasons) seen += r + "\n";
            if (!joined) {
                // Told apart or not, a join it takes holds the clip's own bytes.
                for (const auto& c : outcome.clips) {
                    if (c.filename != name) continue;
                    if (c.facts.assessment == store::Assessment::intact ||
                        hasTag(c, "fat_chain_reassembly")) {
                        EXPECT_EQ(whole, &c) << seen;
                    }
                }
                continue;
            }
            EXPECT_NE(whole, nullptr) << "not joined:\n" << seen;
            if (!whole) continue;
            EXPECT_EQ(whole->filename, name);
            EXPECT_EQ(whole->facts.assessment, store::Assessment::intact);
            EXPECT_TRUE(hasReason(*whole, "Reassembled from 2 runs"));
        }
    }
}

// Before the clip's true continuation lies a copy of it with one cluster zeroed inside a frame, 100
// clusters past the join: both prove by their framing, so neither is taken.
TEST_F(DamagedDrive, TwoRunsThatBothProveToContinueAClipLeaveTheJoinOpen) {
    const fsys::path local = largeFramesClip();
    const auto mine = clip_fixtures::readFile(local);
    const uint64_t join = 3 * kClusterBytes;
    // The first cluster-aligned cluster from 100 clusters past the join that lies inside one slice.
    const auto index = quintrel::testing::frame_damage::videoIndexOf(mine);
    std::optional<size_t> zeroAt;
    for (const auto& s : index.samples) {
        quintrel::testing::frame_damage::forEachSlicePayload(mine, s, false, [&](size_t from, size_t to) {
            const size_t at = (std::max<size_t>(from, join + 100 * kClusterBytes) + kClusterBytes - 1) /
                              kClusterBytes * kClusterBytes;
            if (!zeroAt && at + kClusterBytes <= to) zeroAt = at;
        });
        if (zeroAt) break;
    }
    ASSERT_TRUE(zeroAt);
    std::vector<uint8_t> copy(mine.begin() + long(join), mine.end());
    std::fill(copy.begin() + long(*zeroAt - join), copy.begin() + long(*zeroAt - join + kClusterBytes), 0);
    clip_fixtures::writeFile(_dir / "copy.bin", copy);

    FatImage img(_dir / "two.img");
    clip_fixtures::writeFile(_dir / "gap.bin", std::vector<uint8_t>(join, 0x5A));
    img.copy(_dir / "gap.bin", "/Other/gap.bin");
    const uint32_t gapStart = img.runs("/Other/gap.bin").at(0).first;
    img.copy(clip("two-between.mp4"), "/TeslaCam/RecentClips/2024-05-01_10-01-00-back.mp4");
    img.copy(_dir / "copy.bin", "/Other/copy.bin");
    const uint32_t copyStart = img.runs("/Other/copy.bin").at(0).first;
    img.remove("/Other/gap.bin");
    img.allocateNextAt(gapStart);
    const std::string name = "2024-05-01_10-00-00-front.mp4";
    img.copy(local, "/TeslaCam/RecentClips/" + name);
    const auto runs = img.runs("/TeslaCam/RecentClips/" + name);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_GT(runs[1].first, copyStart) << "the copy lies before the true run";
    vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");

    const auto outcome = discover(img.path());
    const store::ClipRecord* found = nullptr;
    for (const auto& c : outcome.clips)
        if (c.filename == name) found = &c;
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found->facts.assessment, store::Assessment::intact);
    EXPECT_FALSE(hasTag(*found, "fat_chain_reassembly"));
    EXPECT_TRUE(hasReason(*found,
                          "The rest of the clip was not found: more than one run of free clusters "
                          "proves to continue it"));
}

// On a real exFAT drive after a quick format (4 KiB clusters, committed), one cluster of zeros, of
// 0xFF or of random bytes in the media of a deleted clip (inside a frame where one holds a whole
// cluster), or in its join's continuation: the scan and its finish call none of them intact, and the
// whole clips stay intact.
TEST_F(DamagedDrive, AClusterOfOtherDataInAnExfatClipAtRiskIsNotCalledIntact) {
    const std::string images = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/images/";
    const std::string stem = "exfat_quick_formatted";
    const auto truth = nlohmann::json::parse(std::ifstream(images + stem + ".json"));
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);
    enum class Fill { none, zeros, ones, random };
    int round = 0;
    for (const auto& clip : truth["clips"]) {
        const bool joined = clip["runs"].size() > 1;
        for (Fill fill : {Fill::none, Fill::zeros, Fill::ones, Fill::random}) {
            SCOPED_TRACE(clip["name"].get<std::string>() + " fill " + std::to_string(int(fill)));
            const fsys::path image = _dir / "exfat.img";
            vt::runCommand("xz -dc " + vt::shellQuote(images + stem + ".img.xz") + " > " +
                           vt::shellQuote(image.string()));
            // The clip's bytes, and a cluster inside a slice past its first run (where a join is).
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            for (const auto& r : clip["runs"]) runs.emplace_back(r[0].get<uint64_t>(), r[1].get<uint64_t>());
            std::vector<uint8_t> bytes;
            {
                std::ifstream in(image, std::ios::binary);
                for (const auto& [at, length] : runs) {
                    std::vector<uint8_t> part(length);
                    in.seekg(static_cast<std::streamoff>(at));
                    in.read(reinterpret_cast<char*>(part.data()), static_cast<std::streamsize>(length));
                    bytes.insert(bytes.end(), part.begin(), part.end());
                }
            }
            if (fill != Fill::none) {
                const mp4::VideoIndex index = quintrel::testing::frame_damage::videoIndexOf(bytes);
                std::optional<uint64_t> at;
                // Past the join where a frame there holds a whole cluster, else anywhere.
                for (uint64_t from : {joined ? runs[0].second : 0, uint64_t{0}})
                    for (size_t f = 0; f < index.samples.size() && !at; ++f)
                        quintrel::testing::frame_damage::forEachSlicePayload(
                            bytes, index.samples[f], false, [&](size_t begin, size_t end) {
                                const uint64_t start = (std::max<uint64_t>(begin, from) + kClusterBytes - 1) /
                                                       kClusterBytes * kClusterBytes;
                                if (!at && start + kClusterBytes <= end) at = start;
                            });
                // Frames smaller than a cluster: the cluster lies across their units.
                if (!at) {
                    const uint64_t start =
                        std::max<uint64_t>(joined ? runs[0].second : 0, index.samples[1].offset);
                    at = (start + kClusterBytes - 1) / kClusterBytes * kClusterBytes;
                }
                const auto& last = index.samples.back();
                ASSERT_LE(*at + kClusterBytes, last.offset + last.size);
                std::vector<uint8_t> cluster(kClusterBytes, fill == Fill::ones ? 0xFF : 0x00);
                if (fill == Fill::random)
                    quintrel::testing::frame_damage::randomize(cluster, 0, cluster.size(), 7);
                uint64_t offset = *at;
                for (const auto& [runAt, length] : runs) {
                    if (offset < length) {
                        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
                        f.seekp(static_cast<std::streamoff>(runAt + offset));
                        f.write(reinterpret_cast<const char*>(cluster.data()),
                                static_cast<std::streamsize>(cluster.size()));
                        break;
                    }
                    offset -= length;
                }
            }
            const std::string project = "exfat-damaged-" + std::to_string(round++);
            scan::runDiscovery(image.string(), project, false);
            const auto clips = scan::runFinish(std::nullopt, project, false, nullptr);
            const store::ClipRecord* found = nullptr;
            for (const auto& r : clips)
                if (!r.extents.empty() && r.extents.front().sourceOffset == runs.front().first) found = &r;
            if (fill == Fill::none) {
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(found->facts.assessment, store::Assessment::intact);
                EXPECT_TRUE(hasReason(*found, "Framing of all ") ||
                            hasReason(*found, "Every frame decoded: all "));
                continue;
            }
            // Not found at all is not called intact either.
            if (found) {
                std::string reasons;
                for (const auto& r : found->confidence->reasons) reasons += r + "\n";
                EXPECT_NE(found->facts.assessment, store::Assessment::intact) << reasons;
            }
        }
    }
}

namespace {
// Bytes this process has read by its read calls (every thread's), from its own counters.
uint64_t bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
    throw std::runtime_error("no rchar in /proc/self/io");
}
}  // namespace

// A cancel reaches the checks already running: the proof of a deleted clip in the finish, and that
// of a live clip whose first clusters another file claims too, in the listing. A decode stops between
// two frames, the framing check before it between two samples, so what the scan reads after the
// cancel is a frame or two, not the rest of the clip again; the clips at risk of the finish keep the
// mark of a check that did not finish. Where a short clip's decode is the one running when the
// cancel comes, a long clip's framing check still runs beside it.
TEST_F(DamagedDrive, ACancelStopsTheDecodesAlreadyRunning) {
    // Frames of some 650 KB: after its framing check a proof reads the clip's 30 MB once more.
    const fsys::path large = _dir / "large-frames.mp4";
    if (!fsys::exists(large))
        vt::runCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x480:rate=24,noise=alls=100:allf=t "
            "-frames:v 48 -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -g 12 -threads 1 " +
            vt::shellQuote(large.string()));
    // Few bytes and many frames: its framing is read at once, its frames take a while to decode.
    const fsys::path quick = _dir / "quick-check.mp4";
    if (!fsys::exists(quick))
        vt::runCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=24 -frames:v 240 -c:v "
            "libx264 -preset ultrafast -pix_fmt yuv420p -g 24 -threads 1 " +
            vt::shellQuote(quick.string()));
    const uint64_t clipBytes = fsys::file_size(large);
    fsys::remove_all(_dir / "data");
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);
    const std::string name = "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4";
    const std::string quickName = "/TeslaCam/RecentClips/2024-05-01_10-00-00-back.mp4";
    // Not a clip: the live clip is the only one checked, and the only decode.
    const fsys::path small = _dir / "small.bin";
    clip_fixtures::writeFile(small, std::vector<uint8_t>(2 * kClusterBytes, 0x5A));
    struct Case {
        const char* name;
        bool finish;
        bool framingRuns;  // the short clip decodes while the long one's framing is read
    };
    const Case cases[] = {
        {"cancel-finish", true, false},
        {"cancel-listing", false, false},
        {"cancel-finish-framing", true, true},
        {"cancel-listing-framing", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FatImage img(_dir / "cancel.img");
        img.copy(large, name);
        if (k.framingRuns) img.copy(quick, quickName);
        if (k.finish) {
            img.remove(name);
            if (k.framingRuns) img.remove(quickName);
        } else if (k.framingRuns) {
            // Two real clips on each chain: every one of the four is checked and decoded.
            img.copy(large, "/Other/large-copy.mp4");
            img.crossLink(name, "/Other/large-copy.mp4");
            img.copy(quick, "/Other/quick-copy.mp4");
            img.crossLink(quickName, "/Other/quick-copy.mp4");
        } else {
            img.copy(small, "/Other/small.bin");
            img.crossLink(name, "/Other/small.bin");
        }
        const std::string project = k.name;
        // The finish cases cancel the finish's own proofs: none is made while the listing reads.
        if (k.finish) {
            scan::setListingProofSettings({.enabled = false});
            scan::runDiscovery(img.path().string(), project, false);
            scan::setListingProofSettings({});
        }

        // The test holds the whole decode budget, so the scan's first decode waits for it: the
        // cancel then comes while that decode and the other clip's check are still running,
        // however fast or loaded the machine is.
        auto& decodes = media::DecodeBudget::instance();
        std::optional<media::DecodeBudget::Lease> hold;
        hold.emplace(decodes, media::DecodeBudget::kPixels);
        std::atomic<bool> done{false};
        std::string error;
        std::thread worker([&] {
            try {
                if (k.finish)
                    scan::runFinish(std::nullopt, project, false, nullptr);
                else
                    scan::runDiscovery(img.path().string(), project, false);
            } catch (const std::exception& e) {
                error = e.what();
            }
            done = true;
        });
        while (!done && decodes.waiting() == 0) std::this_thread::yield();
        const uint64_t before = bytesReadByProcess();
        const bool cancelled = scan::ScanService::instance().cancel(project);
        hold.reset();
        worker.join();
        const uint64_t readAfter = bytesReadByProcess() - before;
        ASSERT_TRUE(cancelled) << "the scan ended before its decode could be cancelled";
        EXPECT_EQ(error, "scan cancelled");
        // A frame or two, or what a framing check's buffer read ahead (1 MiB): not the clip's rest.
        EXPECT_LT(readAfter, clipBytes / 8) << "the check read on after the cancel";
        std::printf("%s: %llu bytes read after the cancel, of a clip of %llu\n", project.c_str(),
                    static_cast<unsigned long long>(readAfter), static_cast<unsigned long long>(clipBytes));
        if (!k.finish) continue;
        size_t marked = 0;
        for (const auto& c : store::ProjectStore::open(project).loadClips()) {
            if (c.facts.origin != store::Origin::deleted) continue;
            EXPECT_TRUE(hasTag(c, "frame_check_unfinished")) << c.filename;
            EXPECT_TRUE(hasReason(c, "Frames not all decoded: the check was stopped")) << c.filename;
            marked += hasTag(c, "frame_check_unfinished");
        }
        EXPECT_EQ(marked, k.framingRuns ? 2u : 1u);
    }
}

// A deleted clip whose sound track's tables are broken and whose video is whole: FFmpeg's mov
// demuxer refuses the whole file, and the proof of the clips at risk, which runs on none, proves it
// by its frames.
TEST_F(DamagedDrive, ADeletedClipWithABrokenSoundTrackIsProvenByItsFrames) {
    const fsys::path withSound = _dir / "with-sound.mp4";
    if (!fsys::exists(withSound))
        vt::runCommand(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=20 -f lavfi -i "
            "sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 20 "
            "-threads 1 -c:a aac -shortest " +
            vt::shellQuote(withSound.string()));
    std::vector<uint8_t> bytes = clip_fixtures::readFile(withSound);
    quintrel::testing::frame_damage::setSoundTrackCount(bytes, "stsd", 0);
    const fsys::path broken = _dir / "broken-sound.mp4";
    clip_fixtures::writeFile(broken, bytes);
    FatImage img(_dir / "sound.img");
    const std::string name = "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4";
    img.copy(broken, name);
    img.remove(name);
    fsys::remove_all(_dir / "data");
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);
    scan::runDiscovery(img.path().string(), "broken-sound", false);
    const auto clips = scan::runFinish(std::nullopt, "broken-sound", false, nullptr);
    auto src = source::FileBlockSource::open(img.path().string());
    const std::string sha = vt::sha256OfBytes(bytes.data(), bytes.size());
    const store::ClipRecord* found = nullptr;
    for (const auto& c : clips)
        if (c.facts.origin == store::Origin::deleted && scan_fixture::sha256Extents(*src, c.extents) == sha)
            found = &c;
    ASSERT_NE(found, nullptr) << "the clip was not found with its bytes";
    ASSERT_TRUE(found->confidence);
    std::string reasons;
    for (const auto& r : found->confidence->reasons) reasons += r + "\n";
    EXPECT_EQ(found->facts.assessment, store::Assessment::intact) << reasons;
    EXPECT_TRUE(hasReason(*found,
                          "Framing of all 40 frames read; 1 of them was checked for other data: 1 "
                          "decoded without error"))
        << reasons;
}

// Where no walk of the slices follows the coding (H.265 4:4:4, H.264 CAVLC), the decoder alone reads
// through a cluster of other data inside a slice more often than not. A deleted clip of such a coding
// is not called intact on its decode: its frames decoded, and its content is not proven; no damaged
// copy is called intact either.
TEST_F(DamagedDrive, AClipWhoseCodingNoWalkFollowsIsNotCalledIntactOnADecodeAlone) {
    namespace fd = quintrel::testing::frame_damage;
    struct Coding {
        const char* name;
        bool hevc;
        const char* encoder;
    };
    const Coding codings[] = {
        {"hevc 4:4:4", true,
         "-c:v libx265 -preset ultrafast -pix_fmt yuv444p -tag:v hvc1 "
         "-x265-params log-level=none:keyint=10:pools=1:frame-threads=1"},
        {"h264 cavlc", false, "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 10 -x264-params cabac=0"},
    };
    const std::string name = "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4";
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);
    int project = 0;
    for (const Coding& coding : codings) {
        SCOPED_TRACE(coding.name);
        const fsys::path clipFile = clip_fixtures::cacheDir("damaged-drive") /
                                    (std::string("unwalked-") + (coding.hevc ? "hevc" : "avc") + ".mp4");
        if (!fsys::exists(clipFile))
            vt::runCommand(
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=20,noise=alls=30:allf=t "
                "-t 1 " +
                std::string(coding.encoder) + " " + vt::shellQuote(clipFile.string()));
        const std::vector<uint8_t> whole = clip_fixtures::readFile(clipFile);
        const mp4::VideoIndex index = fd::videoIndexOf(whole);
        // The whole clip, then a cluster of random bytes inside a slice of a few frames.
        std::vector<std::optional<size_t>> damageAt{std::nullopt};
        for (uint32_t f = 2; f < index.samples.size() && damageAt.size() < 4; f += 3)
            fd::forEachSlicePayload(whole, index.samples[f], coding.hevc, [&](size_t begin, size_t end) {
                const size_t at = (begin + kClusterBytes - 1) / kClusterBytes * kClusterBytes;
                if (damageAt.size() < 4 && at + kClusterBytes <= end &&
                    (damageAt.size() == 1 || damageAt.back() < at))
                    damageAt.push_back(at);
            });
        ASSERT_GT(damageAt.size(), 1u) << "no cluster lies wholly inside a slice";
        for (const auto& at : damageAt) {
            SCOPED_TRACE(at ? "a cluster of random bytes at " + std::to_string(*at) : std::string("whole"));
            FatImage img(_dir / "drive.img");
            img.copy(clipFile, name);
            const auto runs = img.runs(name);
            img.remove(name);
            std::vector<uint8_t> expected = whole;
            if (at) {
                fd::randomize(expected, *at, *at + kClusterBytes, unsigned(*at));
                img.patch(imageOffsetOf(img.path(), runs, *at),
                          std::vector<uint8_t>(expected.begin() + long(*at),
                                               expected.begin() + long(*at + kClusterBytes)));
            }
            const std::string id = "unwalked-" + std::to_string(project++);
            scan::runDiscovery(img.path().string(), id, false);
            const auto clips = scan::runFinish(std::nullopt, id, false, nullptr);
            auto src = source::FileBlockSource::open(img.path().string());
            const std::string sha = vt::sha256OfBytes(expected.data(), expected.size());
            const store::ClipRecord* found = nullptr;
            for (const auto& r : clips)
                if (scan_fixture::sha256Extents(*src, r.extents) == sha) found = &r;
            ASSERT_NE(found, nullptr) << "the clip was not found with its bytes";
            ASSERT_TRUE(found->confidence);
            std::string reasons;
            for (const auto& r : found->confidence->reasons) reasons += r + "\n";
            EXPECT_NE(found->facts.assessment, store::Assessment::intact) << reasons;
            if (!at) {
                // Not damaged either: copied as found, its reasons say the frames decoded.
                EXPECT_EQ(found->facts.assessment, store::Assessment::pending) << reasons;
                EXPECT_EQ(found->disposition, store::Disposition::recoverable);
                EXPECT_NE(reasons.find(" without error; content not proven: the "), std::string::npos)
                    << reasons;
                EXPECT_NE(reasons.find("no walk of their slices proves their content"), std::string::npos)
                    << reasons;
            }
        }
    }
}

namespace {

// Every thread of this process on one processor, with a loop that keeps it busy, while it lives:
// the pool's jobs then interleave as on a small loaded machine.
class SqueezedOntoOneBusyProcessor {
  public:
    SqueezedOntoOneBusyProcessor() {
        CPU_ZERO(&_before);
        sched_getaffinity(0, sizeof _before, &_before);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &_before)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinAll(one);
        _busy = std::thread([this] {
            while (!_stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    ~SqueezedOntoOneBusyProcessor() {
        _stop = true;
        _busy.join();
        pinAll(_before);
    }

  private:
    static void pinAll(const cpu_set_t& set) {
        for (const auto& task : fsys::directory_iterator("/proc/self/task"))
            sched_setaffinity(pid_t(std::stoi(task.path().filename().string())), sizeof set, &set);
    }
    cpu_set_t _before;
    std::atomic<bool> _stop{false};
    std::thread _busy;
};

// What a scan and its finish store of every clip, by its place.
std::map<uint64_t, std::string> storedResult(const std::string& image, const std::string& project) {
    scan::runDiscovery(image, project, false);
    std::map<uint64_t, std::string> out;
    for (const auto& c : scan::runFinish(std::nullopt, project, false, nullptr)) {
        std::string line =
            c.filename + " " + std::to_string(c.size) + " " + store::assessmentText(c.facts.assessment);
        for (const auto& e : c.facts.evidence) line += " " + e;
        if (c.confidence) line += " score " + std::to_string(c.confidence->score);
        if (c.disposition) line += std::string(" ") + store::dispositionText(*c.disposition);
        for (const auto& e : c.extents)
            line += " @" + std::to_string(e.sourceOffset) + "+" + std::to_string(e.length);
        if (c.confidence)
            for (const auto& r : c.confidence->reasons) line += " | " + r;
        out[c.diskOffset] = line;
    }
    const scan::TrustVerdict trust = scan::storedTrust(project);
    out[UINT64_MAX] = std::to_string(int(trust.state)) + " " + trust.detail;
    return out;
}

}  // namespace

// What a scan finds is decided by what it reads, never by the clock or by which job ran first: the
// same drive gives the same stored result quiet and squeezed onto one busy processor.
TEST_F(DamagedDrive, TheSameDriveGivesTheSameResultQuietAndSqueezedOntoOneBusyProcessor) {
    ::setenv("QUINTREL_CORE_DATA_DIR", (_dir / "data").c_str(), 1);
    std::vector<std::string> images = {vt::teslaCamImage("fat32").imagePath,
                                       vt::teslaCamImage("exfat").imagePath};
    const std::string committed = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/images/";
    for (const std::string stem : {"exfat_quick_formatted", "exfat_quick_formatted_three_runs"}) {
        const fsys::path image = _dir / (stem + ".img");
        vt::runCommand("xz -dc " + vt::shellQuote(committed + stem + ".img.xz") + " > " +
                       vt::shellQuote(image.string()));
        images.push_back(image.string());
    }
    {
        // A FAT32 drive quick-formatted after a clip was written around another.
        FatImage img(_dir / "formatted.img");
        img.gapBefore(clip("around.mp4", 2.0), "/TeslaCam/RecentClips/2024-05-01_10-01-00-back.mp4",
                      _dir / "gap.bin");
        img.copy(clip("written-around.mp4", 3.0), "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
        img.copy(clip("after.mp4", 1.5), "/TeslaCam/RecentClips/2024-05-01_10-02-00-left_repeater.mp4");
        vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");
        images.push_back(img.path().string());
    }
    int n = 0;
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        const auto quiet = storedResult(image, "quiet-" + std::to_string(n));
        ASSERT_GT(quiet.size(), 1u);
        std::map<uint64_t, std::string> squeezed;
        {
            SqueezedOntoOneBusyProcessor squeeze;
            squeezed = storedResult(image, "squeezed-" + std::to_string(n));
        }
        EXPECT_EQ(quiet, squeezed);
        ++n;
    }
}
