// Clips the car wrote in pieces whose directory entry no longer tells where they lie: the entry was
// reused by a later file, or the drive was quick-formatted. Images are made by mkfs.vfat and mtools
// and hold real clips made by ffmpeg; the clips must come back byte for byte, joined where their own
// movie index proves it, and what cannot be proven must be offered as what it is.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "clip_fixtures.h"
#include "discovery_checks.h"
#include "fat_image.h"
#include "scan/run_joiner.h"
#include "scan_fixture.h"
#include "source/file_block_source.h"
#include "teslacam_fixtures.h"

using namespace quintrel;
namespace fsys = std::filesystem;
namespace vt = velmora::testing;
using namespace discovery_checks;

namespace {

using Codec = clip_fixtures::Codec;

constexpr uint64_t kSmallCluster = 4096;

const store::ClipRecord* atOffset(const scan::DiscoveryOutcome& o, uint64_t offset) {
    for (const auto& c : o.clips)
        if (c.diskOffset == offset) return &c;
    return nullptr;
}

bool reassembled(const store::ClipRecord& c) { return hasTag(c, "fat_chain_reassembly"); }

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i + seed) * 2654435761u >> 13);
    return out;
}

// Counts the requests made of a source.
class CountedReads final : public source::BlockSource {
  public:
    explicit CountedReads(std::shared_ptr<const source::BlockSource> base) : _base(std::move(base)) {}
    uint64_t size() const override { return _base->size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        requests.fetch_add(1, std::memory_order_relaxed);
        return _base->readAt(offset, buffer, length);
    }
    std::string describe() const override { return _base->describe(); }
    mutable std::atomic<uint64_t> requests{0};

  private:
    std::shared_ptr<const source::BlockSource> _base;
};

class SplitClips : public ::testing::Test {
  protected:
    void SetUp() override {
        _dir = clip_fixtures::cacheDir("split-clips") /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fsys::create_directories(_dir);
    }
    fsys::path clip(const std::string& name, Codec codec, double seconds, const std::string& pattern) {
        return clip_fixtures::makeClip("split-clips", name, codec, seconds, pattern);
    }
    // Frames of noise larger than a 32 KiB cluster: a join lands inside one, where its unit headers
    // say nothing.
    fsys::path bigFramesClip(const std::string& name) {
        const auto path = clip_fixtures::cacheDir("split-clips") / name;
        if (fsys::exists(path)) return path;
        const auto part = clip_fixtures::cacheDir("split-clips") / (name + ".part.mp4");
        clip_fixtures::run(
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
            "'testsrc2=size=640x480:rate=10,noise=alls=40:allf=t' -t 2 -c:v libx264 "
            "-pix_fmt yuv420p -g 10 '" +
            part.string() + "'");
        fsys::rename(part, path);
        return path;
    }
    fsys::path file(const std::string& name, const std::vector<uint8_t>& bytes) {
        clip_fixtures::writeFile(_dir / name, bytes);
        return _dir / name;
    }
    uint64_t offsetOf(const vt::FatImage& img, uint32_t cluster) const {
        auto src = source::FileBlockSource::open(img.path().string());
        auto volume = fs::openVolume(src);
        const auto& g = volume.fileSystem->geometry();
        return g.dataOffset + (uint64_t(cluster) - 2) * g.clusterSize;
    }
    fsys::path _dir;
};

// A FAT32 drive with 4 KiB clusters on which "around" was written in two pieces: six free clusters
// before a clip that stays, then, past five clusters of another file, the rest with its index.
// Both "around" and the other file were then deleted. Answers the runs of "around".
struct TwoPieces {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
};

