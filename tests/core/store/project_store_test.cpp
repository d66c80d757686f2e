/*
 * Exercises ProjectStore against real SQLite files: round trips, project folder naming, schema
 * checks, updates, thumbnails, counts, events and reading during a write. Many tests write through
 * one store object and read through another, so the comparison covers what reached the database
 * and not what an object kept in memory. Some open results.db directly with sqlite3 to set up or
 * inspect a state from outside the class. The fixture chooses the data folder through an
 * environment variable in SetUp, so a store must not be opened before that.
 */
#include "store/project_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

using namespace quintrel::store;
namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data folder sits alone in a folder of its own, so an escape from it shows there.
        _enclosing =
            fs::temp_directory_path() / ("velmora-store-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        _root = _enclosing / "data";
        fs::remove_all(_enclosing);
        fs::create_directories(_root);
        ::setenv("QUINTREL_CORE_DATA_DIR", _root.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(_enclosing); }
    fs::path _enclosing;
    fs::path _root;
};

// Fills the optional and descriptive fields as well as the basic ones, so a column lost or swapped
// in storage breaks an equality check.
ClipRecord fullClip(const std::string& id, uint64_t offset) {
    ClipRecord c;
    c.id = id;
    c.diskOffset = offset;
    // Equals the sum of the two extents below: 8192 + 4113 = 12305.
    c.size = 3 * 4096 + 17;
    c.extents = {{offset, 8192}, {offset + 65536, 4096 + 17}};
    c.camera = CameraPosition::leftPillar;
    c.timestamp = 1714557600;
    c.filename = "2024-05-01_10-00-00-left_pillar.mp4";
    c.sourcePath = "/TeslaCam/SavedClips/2024-05-01_10-00-00/2024-05-01_10-00-00-left_pillar.mp4";
    c.folder = "SavedClips";
    c.eventName = "2024-05-01_10-00-00";
    c.confidence = Confidence{88, {"Deleted directory entry matched", "All frames verified"}};
    c.videoWidth = 160;
    c.videoHeight = 120;
    c.durationMs = 2000;
    c.recoveredAt = 0;
    c.originalFilename = "2024-05-01_10-00-00-left_pillar.mp4";
    c.repaired = true;
    c.encrypted = true;
    // Includes 0 and 255, which would not survive storage as zero-terminated or UTF-8 text.
    c.decryptionData = std::vector<uint8_t>{0, 1, 2, 255};
    c.facts.origin = Origin::deleted;
    c.facts.assessment = Assessment::intact;
    c.facts.evidence = {"fat_chain_reassembly"};
    c.facts.nameSource = "deleted_directory_match";
    c.facts.factTime = 1714557600;
    c.facts.timestampText = "2024-05-01_10-00-00";
    c.facts.timeBasis = "local_wall";
    c.facts.layout = "free_cluster_run";
    c.facts.codec = "hevc";
    c.facts.sampleCount = 20;
    c.facts.validation = "20 of 20 frames verified";
    c.facts.deletedEntryName = "2024-05-01_10-00-00-left_pillar.mp4";
    c.disposition = Disposition::recoverable;
    return c;
}

// Leaves the disposition, camera and other details unset; the counts test relies on the missing
// disposition.
ClipRecord bareClip(const std::string& id, uint64_t offset, uint64_t size) {
    ClipRecord c;
    c.id = id;
    c.diskOffset = offset;
    c.size = size;
    c.extents = {{offset, size}};
    c.filename = id + ".mp4";
    c.facts.origin = Origin::live;
    c.facts.assessment = Assessment::intact;
    c.facts.nameSource = "directory_entry";
    c.facts.timeBasis = "unverified";
    return c;
}

