/*
 * Checks the small parts a scan is built from, without a disk image: inputs are literal tables or
 * byte buffers filled by hand, and each test compares the answer with values worked out
 * beforehand. Parsers that may refuse their input are tested on both sides, what they accept and
 * what they reject. The last test differs in that it drives one process-wide service through a
 * job's life, so its steps depend on their order and on project names no other job holds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "scan/clip_assembly.h"
#include "scan/clip_name.h"
#include "scan/cluster_map.h"
#include "scan/orphan_directory.h"
#include "scan/scan_service.h"

using namespace quintrel;
using store::CameraPosition;

namespace {

// For a name that must be rejected, camera and text are placeholders: the loop stops at the
// validity check and does not compare them.
struct NameCase {
    const char* name;
    bool valid;
    CameraPosition camera;
    const char* text;
};

// The line that says how a clip's frames were checked names each check that ran, and only those,
// with counts that add up: the frames checked are those walked and those decoded.
TEST(FrameCheckReason, SaysWhichFramesWereWalkedAndWhichDecoded) {
    struct Case {
        const char* name;
        uint32_t samples;
        std::optional<uint32_t> atRisk;  // unset: every frame had to be checked
        std::optional<uint32_t> walked;
        bool decoded;
        std::optional<std::string> contentUnproven;
        std::optional<std::string> unproven;
        const char* line;
        // Last and with a default, so that rows without a decoded prefix can leave it out.
        std::optional<uint32_t> firstDecoded = std::nullopt;  // only the first frames went to the decoder
    };
    // The counts follow from each other: with 64 frames at risk and 61 walked, 64 - 61 = 3 are
    // reported as decoded. With atRisk unset the whole clip takes its place, so 24 frames with 23
    // walked leave 1.
    const Case cases[] = {
        {"every frame decoded", 2160, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt,
         "Every frame decoded: all 2,160 without error"},
        {"one frame, decoded", 1, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt,
         "Every frame decoded: the 1 frame without error"},
        {"frames at risk decoded", 2160, 64, std::nullopt, true, std::nullopt, std::nullopt,
         "Framing of all 2,160 frames read; 64 of them were checked for other data: 64 decoded without "
         "error"},
        {"walked and decoded", 2160, 64, 61, true, std::nullopt, std::nullopt,
         "Framing of all 2,160 frames read; 64 of them were checked for other data: 61 parsed to the end "
         "of their slices, 3 decoded without error"},
        {"every frame at risk, one decoded", 24, std::nullopt, 23, true, std::nullopt, std::nullopt,
         "Framing of all 24 frames read; 24 of them were checked for other data: 23 parsed to the end of "
         "their slices, 1 decoded without error"},
        {"one frame at risk", 108, 1, std::nullopt, true, std::nullopt, std::nullopt,
         "Framing of all 108 frames read; 1 of them was checked for other data: 1 decoded without error"},
        {"decoded, content not proven", 108, 23, std::nullopt, true, std::string("the 22 frames ..."),
         std::nullopt,
         "Framing of all 108 frames read; 23 of them were checked for other data: 23 decoded without "
         "error; content not proven: the 22 frames ..."},
        {"not decoded", 1, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
         "Video units of 1 of 1 frame checked; frames not decoded"},
        {"stopped", 24, std::nullopt, std::nullopt, false, std::nullopt,
         std::string("not checked: the check ran out of time"),
         "Frames not yet proven: not checked: the check ran out of time"},
        // A live clip: its first frames decoded, the rest framed only.
        {"first frames decoded", 2160, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
         "First 4 of 2,160 frames decoded without error; video units of 2,160 of 2,160 frames checked", 4},
        {"first frames are every frame", 3, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt,
         "Every frame decoded: all 3 without error", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mp4::ClipValidation v;
        v.sampleCount = c.samples;
        v.samplesChecked = c.samples;
        // Only whether this is set matters to the expected lines: they speak of 2,160 or 64
        // decoded frames while it stays 1, so the numbers have to come from the sample, at-risk
        // and walked counts.
        if (c.decoded) v.framesDecoded = 1;
        v.framesAtRisk = c.atRisk;
        v.framesWalked = c.walked;
        v.contentUnproven = c.contentUnproven;
        v.unproven = c.unproven;
        v.firstFramesDecoded = c.firstDecoded;
        EXPECT_EQ(scan::frameCheckReason(v), c.line);
    }
}

TEST(ClipName, ReadsCameraAndWallTimeFromCarNames) {
    // The accepted rows cover an upper-case extension, a real leap day and the older form without
    // seconds, which reads as second 00. The rejected ones cover a leap day in a common year,
    // month 13, hour 24, an unknown camera, a trailing suffix and a path in front of the name.
    const NameCase cases[] = {
        {"2024-05-01_10-00-07-front.mp4", true, CameraPosition::front, "2024-05-01_10-00-07"},
        {"2024-05-01_10-00-07-left_pillar.MP4", true, CameraPosition::leftPillar, "2024-05-01_10-00-07"},
        {"2019-03-01_08-15-rear_view.mp4", true, CameraPosition::back, "2019-03-01_08-15-00"},
        {"2024-02-29_23-59-59-right_repeater.mp4", true, CameraPosition::rightRepeater,
         "2024-02-29_23-59-59"},
        {"2023-02-29_10-00-00-front.mp4", false, CameraPosition::unknown, ""},
        {"2024-13-01_10-00-00-front.mp4", false, CameraPosition::unknown, ""},
        {"2024-05-01_24-00-00-front.mp4", false, CameraPosition::unknown, ""},
        {"2024-05-01_10-00-00-side.mp4", false, CameraPosition::unknown, ""},
        {"2024-05-01_10-00-00-front.mp4.tmp", false, CameraPosition::unknown, ""},
        {"../2024-05-01_10-00-00-front.mp4", false, CameraPosition::unknown, ""},
        {"holiday.mp4", false, CameraPosition::unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = scan::parseClipName(c.name);
        // Must end the test on a mismatch, since the lines below dereference the result.
        ASSERT_EQ(n.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(n->camera, c.camera);
        EXPECT_EQ(n->timestampText, c.text);
        // Turning the seconds back into text proves that both directions agree, including the
        // added "-00" of the short form.
        EXPECT_EQ(scan::secondsToTimestampText(n->wallSeconds), c.text);
    }
    // The wall time is counted as if it were UTC, with no zone applied: midnight of 2024-05-01 is
    // 1714521600, and 10:00:07 adds 36,007 seconds.
    EXPECT_EQ(scan::parseClipName("2024-05-01_10-00-07-front.mp4")->wallSeconds, 1714557607);
    EXPECT_EQ(scan::parseEventFolderName("2024-05-01_10-05-12"), 1714557912);
    EXPECT_FALSE(scan::parseEventFolderName("2024-05-01_10-05-12x"));
}

TEST(ClusterMap, FreeRunsSkipWhatLiveFilesOwn) {
    // 1 KiB clusters from offset 4096; clusters 2..101.
    scan::ClusterMap map(4096, 1024, 100);
    map.addOwnedExtent({map.offsetOf(10), 3 * 1024});  // 10..12
    // Neither aligned nor new: it must not make cluster 12 count twice in the free bytes below.
    map.addOwnedExtent({map.offsetOf(12) + 100, 10});  // inside 12 again
    // A single byte is enough to own the whole cluster.
    map.addOwnedExtent({map.offsetOf(20), 1});         // 20
    map.finalize();
    EXPECT_TRUE(map.isOwned(10));
    EXPECT_TRUE(map.isOwned(12));
    EXPECT_FALSE(map.isOwned(13));
    EXPECT_EQ(map.nextOwned(13), 20u);
    EXPECT_EQ(map.nextFree(10), 13u);
    // Owned are 10, 11, 12 and 20, so 96 of the 100 clusters stay free.
    EXPECT_EQ(map.freeBytes(), (100u - 4u) * 1024u);
    // Clusters 8 and 9 are free and hold exactly 2 KiB; one byte more reaches into 10.
    EXPECT_TRUE(map.overlapsOwned(map.offsetOf(8), 2 * 1024 + 1));
    EXPECT_FALSE(map.overlapsOwned(map.offsetOf(8), 2 * 1024));

    // The length counts free bytes only: 2 KiB from clusters 8 and 9, then, past the owned 10 to
    // 12, the other 6 KiB from 13 to 18.
    auto ext = map.freeRunExtents(8, 8 * 1024);
    ASSERT_EQ(ext.size(), 2u);
    EXPECT_EQ(ext[0].sourceOffset, map.offsetOf(8));
    EXPECT_EQ(ext[0].length, 2u * 1024u);
    EXPECT_EQ(ext[1].sourceOffset, map.offsetOf(13));
    EXPECT_EQ(ext[1].length, 6u * 1024u);
    // Nothing past the end of the volume.
    auto tail = map.freeRunExtents(95, 1 << 20);
    // From 95 to the last cluster, 101, there are seven, so a request for 1 MiB comes back short.
    uint64_t total = 0;
    for (const auto& e : tail) total += e.length;
    EXPECT_EQ(total, 7u * 1024u);
}

// Fills the 15 UTF-16 little-endian characters of a 32-byte exFAT name entry, bytes 2 to 31,
// padding with zeros. The type byte at 0 is left to the caller.
void putName(uint8_t* entry, const std::u16string& part) {
    for (size_t i = 0; i < 15; ++i) {
        char16_t ch = i < part.size() ? part[i] : 0;
        entry[2 + 2 * i] = static_cast<uint8_t>(ch & 0xff);
        entry[3 + 2 * i] = static_cast<uint8_t>(ch >> 8);
    }
}

TEST(OrphanDirectory, ReadsDeletedExfatEntrySets) {
    std::vector<uint8_t> cluster(4096, 0);
    const std::u16string name = u"2024-05-01_10-00-00-front.mp4";  // 29 characters: two name entries
    uint8_t* f = cluster.data();
    f[0] = 0x05;  // deleted file entry
    // The number of entries that follow in the set: one stream entry and two name entries.
    f[1] = 3;
    uint8_t* s = f + 32;
    // Deleting an exFAT entry clears the top bit of its type, so 0xC0 becomes 0x40 here and 0xC1
    // becomes 0x41 in the name entries.
    s[0] = 0x40;
    s[1] = 0x01 | 0x02;  // allocation possible, no FAT chain
    // The length, 29, ends the name inside the second name entry (15 + 14), so its padding must
    // not show up in the result.
    s[3] = static_cast<uint8_t>(name.size());
    uint32_t first = 1234;
    std::memcpy(s + 20, &first, 4);
    uint64_t size = 5'000'000;
    std::memcpy(s + 24, &size, 8);
    f[64] = 0x41;
    putName(f + 64, name.substr(0, 15));
    f[96] = 0x41;
    putName(f + 96, name.substr(15));
    // A second set whose name claims more characters than it has entries: skipped.
    uint8_t* g = cluster.data() + 128;
    g[0] = 0x85;
    g[1] = 2;
    g[32] = 0xC0;
    // 60 characters would need four name entries, but a count of 2 leaves room for one beside the
    // stream entry.
    g[32 + 3] = 60;
    g[64] = 0xC1;

    auto entries = scan::OrphanDirectory::parseExfat(cluster.data(), cluster.size(), 77);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "2024-05-01_10-00-00-front.mp4");
    EXPECT_EQ(entries[0].firstCluster, 1234u);
    EXPECT_EQ(entries[0].size, 5'000'000u);
    EXPECT_TRUE(entries[0].contiguous);
    EXPECT_TRUE(entries[0].deleted);
    EXPECT_EQ(entries[0].directoryCluster, 77u);
}

TEST(OrphanDirectory, NoiseNeverCrashesEitherParser) {
    // A fixed seed gives the same noise in each run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::vector<uint8_t> cluster(32768);
    for (int round = 0; round < 300; ++round) {
        for (auto& b : cluster) b = static_cast<uint8_t>(rng());
        // Random bytes seldom look like a directory, so two rounds in three plant a start: an
        // exFAT file entry in use, or the FAT long-name attribute. The third stays pure noise.
        if (round % 3 == 0) cluster[0] = 0x85;
        if (round % 3 == 1) cluster[11] = 0x0F;
        // Taking off 0 to 30 bytes mostly cuts the last 32-byte entry short, which the parsers
        // must not read past.
        auto a = scan::OrphanDirectory::parseFat(cluster.data(), cluster.size() - (round % 31), 2);
        auto b = scan::OrphanDirectory::parseExfat(cluster.data(), cluster.size() - (round % 31), 2);
        // Cluster numbering starts at 2, so an entry pointing to 0 or 1 must be dropped.
        for (const auto& e : a) EXPECT_GE(e.firstCluster, 2u);
        for (const auto& e : b) EXPECT_GE(e.firstCluster, 2u);
    }
}

TEST(ScanService, OneJobPerProjectAndQueriesThatNeverWait) {
    auto& service = scan::ScanService::instance();
    EXPECT_FALSE(service.progress("units"));
    EXPECT_FALSE(service.cancel("units"));
    {
        // The lease keeps the project busy until it is destroyed at the end of this block.
        auto lease = service.begin("units", scan::JobKind::discovery);
        // A different kind of job is refused too: the limit is per project, not per kind.
        EXPECT_THROW(service.begin("units", scan::JobKind::finish), scan::ProjectBusy);
        auto other = service.begin("units-2", scan::JobKind::discovery);
        lease.job().enterStage(scan::Stage::orphanUtf16, 3u << 20);
        lease.job().setStageDone(1536u << 10);
        auto p = service.progress("units");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->stage, scan::Stage::orphanUtf16);
        EXPECT_EQ(p->stageTotal, 3u << 20);
        // Entering a stage without a total must clear the previous one, or progress would be
        // measured against the wrong stage.
        lease.job().enterStage(scan::Stage::filenames);
        EXPECT_FALSE(service.progress("units")->stageTotal);
        // A total of zero is a known total and must stay distinct from having none.
        lease.job().enterStage(scan::Stage::loading, 0);
        EXPECT_EQ(service.progress("units")->stageTotal, 0u);
        EXPECT_FALSE(service.deletedValidation("units"));
        lease.job().beginDeletedValidation();
        lease.job().setCandidatesTotal(4);
        EXPECT_EQ(service.deletedValidation("units")->candidatesTotal, 4);
        // Cancelling only raises a flag; the job stops when it asks, here through
        // throwIfCancelled, and the other project's job is not touched.
        EXPECT_TRUE(service.cancel("units"));
        EXPECT_THROW(lease.job().throwIfCancelled(), scan::ScanCancelled);
        EXPECT_FALSE(other.job().cancelRequested());
    }
    EXPECT_FALSE(service.progress("units"));
    EXPECT_FALSE(service.isActive("units-2"));
    // The name can be used again once its lease is gone, and the new job must not inherit the
    // earlier cancellation.
    auto again = service.begin("units", scan::JobKind::discovery);
    EXPECT_FALSE(again.job().cancelRequested());
}

}  // namespace