TwoPieces writeInTwoPieces(vt::FatImage& img, const fsys::path& around, const fsys::path& between,
                           const fsys::path& dir) {
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/Other"});
    clip_fixtures::writeFile(dir / "gap.bin", std::vector<uint8_t>(6 * kSmallCluster, 0x5A));
    clip_fixtures::writeFile(dir / "junk.bin", noise(5 * kSmallCluster, 7));
    img.copy(dir / "gap.bin", "/Other/gap.bin");
    const uint32_t gapStart = img.runs("/Other/gap.bin").at(0).first;
    img.copy(between, "/TeslaCam/RecentClips/2024-05-01_10-01-00-back.mp4");
    img.copy(dir / "junk.bin", "/Other/junk.bin");
    img.remove("/Other/gap.bin");
    img.allocateNextAt(gapStart);
    img.copy(around, "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    TwoPieces p;
    p.runs = img.runs("/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    img.remove("/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    img.remove("/Other/junk.bin");
    return p;
}

// The deleted clip's entry is taken by the next file the car writes, far from its clusters.
void reuseTheEntry(vt::FatImage& img, const fsys::path& later, uint32_t farCluster) {
    img.allocateNextAt(farCluster);
    img.copy(later, "/TeslaCam/RecentClips/2024-05-01_10-02-00-front.mp4");
}

TEST_F(SplitClips, ADeletedClipInTwoPiecesWhoseEntryWasReusedIsJoinedFromItsIndex) {
    for (Codec codec : {Codec::h264, Codec::hevc}) {
        const std::string tag = codec == Codec::h264 ? "h264" : "hevc";
        SCOPED_TRACE(tag);
        vt::FatImage img(_dir / (tag + ".img"), {.bytes = 320u << 20, .fatBits = 32, .sectorsPerCluster = 8});
        const auto around = clip("around-" + tag + ".mp4", codec, 4.0, "testsrc2");
        const auto pieces =
            writeInTwoPieces(img, around, clip("between-" + tag + ".mp4", codec, 2.0, "mandelbrot"), _dir);
        ASSERT_EQ(pieces.runs.size(), 2u);
        ASSERT_GT(pieces.runs[1].first, pieces.runs[0].second + 1) << "other data between the pieces";
        reuseTheEntry(img, clip("later-" + tag + ".mp4", codec, 2.0, "smptebars"),
                      pieces.runs[1].second + 400);

        auto outcome = discover(img.path());
        const auto* whole = withSha(outcome, img.path(), vt::sha256OfFile(around.string()));
        ASSERT_NE(whole, nullptr) << "not recovered byte for byte";
        EXPECT_EQ(whole->facts.nameSource, "carved") << "its entry was reused";
        EXPECT_EQ(whole->facts.origin, store::Origin::deleted);
        EXPECT_EQ(whole->facts.assessment, store::Assessment::intact);
        EXPECT_EQ(whole->facts.codec, tag);
        ASSERT_EQ(whole->extents.size(), 2u);
        EXPECT_EQ(whole->extents[0].sourceOffset, offsetOf(img, pieces.runs[0].first));
        EXPECT_EQ(whole->extents[1].sourceOffset % kSmallCluster,
                  whole->extents[0].sourceOffset % kSmallCluster);
        EXPECT_TRUE(reassembled(*whole));
        EXPECT_TRUE(hasReason(*whole, "Reassembled from 2 runs"));
        // Its head is not offered a second time as an interrupted recording.
        for (const auto& c : outcome.clips)
            EXPECT_FALSE(&c != whole && c.diskOffset == whole->diskOffset) << c.filename;
    }
}

// The second piece was overwritten; a movie index lies in free clusters just where the head's index
// would stand: another clip's, or a copy of the head's own whose frames after the first piece are
// gone. Neither fits the head: nothing is joined, and the head stays what it is.
TEST_F(SplitClips, AnIndexThatFitsNoCarvedHeadJoinsNothing) {
    const auto around = clip("decoy-around.mp4", Codec::h264, 4.0, "testsrc2");
    const auto mine = clip_fixtures::readFile(around);
    const auto other = clip_fixtures::readFile(clip("decoy-other.mp4", Codec::h264, 4.0, "rgbtestsrc"));
    for (const bool ownIndex : {false, true}) {
        SCOPED_TRACE(ownIndex ? "a copy of its own index" : "another clip's index");
        vt::FatImage img(_dir / (ownIndex ? "own.img" : "other.img"),
                         {.bytes = 320u << 20, .fatBits = 32, .sectorsPerCluster = 8});
        const auto pieces =
            writeInTwoPieces(img, around, clip("decoy-between.mp4", Codec::h264, 2.0, "mandelbrot"), _dir);
        ASSERT_EQ(pieces.runs.size(), 2u);
        const uint32_t second = pieces.runs[1].first, secondClusters = pieces.runs[1].second - second + 1;
        // A later file over the whole second piece, itself deleted since.
        img.allocateNextAt(second);
        img.copy(file("fresh.bin", noise(secondClusters * kSmallCluster, 11)), "/Other/fresh.bin");
        ASSERT_EQ(img.runs("/Other/fresh.bin").at(0).first, second);
        img.remove("/Other/fresh.bin");
        // The decoy, at the place within a cluster where the head's index begins.
        const auto& index = ownIndex ? mine : other;
        std::vector<uint8_t> decoy = noise(indexOffset(mine) % kSmallCluster, 3);
        decoy.insert(decoy.end(), index.begin() + static_cast<std::ptrdiff_t>(indexOffset(index)),
                     index.end());
        img.allocateNextAt(pieces.runs[1].second + 40);
        img.copy(file("decoy.bin", decoy), "/Other/decoy.bin");
        img.remove("/Other/decoy.bin");
        reuseTheEntry(img, clip("decoy-later.mp4", Codec::h264, 2.0, "smptebars"),
                      pieces.runs[1].second + 400);

        auto outcome = discover(img.path());
        for (const auto& c : outcome.clips) {
            EXPECT_FALSE(reassembled(c)) << c.filename;
            EXPECT_FALSE(hasReason(c, "Reassembled")) << c.filename;
        }
        const auto* head = atOffset(outcome, offsetOf(img, pieces.runs[0].first));
        ASSERT_NE(head, nullptr) << "the head is still offered as what it is";
        EXPECT_NE(head->facts.assessment, store::Assessment::intact);
        EXPECT_EQ(head->extents.size(), 1u);
    }
}

// A saved clip in two pieces, its first piece cut where a small file of its event lay; then a run of
// another clip's frames that ends in a copy of the clip's index just where the index would stand were
// the clip in one piece; then its true second piece. A whole copy lies in RecentClips. The drive is
// quick-formatted: only the old folders' clusters name the clips, and the small file is no longer
// known as other data. The saved clip is joined where its index proves it, not at the decoy.
TEST_F(SplitClips, AfterAQuickFormatAClipIsJoinedAtTheProvenPlaceNotAtADecoy) {
    vt::FatImage img(_dir / "saved.img", {.bytes = 320u << 20, .fatBits = 32, .sectorsPerCluster = 8});
    const std::string event = "/TeslaCam/SavedClips/2024-05-01_10-05-00";
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/TeslaCam/SavedClips", event, "/Other"});
    const auto saved = clip("saved.mp4", Codec::h264, 4.0, "testsrc2");
    const auto bytes = clip_fixtures::readFile(saved);
    const std::string name = "2024-05-01_10-00-00-front.mp4";
    img.copy(saved, "/TeslaCam/RecentClips/" + name);
    const uint64_t firstPiece = 6, indexAt = indexOffset(bytes);
    ASSERT_GT(indexAt, (firstPiece + 2) * kSmallCluster);
    img.copy(file("gap.bin", std::vector<uint8_t>(firstPiece * kSmallCluster, 0x5A)), "/Other/gap.bin");
    const uint32_t gapStart = img.runs("/Other/gap.bin").at(0).first;
    img.copy(file("thumb.png", noise(kSmallCluster / 2, 5)), event + "/thumb.png");
    // From the cluster after the thumbnail up to the index's place: another clip's media, then the copy.
    const auto other = clip_fixtures::readFile(clip("saved-other.mp4", Codec::h264, 8.0, "mandelbrot"));
    const uint64_t decoyMedia = indexAt - (firstPiece + 1) * kSmallCluster;
    ASSERT_GT(other.size(), decoyMedia + 4096);
    std::vector<uint8_t> decoy(other.begin() + 4096,
                               other.begin() + 4096 + static_cast<std::ptrdiff_t>(decoyMedia));
    decoy.insert(decoy.end(), bytes.begin() + static_cast<std::ptrdiff_t>(indexAt), bytes.end());
    img.copy(file("decoy.bin", decoy), "/Other/decoy.bin");
    img.remove("/Other/gap.bin");
    img.allocateNextAt(gapStart);
    img.copy(saved, event + "/" + name);
    const auto runs = img.runs(event + "/" + name);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_EQ(runs[0].second - runs[0].first + 1, firstPiece);
    vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");

    auto outcome = discover(img.path());
    const auto* c = atOffset(outcome, offsetOf(img, runs[0].first));
    ASSERT_NE(c, nullptr);
    auto src = source::FileBlockSource::open(img.path().string());
    EXPECT_EQ(scan_fixture::sha256Extents(*src, c->extents), vt::sha256OfFile(saved.string()))
        << (c->confidence && !c->confidence->reasons.empty() ? c->confidence->reasons.back() : "");
    EXPECT_EQ(c->filename, name);
    EXPECT_EQ(c->facts.assessment, store::Assessment::intact);
    ASSERT_EQ(c->extents.size(), 2u);
    EXPECT_EQ(c->extents[1].sourceOffset, offsetOf(img, runs[1].first));
    EXPECT_TRUE(reassembled(*c));
}

// On a drive with 32 KiB clusters a deleted clip went on one cluster after its first piece ended: a
// small live file's cluster lay between. After a quick format nothing says where that file was, and
// the join lies inside a frame larger than a cluster.
TEST_F(SplitClips, AfterAQuickFormatAClipThatGoesOnOneClusterLaterIsJoined) {
    constexpr uint64_t cs = 32768;
    vt::FatImage img(_dir / "large.img", {.bytes = 2200ull << 20, .fatBits = 32, .sectorsPerCluster = 64});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/Other"});
    const auto deleted = bigFramesClip("big-frames.mp4");
    ASSERT_GT(fsys::file_size(deleted), 12 * cs);
    img.copy(file("gap.bin", std::vector<uint8_t>(6 * cs, 0x5A)), "/Other/gap.bin");
    const uint32_t gapStart = img.runs("/Other/gap.bin").at(0).first;
    img.copy(file("event.json", std::vector<uint8_t>(300, '{')), "/Other/event.json");
    img.remove("/Other/gap.bin");
    img.allocateNextAt(gapStart);
    const std::string name = "2024-05-01_10-00-00-back.mp4";
    img.copy(deleted, "/TeslaCam/RecentClips/" + name);
    const auto runs = img.runs("/TeslaCam/RecentClips/" + name);
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_EQ(runs[1].first, runs[0].second + 2);
    img.remove("/TeslaCam/RecentClips/" + name);
    vt::runCommand("mkfs.vfat -F 32 -s 64 " + vt::shellQuote(img.path().string()) + " > /dev/null");

    // A drive answers each request in a fraction of a millisecond however small: the free clusters
    // and the search for the clip's rest are read in large requests, not a cluster at a time.
    auto drive = std::make_shared<CountedReads>(source::FileBlockSource::open(img.path().string()));
    auto volume = fs::openVolume(drive);
    const auto outcome = scan::DiscoveryEngine(*volume.fileSystem, nullptr).run();
    const uint64_t clusters = volume.fileSystem->geometry().clusterCount;
    EXPECT_LT(drive->requests.load(), clusters / 4) << "of " << clusters << " clusters";
    const auto* whole = withSha(outcome, img.path(), vt::sha256OfFile(deleted.string()));
    ASSERT_NE(whole, nullptr) << "not joined";
    EXPECT_EQ(whole->filename, name);
    EXPECT_EQ(whole->facts.assessment, store::Assessment::intact);
    ASSERT_EQ(whole->extents.size(), 2u);
    EXPECT_EQ(whole->extents[0].length, 6 * cs);
    EXPECT_TRUE(reassembled(*whole));
}

// Two deleted clips each went on past a small file after their sixth cluster; then the drive was
// quick-formatted. The searches for their runs share one budget: where it runs out, the clip it did
// not reach says so, and is not called interrupted nor its rest overwritten.
TEST_F(SplitClips, AClipTheJoinBudgetDidNotReachSaysSo) {
    vt::FatImage img(_dir / "two.img", {.bytes = 320u << 20, .fatBits = 32, .sectorsPerCluster = 8});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/Other"});
    const fsys::path clips[2] = {clip("budget-front.mp4", Codec::h264, 4.0, "testsrc2"),
                                 clip("budget-back.mp4", Codec::h264, 4.0, "mandelbrot")};
    const std::string names[2] = {"2024-05-01_10-00-00-front.mp4", "2024-05-01_10-00-00-back.mp4"};
    for (int k = 0; k < 2; ++k) {
        ASSERT_GT(indexOffset(clip_fixtures::readFile(clips[k])), 8 * kSmallCluster);
        const std::string gap = "/Other/gap" + std::to_string(k) + ".bin";
        img.copy(file("gap.bin", std::vector<uint8_t>(6 * kSmallCluster, 0x5A)), gap);
        const uint32_t gapStart = img.runs(gap).at(0).first;
        img.copy(file("event.json", std::vector<uint8_t>(300, '{')),
                 "/Other/event" + std::to_string(k) + ".json");
        img.remove(gap);
        img.allocateNextAt(gapStart);
        img.copy(clips[k], "/TeslaCam/RecentClips/" + names[k]);
        ASSERT_EQ(img.runs("/TeslaCam/RecentClips/" + names[k]).size(), 2u);
    }
    for (const auto& name : names) img.remove("/TeslaCam/RecentClips/" + name);
    vt::runCommand("mkfs.vfat -F 32 -s 8 " + vt::shellQuote(img.path().string()) + " > /dev/null");

    auto run = [&](std::optional<uint64_t> joinReadBytes) {
        auto src = source::FileBlockSource::open(img.path().string());
        auto volume = fs::openVolume(src);
        return scan::DiscoveryEngine(*volume.fileSystem, nullptr, {.joinReadBytes = joinReadBytes}).run();
    };
    const std::string notReached =
        "The rest of the clip was not found: the scan's budget for searching free clusters ran out before it";
    // The default budget reaches both; one byte only the first searched.
    for (const auto& [budget, joinedWanted] :
         std::vector<std::pair<std::optional<uint64_t>, int>>{{std::nullopt, 2}, {1, 1}}) {
        SCOPED_TRACE(budget ? "a budget of one byte" : "the default budget");
        const auto outcome = run(budget);
        int joined = 0, unreached = 0;
        for (int k = 0; k < 2; ++k) {
            const auto* whole = withSha(outcome, img.path(), vt::sha256OfFile(clips[k].string()));
            if (whole && reassembled(*whole) && whole->facts.assessment == store::Assessment::intact) {
                ++joined;
                continue;
            }
            for (const auto& c : outcome.clips) {
                if (c.filename != names[k]) continue;
                EXPECT_TRUE(hasReason(c, notReached)) << names[k];
                EXPECT_FALSE(hasReason(c, "No movie index: the recording was interrupted")) << names[k];
                ++unreached;
            }
        }
        EXPECT_EQ(joined, joinedWanted);
        EXPECT_EQ(unreached, 2 - joinedWanted);
    }
    // The time limit is only a safety net against a drive that stops answering: where it fires, no
    // search was made, and the clips say they were not checked.
    auto src = source::FileBlockSource::open(img.path().string());
    auto volume = fs::openVolume(src);
    const auto outOfTime =
        scan::DiscoveryEngine(*volume.fileSystem, nullptr, {.joinTimeLimit = std::chrono::seconds(0)}).run();
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        size_t seen = 0;
        for (const auto& c : outOfTime.clips) {
            if (c.filename != name) continue;
            ++seen;
            EXPECT_TRUE(
                hasReason(c, "The rest of the clip was not found: not checked: the check ran out of time"));
            EXPECT_FALSE(hasReason(c, "No movie index: the recording was interrupted"));
        }
        EXPECT_EQ(seen, 1u);
    }
}

// A deleted clip whose clusters after its sixth were taken by a later clip, itself deleted since: the
// clusters after its own hold the other clip. It is offered as what remains of it, its own clusters
// with what they hold, and says so; never with the other clip's bytes under its name.
TEST_F(SplitClips, ARemnantIsOfferedAsTheClustersThatAreItsOwn) {
    vt::FatImage img(_dir / "remnant.img", {.bytes = 320u << 20, .fatBits = 32, .sectorsPerCluster = 8});
    img.makeFolders({"/TeslaCam", "/TeslaCam/RecentClips", "/Other"});
    const auto gone = clip("remnant-gone.mp4", Codec::h264, 8.0, "testsrc2");
    const auto later = clip("remnant-later.mp4", Codec::h264, 8.0, "mandelbrot");
    const std::string name = "2024-05-01_10-00-00-left_repeater.mp4";
    img.copy(gone, "/TeslaCam/RecentClips/" + name);
    const auto runs = img.runs("/TeslaCam/RecentClips/" + name);
    ASSERT_EQ(runs.size(), 1u);
    const uint32_t own = 6, clusters = runs[0].second - runs[0].first + 1;
    ASSERT_GT(clusters, own + 10);
    img.remove("/TeslaCam/RecentClips/" + name);
    img.allocateNextAt(runs[0].first + own);
    img.copy(later, "/Other/2024-05-01_10-01-00-right_repeater.mp4");
    ASSERT_EQ(img.runs("/Other/2024-05-01_10-01-00-right_repeater.mp4").at(0).first, runs[0].first + own);
    img.remove("/Other/2024-05-01_10-01-00-right_repeater.mp4");

    auto outcome = discover(img.path());
    const auto start = offsetOf(img, runs[0].first);
    const auto* c = atOffset(outcome, start);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->filename, name);
    ASSERT_EQ(c->extents.size(), 1u);
    // Up to the cluster of its last video unit that begins in its own data.
    EXPECT_LE(c->size, own * kSmallCluster) << "the other clip's bytes are no part of it";
    EXPECT_GE(c->size, (own - 2) * kSmallCluster);
    EXPECT_EQ(c->size % kSmallCluster, 0u);
    // What is offered is the clip's own bytes.
    const auto original = clip_fixtures::readFile(gone);
    auto src = source::FileBlockSource::open(img.path().string());
    std::vector<uint8_t> offered(c->size);
    ASSERT_EQ(src->readAt(start, offered.data(), offered.size()), offered.size());
    EXPECT_TRUE(std::equal(offered.begin(), offered.end(), original.begin()));
    EXPECT_EQ(c->facts.assessment, store::Assessment::mediaIncomplete);
    EXPECT_TRUE(
        hasReason(*c, "Only " + std::to_string(own) + " of " + std::to_string(clusters) + " clusters"));
    ASSERT_TRUE(c->confidence);
    EXPECT_LE(c->confidence->score, 30);
    // The later clip is found whole where it lies.
    EXPECT_NE(withSha(outcome, img.path(), vt::sha256OfFile(later.string())), nullptr);
}