TEST_F(StoreTest, ClipsSurviveAReopenFieldForFieldAndInOrder) {
    // The order follows neither ids nor offsets, so sorting on either would put a-first ahead and
    // fail. Offset 2^40 needs more than 32 bits, and 2^63 + 5 exceeds SQLite's signed 64-bit
    // integer range, so it has to survive a conversion both ways.
    std::vector<ClipRecord> clips = {fullClip("b-second-id", 1ull << 40), bareClip("a-first", 4096, 100),
                                     fullClip("c", (1ull << 63) + 5)};
    clips[2].camera = CameraPosition::front;
    {
        auto s = ProjectStore::open("proj", ProjectStore::OpenMode::createIfMissing);
        s.replaceResults(clips, {});
    }
    auto s = ProjectStore::open("proj");
    auto back = s.loadClips();
    ASSERT_EQ(back.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) EXPECT_EQ(back[i], clips[i]) << i;
    EXPECT_EQ(s.findClip("a-first"), clips[1]);
    EXPECT_FALSE(s.findClip("missing"));
    auto pillars = s.clipsByCamera(CameraPosition::leftPillar);
    ASSERT_EQ(pillars.size(), 1u);
    EXPECT_EQ(pillars[0].id, "b-second-id");
    EXPECT_EQ(s.clipCount(), 3);
    EXPECT_EQ(s.encryptedCount(), 2);
}

TEST_F(StoreTest, ProjectIdsNeverLeaveTheRoot) {
    // Covers traversal, absolute paths, separators of both kinds, dots, an embedded zero byte, an
    // overlong name and non-ASCII text. The nul string needs its explicit length of 8, or it would
    // end after three characters.
    const std::vector<std::string> ids = {"../x",
                                          "../../etc/passwd",
                                          "/absolute/path",
                                          "a/b",
                                          "..",
                                          ".",
                                          std::string("nul\0byte", 8),
                                          std::string(5000, 'x'),
                                          "@scope-v1-abc",
                                          "Ünïcödé 🚗",
                                          "C:\\Windows\\x"};
    std::set<fs::path> folders;
    for (const auto& id : ids) {
        fs::path folder = ProjectStore::projectFolder(id);
        EXPECT_EQ(folder.parent_path(), _root / "projects") << id;
        auto name = folder.filename().string();
        // With hex digits alone, a folder name can hold no separator, dot or drive letter colon.
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        folders.insert(folder);
        auto s = ProjectStore::open(id, ProjectStore::OpenMode::createIfMissing);
        s.replaceResults({bareClip("x", 0, 1)}, {});
    }
    // Distinct ids must get distinct folders, or one project would replace another's results.
    EXPECT_EQ(folders.size(), ids.size());
    for (const auto& entry : fs::recursive_directory_iterator(_root)) {
        auto rel = fs::relative(entry.path(), _root).string();
        EXPECT_EQ(rel.rfind("projects", 0), 0u) << rel;
    }
    // Looks one level above the data folder, where a path climbing out with ".." could leave a
    // second entry.
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(_enclosing)) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<fs::path>{"data"});
}

// The values hold quotes and whole statements. Had they been spliced into SQL text, a statement
// could fail, a table be lost or a string be altered; equality after reopening rules that out.
TEST_F(StoreTest, ValuesThatLookLikeSqlAreStoredAsText) {
    auto c = bareClip("x'); DROP TABLE clips; --", 0, 10);
    c.filename = "'; DELETE FROM meta; --.mp4";
    c.sourcePath = "\" OR 1=1 --";
    {
        auto s = ProjectStore::open("p", ProjectStore::OpenMode::createIfMissing);
        s.replaceResults({c}, {});
        s.setMeta("name", "Robert'); DROP TABLE meta;--");
    }
    auto s = ProjectStore::open("p");
    ASSERT_EQ(s.loadClips().size(), 1u);
    EXPECT_EQ(s.loadClips()[0], c);
    EXPECT_EQ(s.meta("name"), "Robert'); DROP TABLE meta;--");
}

TEST_F(StoreTest, OpensOnlyStoresItCanRead) {
    EXPECT_FALSE(ProjectStore::exists("never"));
    try {
        // The default mode does not create a missing project but throws, and the message is
        // checked as well as the failure.
        ProjectStore::open("never");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("No stored results"), std::string::npos);
    }
    { ProjectStore::open("newer", ProjectStore::OpenMode::createIfMissing); }
    fs::path db = ProjectStore::projectFolder("newer") / "results.db";
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    EXPECT_THROW(ProjectStore::open("newer"), std::runtime_error);
}

