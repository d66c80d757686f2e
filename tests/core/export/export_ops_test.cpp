/*
 * Runs the export operations end to end against one small project that the whole suite shares, and
 * compares what lands in the destination folder with the fixture media. Clip records come out of
 * the project, are turned into batch requests, and pass through the export call; the tests then
 * look at the totals, the row of each clip, the files on disk and sometimes the project store. An
 * operation id must be begun before a batch can use it and ended afterwards. The suite keeps the
 * id "none" open for simple calls, while tests that cancel or need their own history begin and end
 * an id of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "core_ops.h"
#include "media_fixtures.h"
#include "store/project_store.h"
#include "test_project.h"

namespace quintrel::ops {
namespace {
namespace fx = testing::fixtures;
namespace fsys = std::filesystem;
using store::CameraPosition;
using testing::TestProject;

// The braces fill the request by position, so this order must follow the field order of
// BatchRecoveryClip. Without an original name the request carries none, and the export falls back
// on the found filename.
rec::BatchRecoveryClip clipOf(const store::ClipRecord& r,
                              std::optional<std::string> original = std::nullopt) {
    return {r.id, r.diskOffset, r.size, std::move(original), r.sourcePath, r.filename};
}

// Looks a row up by clip id, so the tests do not depend on row order. The reference points into
// the result, which must outlive it.
const rec::RecoveryRowResult& rowFor(const rec::BatchRecoveryResult& result, const std::string& id) {
    for (const auto& r : result.rows)
        if (r.clipId == id) return r;
    // A missing row throws instead of returning a default; GoogleTest reports the exception as a
    // failure of the running test, with the id in its text.
    throw std::runtime_error("no row for " + id);
}

// The project is built once for all tests, while each test gets its own destination folder.
// Changes to the project's store therefore outlast a test: once "front" has been exported, its
// recovery mark stays for the tests after it.
class ExportOps : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        project = new TestProject("export");
        // "front" and "back" name the same event, and "sibling" names another in a different
        // folder. The sidecar test relies on this to tell one copy per event from one copy per
        // clip.
        project->add({"front", fx::h264Clip(), CameraPosition::front, "2024-05-01_10-00-00-front.mp4",
                      "SavedClips", "2024-05-01_10-00-05"});
        project->add({"back", fx::hevcClip(), CameraPosition::back, "2024-05-01_10-00-00-back.mp4",
                      "SavedClips", "2024-05-01_10-00-05"});
        project->add({"sibling", fx::siblingH264Clip(), CameraPosition::leftRepeater,
                      "2024-05-01_10-00-00-left_repeater.mp4", "SentryClips", "2024-05-02_08-00-00"});
        // The last two values say that the clip belongs to no event and that its media was
        // assessed as incomplete. A batch has to repair this clip rather than copy it.
        project->add({"interrupted", fx::moovlessH264Clip(), CameraPosition::leftRepeater,
                      "2024-05-01_10-01-00-left_repeater.mp4", "RecentClips", std::nullopt,
                      store::Assessment::mediaIncomplete});
        // Whole bytes that the scan's proof found damaged: the copy's own sampled check cannot see it.
        project->add({"proven-partial", fx::siblingHevcClip(), CameraPosition::front,
                      "2024-05-01_10-02-00-front.mp4", "RecentClips", std::nullopt,
                      store::Assessment::partial});
        project->add({"proven-unreadable", fx::faststartClip(), CameraPosition::back,
                      "2024-05-01_10-02-00-back.mp4", "RecentClips", std::nullopt,
                      store::Assessment::contentFailure});
        TestProject::Clip locked{"locked", fx::wideClip(), CameraPosition::rightRepeater,
                                 "2024-05-01_10-00-00-right_repeater.mp4"};
        // The encrypted flag has to be set before the clip is added. This is the clip that a batch
        // must skip, counting it neither as saved nor as failed.
        locked.encrypted = true;
        project->add(locked);
        // Folder and event name repeat the values given with the clips above; this pair ties the
        // details to their clips.
        project->addEvent("SavedClips", "2024-05-01_10-00-05",
                          R"({"timestamp":"2024-05-01T10:00:05","reason":"user_interaction_honk"})");
        project->addEvent("SentryClips", "2024-05-02_08-00-00",
                          R"({"timestamp":"2024-05-02T08:00:00","reason":"sentry_aware_object_detection"})");
        // Comes after the last add, because the tests take offsets, sizes and the image path from
        // the built project.
        project->build();
        // The calls that need no operation of their own share one that stays open.
        beginExportOperation("none");
    }
    static void TearDownTestSuite() {
        // Closes the operation begun at the end of the suite's set-up, before the project goes
        // away.
        endExportOperation("none");
        delete project;
    }

    void SetUp() override {
        // The folder carries the test's name, so files of one test cannot cause numbered names or
        // a non-empty folder in another. It lies inside the project folder, which the test of the
        // source drive also makes use of.
        destination = project->folder() /
                      ("out-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fsys::create_directories(destination);
    }

    static TestProject* project;
    fsys::path destination;
};
TestProject* ExportOps::project = nullptr;

// Sends one clip down each path: two plain copies, one repair and one skip. A repaired clip counts
// as saved, so four requests give 3 saved, 0 failed and 1 skipped.
TEST_F(ExportOps, ABatchSavesRepairsAndSkipsWithOneRowPerClip) {
    const std::string op = "export-" + project->projectId() + "-1";
    beginExportOperation(op);
    const auto result = recoverClipsBatch(
        project->imagePath(),
        {clipOf(project->record("front")), clipOf(project->record("back"), "renamed:back.mp4"),
         clipOf(project->record("interrupted")), clipOf(project->record("locked"))},
        destination.string(), project->projectId(), op, {"front", "back", "interrupted", "locked"});
    endExportOperation(op);
    EXPECT_EQ(result.saved, 3);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(result.skipped, 1);
    // An assertion that stops the test, since a wrong number of rows would make the lookups below
    // misleading.
    ASSERT_EQ(result.rows.size(), 4u);
    EXPECT_EQ(rowFor(result, "front").outcome, "published");
    EXPECT_EQ(rowFor(result, "back").outcome, "published");
    EXPECT_EQ(rowFor(result, "interrupted").outcome, "repaired_timing_estimated");
    EXPECT_EQ(rowFor(result, "locked").outcome, "skipped_encrypted");
    EXPECT_EQ(fx::sha256File(destination / "2024-05-01_10-00-00-front.mp4"), fx::sha256File(fx::h264Clip()));
    // The original name wins over the found one, made safe for the destination.
    EXPECT_EQ(fx::sha256File(destination / "renamed_back.mp4"), fx::sha256File(fx::hevcClip()));
    // The repaired file has a rebuilt index and so cannot be compared by hash with its source.
    // Decoding it and counting 20 frames shows that the new index leads to playable pictures.
    EXPECT_EQ(fx::decodedFrameCount(destination / "2024-05-01_10-01-00-left_repeater.mp4"), 20);

    // Opened only after the export, to read what the batch recorded in the project: a recovery
    // time for saved clips, and for the repaired one also a flag and the evidence for how it was
    // repaired.
    auto db = store::ProjectStore::open(project->projectId());
    const auto repaired = db.findClip("interrupted");
    EXPECT_TRUE(repaired->repaired);
    EXPECT_TRUE(repaired->recoveredAt);
    for (const char* tag : {"h264_index_rebuild", "playback_timing_estimated"}) {
        // The evidence is searched for each tag, so further tags or another order do not break the
        // test.
        EXPECT_NE(std::find(repaired->facts.evidence.begin(), repaired->facts.evidence.end(), tag),
                  repaired->facts.evidence.end());
    }
    EXPECT_TRUE(db.findClip("front")->recoveredAt);
    // A skipped clip must not be marked as recovered, or the project would claim a file that was
    // never written.
    EXPECT_FALSE(db.findClip("locked")->recoveredAt);
}

// The existing file is kept and the second copy gets a number before its extension. The row
// reports a unique filename only when the name had to change, so the first export leaves it empty.
TEST_F(ExportOps, ASecondExportIntoTheSameFolderGetsUniqueNames) {
    const auto first = recoverClipsBatch(project->imagePath(), {clipOf(project->record("front"))},
                                         destination.string(), project->projectId(), "none", {});
    const auto second = recoverClipsBatch(project->imagePath(), {clipOf(project->record("front"))},
                                          destination.string(), project->projectId(), "none", {});
    EXPECT_FALSE(first.rows.at(0).uniqueFilename);
    EXPECT_EQ(second.rows.at(0).uniqueFilename.value_or(""), "2024-05-01_10-00-00-front (2).mp4");
    EXPECT_EQ(second.rows.at(0).outcome, "published");
}

TEST_F(ExportOps, AClipThatCannotBeReadIsAFailureOfItsOwn) {
    auto broken = clipOf(project->record("front"));
    broken.id = "not-in-store";
    // The range starts 100 bytes before the end of the image and asks for 5000, so 4900 of them
    // would lie beyond it. The id is also one that the project does not hold.
    broken.diskOffset = fsys::file_size(project->imagePath()) - 100;
    broken.size = 5000;
    const auto result = recoverClipsBatch(project->imagePath(), {broken, clipOf(project->record("sibling"))},
                                          destination.string(), project->projectId(), "none", {});
    // The batch goes on after the failure: the broken request comes first, and "sibling" behind it
    // is still saved.
    EXPECT_EQ(result.saved, 1);
    EXPECT_EQ(result.failed, 1);
    ASSERT_EQ(result.failures.size(), 1u);
    // The request was made from "front" and kept its filename, which is how the failure names the
    // clip to the user.
    EXPECT_EQ(result.failures[0].filename, "2024-05-01_10-00-00-front.mp4");
    EXPECT_FALSE(result.failures[0].error.empty());
    EXPECT_EQ(rowFor(result, "not-in-store").outcome, "failed");
}

TEST_F(ExportOps, ACancelledOperationRefusesItsNextBatch) {
    const std::string op = "export-" + project->projectId() + "-cancelled";
    // The return value tells whether the operation was open at that moment, not whether the cancel
    // had an effect: false here, before the operation begins, and true after it has.
    EXPECT_FALSE(cancelExportOperation(op));
    beginExportOperation(op);
    EXPECT_TRUE(cancelExportOperation(op));
    try {
        recoverClipsBatch(project->imagePath(), {clipOf(project->record("front"))}, destination.string(),
                          project->projectId(), op, {});
        FAIL();
    } catch (const std::runtime_error& e) {
        // The text is compared exactly, so rewording the message breaks this test.
        EXPECT_STREQ(e.what(), "operation cancelled");
    }
    // The cancelled state belongs to the operation and not to one call, so the sidecar step under
    // the same id has to refuse as well.
    EXPECT_THROW(recoverSelectedEventSidecarsChecked(project->projectId(), project->imagePath(),
                                                     destination.string(), {"front"}, op),
                 std::runtime_error);
    endExportOperation(op);
    // Both refusals must come before anything is written; not even an empty or partial file may
    // remain.
    EXPECT_TRUE(fsys::is_empty(destination));
}

// The core knows the project's clips: a record it does not hold, or one that names another clip's
// bytes, is refused rather than published under its id and name.
TEST_F(ExportOps, ABatchPublishesOnlyClipsAsTheProjectRecordsThem) {
    const auto front = project->record("front"), sibling = project->record("sibling");
    // The bytes of "unknown" are those of a real clip and could be read without trouble; only the
    // id is wrong.
    auto unknown = clipOf(sibling);
    unknown.id = "no-such-clip";
    // "mixed" keeps the id and filename of "front" but points at the bytes of "sibling".
    // Publishing it would store one camera's video under another's name.
    auto mixed = clipOf(front);
    mixed.diskOffset = sibling.diskOffset;
    mixed.size = sibling.size;
    const auto result =
        recoverClipsBatch(project->imagePath(), {unknown, mixed, clipOf(project->record("back"))},
                          destination.string(), project->projectId(), "none", {});
    // Only "back" matches its record. The two refusals are counted as failures and do not stop it,
    // although they come first in the list.
    EXPECT_EQ(result.saved, 1);
    EXPECT_EQ(result.failed, 2);
    EXPECT_EQ(rowFor(result, "no-such-clip").outcome, "failed");
    EXPECT_EQ(rowFor(result, front.id).outcome, "failed");
    for (const auto& f : result.failures) EXPECT_FALSE(f.error.empty());
    // Neither name may appear in the folder: a refused request must not leave a file behind, even
    // under a name that is valid in the project.
    EXPECT_FALSE(fsys::exists(destination / front.filename));
    EXPECT_FALSE(fsys::exists(destination / sibling.filename));
}

// A copy is verified as a copy; only a clip the scan's proof found intact is called intact.
TEST_F(ExportOps, ACopyOfAClipTheProofFoundDamagedIsNotCalledIntact) {
    // All three files are whole and are copied in full, so the copies alone give no reason to tell
    // them apart. The different outcomes follow the assessment held by the project: partial,
    // content failure, or neither.
    const auto result =
        recoverClipsBatch(project->imagePath(),
                          {clipOf(project->record("proven-partial")),
                           clipOf(project->record("proven-unreadable")), clipOf(project->record("front"))},
                          destination.string(), project->projectId(), "none", {});
    EXPECT_EQ(result.saved, 3);
    EXPECT_EQ(rowFor(result, "proven-partial").outcome, "authentic_partial");
    EXPECT_EQ(rowFor(result, "proven-unreadable").outcome, "published_unverified");
    EXPECT_EQ(rowFor(result, "front").outcome, "published");
    // The weaker outcomes do not change the bytes: the copies still match their sources exactly.
    EXPECT_EQ(fx::sha256File(destination / "2024-05-01_10-02-00-front.mp4"),
              fx::sha256File(fx::siblingHevcClip()));
    EXPECT_EQ(fx::sha256File(destination / "2024-05-01_10-02-00-back.mp4"),
              fx::sha256File(fx::faststartClip()));
}

// A cancel that arrives before its operation begins still cancels it.
TEST_F(ExportOps, ACancelSentBeforeItsOperationBeginsIsKept) {
    const std::string op = "export-" + project->projectId() + "-early";
    EXPECT_FALSE(cancelExportOperation(op));
    // The batch is refused even though the operation has not begun yet, because the early cancel
    // is already on record.
    EXPECT_THROW(recoverClipsBatch(project->imagePath(), {clipOf(project->record("front"))},
                                   destination.string(), project->projectId(), op, {}),
                 std::runtime_error);
    // Beginning the operation must not wipe the earlier cancel. If it did, a user's cancel that
    // overtook the start of the export would be lost.
    beginExportOperation(op);
    EXPECT_THROW(recoverClipsBatch(project->imagePath(), {clipOf(project->record("front"))},
                                   destination.string(), project->projectId(), op, {}),
                 std::runtime_error);
    // Ending is what clears the cancel. Without this call the same id would go on refusing, and
    // the last batch of this test could not save its clip.
    endExportOperation(op);
    EXPECT_TRUE(fsys::is_empty(destination));
    // Once ended, the id is forgotten.
    beginExportOperation(op);
    EXPECT_EQ(recoverClipsBatch(project->imagePath(), {clipOf(project->record("front"))},
                                destination.string(), project->projectId(), op, {})
                  .saved,
              1);
    endExportOperation(op);
}

// Four clips lead to two files: "front" and "back" share an event, "sibling" has its own, and
// "interrupted" has none and adds nothing.
TEST_F(ExportOps, EventSidecarsAreCopiedOncePerEventOfTheSavedClips) {
    // An operation of its own: what earlier exports under the suite's one saved again is not this one's.
    const std::string op = "export-" + project->projectId() + "-sidecars";
    beginExportOperation(op);
    const auto count =
        recoverSelectedEventSidecarsChecked(project->projectId(), project->imagePath(), destination.string(),
                                            {"front", "back", "sibling", "interrupted"}, op);
    EXPECT_EQ(count, 2u);
    const auto saved = fx::readFile(destination / "2024-05-01_10-00-05-event.json");
    // The details are compared as text with what the project was given, so a sidecar that is
    // parsed and written out anew with other spacing would fail here.
    EXPECT_EQ(std::string(saved.begin(), saved.end()),
              R"({"timestamp":"2024-05-01T10:00:05","reason":"user_interaction_honk"})");
    EXPECT_TRUE(fsys::exists(destination / "2024-05-02_08-00-00-event.json"));
    // The event of "front" is already in the folder with the same content, so asking again writes
    // nothing and the count is 0.
    EXPECT_EQ(recoverSelectedEventSidecarsChecked(project->projectId(), project->imagePath(),
                                                  destination.string(), {"front"}, op),
              0u);
    endExportOperation(op);
}

TEST_F(ExportOps, SidecarsLeftOutReachTheCallerAsTheStepsErrorAfterTheOthersAreWritten) {
    // Builds a separate project, so that the damaged sidecar does not show up in the tests that
    // use the shared one.
    TestProject damaged("export-damaged-sidecar");
    damaged.add({"kept", fx::h264Clip(), CameraPosition::front, "2024-05-03_09-00-00-front.mp4", "SavedClips",
                 "2024-05-03_09-00-05"});
    damaged.add({"overwritten", fx::hevcClip(), CameraPosition::back, "2024-05-04_09-00-00-back.mp4",
                 "SentryClips", "2024-05-04_09-00-05"});
    damaged.addEvent("SavedClips", "2024-05-03_09-00-05", R"({"reason":"user_interaction_honk"})");
    // This is valid JSON but an array. The exporter accepts only an object, so this event is left
    // out with that reason.
    damaged.addEvent("SentryClips", "2024-05-04_09-00-05", R"(["not", "an", "object"])");
    damaged.build();
    try {
        recoverSelectedEventSidecarsChecked(damaged.projectId(), damaged.imagePath(), destination.string(),
                                            {"kept", "overwritten"}, "none");
        FAIL() << "the left-out sidecar was not reported";
    } catch (const std::runtime_error& e) {
        // The message names the file and the reason, so the user can tell which event lacks its
        // details.
        EXPECT_STREQ(e.what(), "event details not copied: 2024-05-04_09-00-05-event.json: not a JSON object");
    }
    // The error is raised only after the good sidecar has been written; throwing at the first
    // problem could lose details that were readable.
    EXPECT_TRUE(fsys::exists(destination / "2024-05-03_09-00-05-event.json"));
}

TEST_F(ExportOps, DestinationOnTheSourceDriveIsReportedAndRefusedForARawDevice) {
    // Image and destination share a file system, which is reported as being on the source. For an
    // image file this is only a report: the other tests export in the same way and succeed.
    EXPECT_TRUE(exportDestinationOnSource(project->imagePath(), destination.string()));
    const fsys::path mounted = project->folder() / "mounted";
    fsys::create_directories(mounted / "export");
    EXPECT_TRUE(exportDestinationOnSource(mounted.string(), (mounted / "export").string()));
    // A source that does not exist raises an error instead of answering false, which would read as
    // a destination on another drive.
    EXPECT_THROW(
        exportDestinationOnSource((project->folder() / "nothing.img").string(), destination.string()),
        std::runtime_error);

    // The device behind the build folder stands in for a drive being recovered: writing there could
    // overwrite its deleted clips, so the batch is refused before anything is read or written.
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    std::error_code ec;
    // The kernel links each block device's major and minor number to its directory in sysfs, and
    // the last part of the resolved path is the device name to look for under /dev.
    const fsys::path node = fsys::canonical(
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), ec);
    // File systems without a block device of their own, such as overlay or tmpfs, have no such
    // entry. The rest of the test is skipped then, and the checks above have already run.
    if (ec || !fsys::exists(fsys::path("/dev") / node.filename()))
        GTEST_SKIP() << "no block device behind the build folder";
    const std::string device = (fsys::path("/dev") / node.filename()).string();
    EXPECT_TRUE(exportDestinationOnSource(device, destination.string()));
    try {
        recoverClipsBatch(device, {clipOf(project->record("front"))}, destination.string(),
                          project->projectId(), "none", {});
        FAIL();
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix. The text after it may vary, and is printed on failure.
        EXPECT_EQ(std::string(e.what()).rfind("destination_on_source:", 0), 0u) << e.what();
    }
    EXPECT_TRUE(fsys::is_empty(destination));
}

// With a folder as the source, a clip is found by its source path and filename below that folder.
// The disk offset has no meaning there and is given as 0.
TEST_F(ExportOps, ClipsOfAMountedFolderAreReadFromTheirFiles) {
    const fsys::path mounted = project->folder() / "mounted2";
    fsys::create_directories(mounted / "TeslaCam" / "RecentClips");
    fsys::copy_file(fx::hevcClip(), mounted / "TeslaCam" / "RecentClips" / "2024-05-01_10-00-00-back.mp4");
    rec::BatchRecoveryClip clip{"m",
                                0,
                                fsys::file_size(fx::hevcClip()),
                                std::nullopt,
                                "TeslaCam/RecentClips",
                                "2024-05-01_10-00-00-back.mp4"};
    rec::BatchRecoveryClip escape = clip;
    escape.id = "escape";
    // The first ".." undoes "TeslaCam" and the other two climb above the mounted folder, so the
    // path leaves the source. Such a clip must fail on its own while the valid one beside it is
    // still published.
    escape.sourcePath = "TeslaCam/../../../etc";
    escape.filename = "passwd";
    const auto result =
        recoverClipsBatch(mounted.string(), {clip, escape}, destination.string(), "test-mounted", "none", {});
    EXPECT_EQ(rowFor(result, "m").outcome, "published");
    EXPECT_EQ(rowFor(result, "escape").outcome, "failed");
    EXPECT_EQ(fx::sha256File(destination / "2024-05-01_10-00-00-back.mp4"), fx::sha256File(fx::hevcClip()));
}

}  // namespace
}  // namespace quintrel::ops
