/*
 * Runs discovery once over a FAT32 image and compares the clips, events and progress it reports
 * with the fixture's truth list. The tests share that one scan: the first to ask for it pays for
 * it, and the rest look up records in the stored outcome by name or by disk offset. Found clips
 * are mostly proven by hashing the extents they claim on the source, so a right name over wrong
 * bytes still fails. The last test scans again and compares the two results.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "fs/volume_detector.h"
#include "scan/clip_name.h"
#include "scan/discovery_engine.h"
#include "scan_fixture.h"
#include "source/file_block_source.h"

using namespace quintrel;
using scan_fixture::fat32;

namespace {

// Keeps the source open beside the outcome, because clips carry only extents and the tests read
// their bytes back through it.
struct Scanned {
    std::shared_ptr<source::FileBlockSource> source;
    scan::DiscoveryOutcome outcome;
    scan::ProgressSnapshot progress;
};

// The function-local static is filled by the lambda on the first call, so one scan serves the
// whole process, whichever test runs first. Records are handed out as pointers into it, which stay
// valid because nothing changes the outcome afterwards.
const Scanned& scanned() {
    static Scanned s = [] {
        Scanned r;
        r.source = source::FileBlockSource::open(fat32().image.string());
        auto volume = fs::openVolume(r.source);
        scan::ScanJob job("discovery-test", scan::JobKind::discovery);
        r.outcome = scan::DiscoveryEngine(*volume.fileSystem, &job).run();
        // The job is local to the lambda, so its final progress must be copied out here, after
        // run() has ended.
        r.progress = job.progress();
        return r;
    }();
    return s;
}

// Gives the first match in outcome order, or null when no clip has that name.
const store::ClipRecord* byName(const std::string& name) {
    for (const auto& c : scanned().outcome.clips)
        if (c.filename == name) return &c;
    return nullptr;
}

// Needs the exact first byte; an offset inside a clip finds nothing. It serves clips that have no
// known name, or that might be listed under another one.
const store::ClipRecord* byOffset(uint64_t offset) {
    for (const auto& c : scanned().outcome.clips)
        if (c.diskOffset == offset) return &c;
    return nullptr;
}

// Each truth extent is an offset and length pair, so [0][0] is the offset of the first run.
uint64_t firstOffset(const nlohmann::json& truthClip) { return truthClip["extents"][0][0].get<uint64_t>(); }

TEST(Discovery, EveryLiveClipIsFoundWithItsBytesCameraAndTime) {
    auto live = scan_fixture::clipsWithStatus("live");
    // Without a minimum, an empty truth list would skip the loop and pass.
    ASSERT_GE(live.size(), 12u);
    for (const auto& t : live) {
        std::string name = t["name"];
        SCOPED_TRACE(name);
        const auto* c = byName(name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(scan_fixture::sha256Extents(*scanned().source, c->extents), t["sha256"].get<std::string>());
        EXPECT_EQ(c->size, t["size"].get<uint64_t>());
        EXPECT_EQ(c->camera, scan_fixture::cameraOf(t));
        EXPECT_EQ(c->folder, t["folder"].get<std::string>());
        EXPECT_EQ(c->facts.origin, store::Origin::live);
        EXPECT_EQ(c->facts.nameSource, "directory_entry");
        EXPECT_EQ(c->facts.timeBasis, "local_wall");
        auto parsed = scan::parseClipName(name);
        ASSERT_TRUE(parsed);
        // The expected time comes from the same name parser, so this checks that the engine
        // carries the parsed time through, not that the parser is right.
        EXPECT_EQ(c->facts.factTime, parsed->wallSeconds);
        EXPECT_EQ(c->facts.timestampText, parsed->timestampText);
        EXPECT_EQ(c->facts.codec, t["codec"].get<std::string>() == "hevc" ? "hevc" : "h264");
        bool cut = t["status"] == "live_no_moov";
        EXPECT_EQ(c->facts.assessment, cut ? store::Assessment::mediaIncomplete : store::Assessment::intact);
        if (!cut) {
            EXPECT_EQ(c->videoWidth, 160);
            EXPECT_EQ(c->videoHeight, 120);
            ASSERT_TRUE(c->durationMs);
            // Accepts 850 to 1150 ms.
            EXPECT_NEAR(*c->durationMs, 1000, 150);
            EXPECT_GE(c->confidence->score, 85);
        }
        // With the hash above, this shows that the pieces were found and joined in the right
        // order.
        if (t["status"] == "live_fragmented") {
            EXPECT_GT(c->extents.size(), 1u);
        }
    }
}

TEST(Discovery, OldStyleNamesStillGiveCameraAndTime) {
    const auto* c = byName("2019-03-01_08-15-rear_view.mp4");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->camera, store::CameraPosition::back);
    // The old name stops at the minute, so 08-15 must come out as 08-15-00.
    EXPECT_EQ(c->facts.timestampText, "2019-03-01_08-15-00");
}

TEST(Discovery, DeletedClipsWhoseDataSurvivesAreRecoveredUnderTheirNames) {
    auto deleted = scan_fixture::clipsWithStatus("deleted");
    ASSERT_GE(deleted.size(), 5u);
    for (const auto& t : deleted) {
        std::string name = t["name"];
        SCOPED_TRACE(name);
        const auto* c = byName(name);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->diskOffset, firstOffset(t));
        EXPECT_EQ(scan_fixture::sha256Extents(*scanned().source, c->extents), t["sha256"].get<std::string>());
        EXPECT_EQ(c->facts.origin, store::Origin::deleted);
        EXPECT_EQ(c->facts.nameSource, "deleted_directory_match");
        EXPECT_EQ(c->originalFilename, name);
        EXPECT_EQ(c->camera, scan_fixture::cameraOf(t));
        EXPECT_EQ(c->facts.timeBasis, "local_wall");
        std::string status = t["status"];
        EXPECT_EQ(c->facts.assessment, status == "deleted_no_moov" ? store::Assessment::mediaIncomplete
                                                                   : store::Assessment::intact);
        if (status == "deleted_fragmented") {
            // Stricter than for live clips: the number of runs must equal the truth's.
            EXPECT_EQ(c->extents.size(), t["extents"].size());
            EXPECT_NE(std::find(c->facts.evidence.begin(), c->facts.evidence.end(), "fat_chain_reassembly"),
                      c->facts.evidence.end());
            EXPECT_EQ(c->facts.layout, "free_cluster_run");
        }
    }
    // The event name cannot be copied from the clip's own: a clip of 06-59-00 belongs to the event
    // of 07-00-00.
    const auto* sentry = byName("2024-05-03_06-59-00-front.mp4");
    ASSERT_NE(sentry, nullptr);
    EXPECT_EQ(sentry->folder, "SentryClips");
    EXPECT_EQ(sentry->eventName, "2024-05-03_07-00-00");
}

TEST(Discovery, OrphanedClipIsCarvedWithoutInventingAName) {
    auto orphans = scan_fixture::clipsWithStatus("orphaned");
    ASSERT_EQ(orphans.size(), 1u);
    const auto& t = orphans[0];
    const auto* c = byOffset(firstOffset(t));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(scan_fixture::sha256Extents(*scanned().source, c->extents), t["sha256"].get<std::string>());
    EXPECT_EQ(c->facts.nameSource, "carved");
    EXPECT_EQ(c->facts.origin, store::Origin::deleted);
    EXPECT_EQ(c->camera, store::CameraPosition::unknown);
    EXPECT_FALSE(c->originalFilename);
    EXPECT_FALSE(c->facts.timestampText);
    EXPECT_EQ(c->facts.timeBasis, "unverified");
    EXPECT_EQ(c->facts.assessment, store::Assessment::intact);
    // The content is intact, yet the score must stay strictly below that of the first deleted
    // clip, whose name was recovered.
    EXPECT_LT(c->confidence->score,
              byName(scan_fixture::clipsWithStatus("deleted")[0]["name"])->confidence->score);
}

TEST(Discovery, OverwrittenAndForeignDataIsNotClaimed) {
    for (const char* status : {"overwritten_full", "foreign_deleted"}) {
        for (const auto& t : scan_fixture::clipsWithStatus(status)) {
            SCOPED_TRACE(t["name"].get<std::string>());
            EXPECT_EQ(byName(t["name"]), nullptr);
            // The name check alone would miss the same data carved under another name.
            EXPECT_EQ(byOffset(firstOffset(t)), nullptr);
        }
    }
    for (const auto& t : scan_fixture::clipsWithStatus("overwritten_partial")) {
        const auto* c = byName(t["name"]);
        // Either result is accepted: not listed at all, or listed as shorter than the original and
        // not intact.
        if (!c) continue;
        EXPECT_NE(c->facts.assessment, store::Assessment::intact);
        EXPECT_LT(c->size, t["size"].get<uint64_t>());
    }
    // No claimed byte belongs to a live file.
    std::vector<std::pair<uint64_t, uint64_t>> live;
    // Stored as start and end, the end excluded: offset 4096 with length 2048 becomes 4096 to
    // 6144.
    for (const auto& t : scan_fixture::clipsWithStatus("live"))
        for (const auto& e : t["extents"])
            live.emplace_back(e[0].get<uint64_t>(), e[0].get<uint64_t>() + e[1].get<uint64_t>());
    for (const auto& c : scanned().outcome.clips) {
        // Live clips are left out, since they would overlap their own ranges.
        if (c.facts.origin != store::Origin::deleted) continue;
        // A claimed run may touch a live one but not overlap it: one starting at 6144 passes
        // beside a live run that ends there.
        for (const auto& e : c.extents)
            for (const auto& [a, b] : live)
                EXPECT_TRUE(e.sourceOffset + e.length <= a || e.sourceOffset >= b) << c.filename;
    }
}

TEST(Discovery, EncryptedClipsAreListedAsAwaitingTheirKey) {
    auto enc = scan_fixture::clipsWithStatus("encrypted");
    ASSERT_EQ(enc.size(), 1u);
    const auto* c = byName(enc[0]["name"]);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->encrypted);
    EXPECT_EQ(c->folder, "EncryptedClips");
    EXPECT_EQ(c->facts.assessment, store::Assessment::pending);
    EXPECT_FALSE(c->decryptionData);
    // The hash covers the bytes as they lie on the drive; nothing is decrypted first.
    EXPECT_EQ(scan_fixture::sha256Extents(*scanned().source, c->extents),
              enc[0]["sha256"].get<std::string>());
}

TEST(Discovery, EventsKeepTheirEventJson) {
    const auto& events = scanned().outcome.events;
    // Matches folder and name together, so an event of the same name in another folder is not
    // taken for it.
    auto find = [&](const std::string& folder, const std::string& name) -> const store::EventRecord* {
        for (const auto& e : events)
            if (e.folder == folder && e.name == name) return &e;
        return nullptr;
    };
    const auto* saved = find("SavedClips", "2024-05-01_10-00-00");
    ASSERT_NE(saved, nullptr);
    ASSERT_TRUE(saved->json);
    EXPECT_NE(saved->json->find("user_interaction_dashcam_icon_tapped"), std::string::npos);
    EXPECT_FALSE(saved->deleted);
    EXPECT_FALSE(saved->jsonExtents.empty());
    const auto* sentry = find("SentryClips", "2024-05-02_11-30-00");
    ASSERT_NE(sentry, nullptr);
    EXPECT_TRUE(sentry->json);
}

TEST(Discovery, ProgressAccountsForTheWholeSource) {
    const auto& p = scanned().progress;
    EXPECT_EQ(p.totalBytes, std::filesystem::file_size(fat32().image));
    // A lower bound only, so counting some bytes more than once does not fail.
    EXPECT_GE(p.bytesScanned, p.totalBytes);
    EXPECT_EQ(p.clipsFound, static_cast<int64_t>(scanned().outcome.clips.size()));
    EXPECT_EQ(scanned().outcome.trust.state, scan::TrustState::complete);
    EXPECT_EQ(scanned().outcome.filesystem, "FAT32");
}

TEST(Discovery, ClipIdsAreUniqueAndStableAcrossScans) {
    // A freshly opened volume over the same source, so the second scan does not reuse the first
    // one's file system object.
    auto volume = fs::openVolume(scanned().source);
    auto again = scan::DiscoveryEngine(*volume.fileSystem, nullptr).run();
    // The loop pairs clips by index, so the counts must agree first, and the order of the clips
    // must be stable as well as their ids.
    ASSERT_EQ(again.clips.size(), scanned().outcome.clips.size());
    std::set<std::string> ids;
    for (size_t i = 0; i < again.clips.size(); ++i) {
        EXPECT_EQ(again.clips[i].id, scanned().outcome.clips[i].id);
        // insert reports false for an id already in the set, which exposes a duplicate.
        EXPECT_TRUE(ids.insert(again.clips[i].id).second);
    }
}

}  // namespace