TEST_F(StoreTest, DatabaseRunsInWalModeWithTheSchemaVersion) {
    { ProjectStore::open("wal", ProjectStore::OpenMode::createIfMissing); }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((ProjectStore::projectFolder("wal") / "results.db").c_str(), &raw), SQLITE_OK);
    std::string mode, version;
    // Copies the first column of a row into the string passed as context. Returning 0 lets
    // sqlite3_exec go on; any other value would abort it.
    auto grab = [](void* out, int, char** v, char**) {
        *static_cast<std::string*>(out) = v[0];
        return 0;
    };
    // WAL mode is recorded in the database file, so this separate connection sees what the store
    // set.
    sqlite3_exec(raw, "PRAGMA journal_mode", grab, &mode, nullptr);
    sqlite3_exec(raw, "PRAGMA user_version", grab, &version, nullptr);
    sqlite3_close(raw);
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(version, std::to_string(ProjectStore::kSchemaVersion));
}

TEST_F(StoreTest, UpdatesChangeOnlyTheGivenFacts) {
    auto original = fullClip("u", 4096);
    auto s = ProjectStore::open("p", ProjectStore::OpenMode::createIfMissing);
    s.replaceResults({original}, {});
    // Fields left unset in the update must keep their stored values; comparing the full record at
    // the end catches a change to any other field.
    ClipUpdate u;
    u.camera = CameraPosition::back;
    u.nameSource = "ml_centroid";
    u.recoveredAt = 1700000000;
    u.disposition = Disposition::unrecoverable;
    EXPECT_TRUE(s.updateClip("u", u));
    EXPECT_FALSE(s.updateClip("nope", u));
    auto expected = original;
    expected.camera = CameraPosition::back;
    expected.facts.nameSource = "ml_centroid";
    expected.recoveredAt = 1700000000;
    expected.disposition = Disposition::unrecoverable;
    EXPECT_EQ(ProjectStore::open("p").findClip("u"), expected);
}