// A clip in one piece with its index in place and one cluster inside its frames overwritten: most of
// its frames stand where the index puts them, so no join is looked for across the free clusters.
TEST_F(SplitClips, AClipDamagedInPlaceIsNotSearchedForRuns) {
    const auto bytes = clip_fixtures::readFile(clip("in-place.mp4", Codec::h264, 4.0, "testsrc2"));
    const uint64_t cs = kSmallCluster, start = 4 * cs;
    std::vector<uint8_t> disk = noise(start + bytes.size() + (64u << 20), 9);
    std::copy(bytes.begin(), bytes.end(), disk.begin() + static_cast<std::ptrdiff_t>(start));
    const auto hole = noise(cs, 21);
    std::copy(hole.begin(), hole.end(), disk.begin() + static_cast<std::ptrdiff_t>(start + 3 * cs));
    mp4::MemoryByteSource source(disk);
    scan::RunJoinOptions o;
    o.clusterSize = cs;
    o.knownLength = bytes.size();
    o.searchEnd = disk.size();
    scan::JoinBudget budget;
    auto r = scan::joinRuns(source, start, o, budget);
    EXPECT_FALSE(r.proven);
    EXPECT_EQ(r.problem, "its movie index lies in place but does not describe its frames");
    EXPECT_LT(r.bytesRead, 4 * bytes.size());
}

}  // namespace