TEST_F(StoreTest, ThumbnailsFollowTheirClipsAcrossRescans) {
    auto s = ProjectStore::open("p", ProjectStore::OpenMode::createIfMissing);
    s.replaceResults({bareClip("keep", 0, 10), bareClip("drop", 10, 10)}, {});
    std::vector<uint8_t> jpeg(5000);
    // Multiplying by 31, which is odd, runs through all 256 byte values in each 256 steps; index 9
    // gives 279 - 256 = 23.
    for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<uint8_t>(i * 31);
    s.saveThumbnail({"keep", jpeg, 42, "front", 0.75f});
    s.saveThumbnail({"drop", {1, 2, 3}, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(s.thumbnailCount(), 2);
    // The rescan lists keep again but not drop, so one thumbnail must stay and the other must go
    // with its clip.
    s.replaceResults({bareClip("keep", 0, 10), bareClip("new", 20, 10)}, {});
    auto kept = ProjectStore::open("p").loadThumbnail("keep");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->jpeg, jpeg);
    EXPECT_EQ(kept->imageStamp, 42);
    EXPECT_EQ(kept->label, "front");
    EXPECT_FLOAT_EQ(*kept->labelScore, 0.75f);
    EXPECT_FALSE(s.loadThumbnail("drop"));
    // Ids without a thumbnail are left out of the result rather than failing the call: three asked
    // for, one returned.
    EXPECT_EQ(s.loadThumbnails({"new", "keep", "drop"}).size(), 1u);
    EXPECT_EQ(s.thumbnailCount(), 1);
}

// Stored projects hold these texts: each value must read back as itself, and a text from a
// newer or damaged store must never read as a recoverable result.
TEST(StoredTexts, EveryValueReadsBackAndUnknownTextsAreSafe) {
    // A value added to an enum has to be added to these lists by hand, or its text goes untested.
    for (Assessment a : {Assessment::intact, Assessment::partial, Assessment::mediaIncomplete,
                         Assessment::contentFailure, Assessment::pending, Assessment::repaired,
                         Assessment::unreadableSource, Assessment::keyUnavailable})
        EXPECT_EQ(assessmentFromText(assessmentText(a)), a) << assessmentText(a);
    for (Disposition d : {Disposition::recoverable, Disposition::pending, Disposition::unrecoverable})
        EXPECT_EQ(dispositionFromText(dispositionText(d)), d) << dispositionText(d);
    for (Origin o : {Origin::live, Origin::deleted}) EXPECT_EQ(originFromText(originText(o)), o);
    EXPECT_EQ(assessmentFromText("layout_deferred"), Assessment::contentFailure);
    EXPECT_EQ(assessmentFromText(""), Assessment::contentFailure);
    // Matching is case-sensitive, and unmatched disposition text becomes pending.
    EXPECT_EQ(dispositionFromText("Recoverable"), Disposition::pending);
}

TEST_F(StoreTest, CountsFollowDispositionsAndOrigins) {
    auto live = bareClip("live", 0, 100);
    live.disposition = Disposition::recoverable;
    auto del = bareClip("del", 100, 1000);
    del.facts.origin = Origin::deleted;
    del.disposition = Disposition::recoverable;
    // Has no disposition at all, yet counts as pending next to pend2, which has it set.
    auto pending = bareClip("pend", 2000, 5);
    auto pendingText = bareClip("pend2", 3000, 5);
    pendingText.disposition = Disposition::pending;
    auto lost = bareClip("lost", 4000, 7);
    lost.disposition = Disposition::unrecoverable;
    auto s = ProjectStore::open("p", ProjectStore::OpenMode::createIfMissing);
    s.replaceResults({live, del, pending, pendingText, lost}, {});
    s.setPhase(ResultPhase::discoveryPending);
    auto r = s.resultCounts();
    EXPECT_EQ(r.recoverableCount, 2);
    EXPECT_EQ(r.deletedCount, 1);
    // The recoverable clips alone are summed: 100 + 1000, without the 5, 5 and 7 of the others.
    EXPECT_EQ(r.totalSize, 1100);
    EXPECT_EQ(r.pendingCount, 2);
    EXPECT_EQ(r.phase, ResultPhase::discoveryPending);
    auto d = s.dispositions();
    // Clips without a stored disposition are skipped, so five clips give four entries in insertion
    // order: live, del, pend2, lost.
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0].clipId, "live");
    EXPECT_EQ(d[3].disposition, Disposition::unrecoverable);
}

TEST_F(StoreTest, EventsRoundTrip) {
    EventRecord e{"SentryClips",
                  "2024-05-01_10-00-00",
                  "/TeslaCam/SentryClips/2024-05-01_10-00-00/event.json",
                  {{1 << 20, 120}},
                  R"({"reason":"sentry_aware_object_detection"})",
                  false};
    // The counterpart with no path, extents or JSON: absent optionals must come back absent and
    // not as empty text.
    EventRecord gone{"SavedClips", "2024-05-02_11-00-00", std::nullopt, {}, std::nullopt, true};
    {
        auto s = ProjectStore::open("p", ProjectStore::OpenMode::createIfMissing);
        s.replaceResults({}, {e, gone});
    }
    auto events = ProjectStore::open("p").events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], e);
    EXPECT_EQ(events[1], gone);
}

TEST_F(StoreTest, ReadersDoNotWaitForAnOpenWrite) {
    auto writer = ProjectStore::open("p", ProjectStore::OpenMode::createIfMissing);
    writer.replaceResults({bareClip("one", 0, 1)}, {});
    auto reader = ProjectStore::open("p");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((ProjectStore::projectFolder("p") / "results.db").c_str(), &raw), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and the delete stays uncommitted. In WAL mode
    // a reader sees the last committed state without waiting, so the one clip is still found.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE; DELETE FROM clips;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(reader.loadClips().size(), 1u);
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
}

}  // namespace
