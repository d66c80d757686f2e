/*
 * Runs the scan operations end to end against disk images and checks what they store. A discovery
 * lists the clips of an image under a project id, a finish then decodes and settles them, and
 * queries, exports and scoped projects read the stored result back, so most tests run the two in
 * that order. Tests use either the ops layer, whose records carry words such as "deleted", or the
 * scan layer, whose records carry enums and whose calls take thread counts and budgets. The
 * listing proof settings and the stream globals are shared by the whole process, so a test that
 * changes them has to put them back before the next one runs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "core_ops.h"
#include "listing_proofs_fixture.h"
#include "media/decode_budget.h"
#include "proof/listing_proofs.h"
#include "runtime/runtime.h"
#include "scan/project_operations.h"
#include "scan/scan_service.h"
#include "scan_fixture.h"
#include "source/file_block_source.h"
#include "store/project_store.h"
#include "teslacam_fixtures.h"

using namespace quintrel;
using scan_fixture::fat32;
namespace fsys = std::filesystem;
namespace vt = velmora::testing;

namespace {

// Gives each test its own folder, which holds both the project store and any scratch files, and
// the path of an image shared with other tests.
class Operations : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep apart test programs that run side by side, which
        // would otherwise delete each other's projects.
        _root =
            fsys::temp_directory_path() / ("velmora-scan-ops-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a folder of the same name, and projects stored there
        // would show up as earlier results.
        fsys::remove_all(_root);
        fsys::create_directories(_root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (_root / "data").c_str(), 1);
        // The image belongs to the shared fixture, so a test that needs other bytes works on a
        // copy under _root and leaves this one as it is.
        _image = fat32().image.string();
    }
    // The data folder lies under _root, so this removes the stored projects along with the copied
    // images and the exports.
    void TearDown() override { fsys::remove_all(_root); }

    // Turns a failure into its message so that tests can compare it: the exception's text if f
    // throws a std::exception, an empty string if f returns. An exception of another type passes
    // through and fails the test.
    std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Parent of the data folder that SetUp puts in the environment, and of each image or export
    // folder a test makes.
    fsys::path _root;
    std::string _image;
};

// Stands in for the host of the salvage stream: keeps the error field of every item posted.
std::mutex g_streamMutex;
// One entry for each item in order of arrival, nullopt where the item carried no error. Guarded by
// g_streamMutex.
std::vector<std::optional<std::string>> g_streamErrors;
// Items since the last salvageStream call began; capturePost uses it to recognise the first one.
std::atomic<int> g_streamItems{0};
// The project to cancel when the first item arrives; while it is empty nothing is cancelled. A
// test sets it before salvageStream and has to clear it afterwards, or the next stream is
// cancelled too.
std::string g_cancelProjectOnFirstItem;

// Called for each posted frame. The frame must be an array with the payload as its second value. A
// payload of five values counts as an item, with the error in the last one; other payloads are
// passed over, and true is returned either way.
bool capturePost(int64_t, qn_host_object* frame) {
    const qn_host_object* payload = frame->value.as_array.values[1];
    if (payload->type == QN_OBJ_ARRAY && payload->value.as_array.length == 5) {
        const qn_host_object* error = payload->value.as_array.values[4];
        std::lock_guard lock(g_streamMutex);
        // The text is copied into a std::string, so nothing kept here points into the frame once
        // the call has returned.
        g_streamErrors.push_back(
            error->type == QN_OBJ_STRING ? std::optional<std::string>(error->value.as_string) : std::nullopt);
        // The increment comes before the comparison, so just the first item after a reset cancels.
        // The cancel is called with g_streamMutex held, which is not recursive: it must not post
        // an item on this same thread.
        if (++g_streamItems == 1 && !g_cancelProjectOnFirstItem.empty())
            ops::cancelScan(g_cancelProjectOnFirstItem);
    }
    return true;
}

// Runs a salvage through the real stream sink and returns the errors of its items. Failures arrive
// as items and not as exceptions, so the size of the result is the number of items and its last
// entry tells how the run ended.
std::vector<std::optional<std::string>> salvageStream(const std::string& project) {
    {
        // The lock has its own scope because capturePost takes the same mutex for each item; held
        // across the operation, it would block the first post.
        std::lock_guard lock(g_streamMutex);
        g_streamErrors.clear();
        g_streamItems = 0;
    }
    runtime::storePostFunction(&capturePost);
    runtime::StreamSink<rec::AutomaticSalvageProgress> sink(
        77,
        [](const rec::AutomaticSalvageProgress& item) { return rec::encodeAutomaticSalvageProgress(item); });
    ops::automaticallySalvageResultsProgress(project, sink);
    // The vector is copied into the return value before this lock is released, so a later stream
    // can clear the global without touching what the caller holds.
    std::lock_guard lock(g_streamMutex);
    return g_streamErrors;
}

// Counts by origin alone, whatever the assessment says; countAtRisk is the narrower count of clips
// that still have to be decoded.
size_t countDeleted(const std::vector<rec::RecoveredClip>& clips) {
    return static_cast<size_t>(
        std::count_if(clips.begin(), clips.end(), [](const auto& c) { return c.facts.origin == "deleted"; }));
}

// Follows one project through its two phases and checks the stored rows against the snapshot and
// the counts, which are separate queries and have to agree.
TEST_F(Operations, DiscoveryThenSalvageGiveFinalResultsThatSurviveAReload) {
    const std::string project = "my_drive_1714557600000";
    auto clips = ops::scanDiskImageDiscovery(_image, project);
    ASSERT_FALSE(clips.empty());
    // A discovery stores clips without dispositions, so until the finish the snapshot counts each
    // clip as pending and none as recoverable.
    EXPECT_EQ(ops::getProjectResultPhaseStatus(project), "discovery_pending");
    EXPECT_TRUE(ops::getResultDispositions(project).empty());
    auto pending = ops::getProjectResultSnapshot(project);
    EXPECT_EQ(pending.pendingCount, static_cast<int64_t>(clips.size()));
    EXPECT_EQ(pending.recoverableCount, 0);

    std::vector<scan::SalvageProgress> items;
    // The callback answers whether to go on: true continues, while false ends the finish as a
    // cancel does.
    scan::runFinish(std::nullopt, project, false, [&](const scan::SalvageProgress& p) {
        items.push_back(p);
        return true;
    });
    ASSERT_FALSE(items.empty());
    // The finish reports phase 3 first and phase 4 last, and its final item has done equal to the
    // number of clips listed.
    EXPECT_EQ(items.front().phase, 3);
    EXPECT_EQ(items.back().phase, 4);
    EXPECT_EQ(items.back().done, static_cast<int64_t>(clips.size()));
    EXPECT_EQ(ops::getProjectResultPhaseStatus(project), "completed");

    auto reloaded = ops::loadClips(project);
    ASSERT_EQ(reloaded.size(), clips.size());
    auto dispositions = ops::getResultDispositions(project);
    ASSERT_EQ(dispositions.size(), clips.size());
    // Clips and dispositions come from two queries, so they are joined by clip id and not by their
    // position in the lists.
    std::map<std::string, std::string> byId;
    for (const auto& d : dispositions) byId[d.clipId] = d.disposition;
    int64_t recoverable = 0, deleted = 0, size = 0, pendingNow = 0;
    for (size_t i = 0; i < reloaded.size(); ++i) {
        const auto& c = reloaded[i];
        // Comparing index by index also checks that the reloaded clips keep the order of the
        // listing.
        EXPECT_EQ(c.id, clips[i].id);
        EXPECT_EQ(c.diskOffset, clips[i].diskOffset);
        EXPECT_EQ(c.size, clips[i].size);
        const std::string& d = byId[c.id];
        // An encrypted clip stays pending even in a completed project. The others become
        // recoverable, and the failure text adds the assessment because that alone does not decide
        // it here.
        if (c.encrypted)
            EXPECT_EQ(d, "pending");
        else
            EXPECT_EQ(d, "recoverable") << c.filename << " " << c.facts.assessment;
        // These sums are rebuilt from the rows to be held against the snapshot. A pending clip
        // adds nothing to the size or to the deleted count.
        if (d == "recoverable") {
            ++recoverable;
            size += static_cast<int64_t>(c.size);
            if (c.facts.origin == "deleted") ++deleted;
        }
        if (d == "pending") ++pendingNow;
        // parse throws on malformed JSON, so evidence that is not valid fails the test here,
        // before its type is looked at.
        auto evidence = nlohmann::json::parse(c.facts.evidence);
        EXPECT_TRUE(evidence.is_array());
        ASSERT_TRUE(c.confidence);
        EXPECT_FALSE(c.confidence->reasons.empty());
    }
    auto snapshot = ops::getProjectResultSnapshot(project);
    EXPECT_EQ(snapshot.recoverableCount, recoverable);
    EXPECT_EQ(snapshot.deletedCount, deleted);
    EXPECT_EQ(snapshot.totalSize, size);
    EXPECT_EQ(snapshot.pendingCount, pendingNow);
    EXPECT_EQ(snapshot.phase, "completed");
    EXPECT_EQ(ops::getClipCount(project), static_cast<int32_t>(clips.size()));
    auto counts = ops::getProjectProgressCounts(project);
    EXPECT_EQ(counts.totalClips, static_cast<int64_t>(clips.size()));
    EXPECT_EQ(counts.encryptedFound, 1);
    EXPECT_EQ(ops::projectMetadataTrust(project).state, rec::MetadataTrustState::complete);
    // Progress exists only while a job runs; after the finish both queries have to come back
    // without a value.
    EXPECT_FALSE(ops::scanProgress(project));
    EXPECT_FALSE(ops::deletedValidationProgress(project));
}

// What a finish says of each clip, by the clip's place on the source.
std::map<uint64_t, std::string> verdicts(const std::string& project) {
    // Ids join clips and dispositions inside the project, but the result is keyed by disk offset,
    // which makes the maps of two projects on the same image comparable with ==.
    std::map<std::string, std::string> disposition;
    for (const auto& d : ops::getResultDispositions(project)) disposition[d.clipId] = d.disposition;
    std::map<uint64_t, std::string> out;
    for (const auto& c : ops::loadClips(project)) {
        // A clip without a disposition gives an empty field here, as operator[] inserts an empty
        // string, so a missing one shows up as a difference between two maps.
        std::string line = c.facts.assessment + " " + disposition[c.id] + " " + c.facts.evidence;
        if (c.confidence)
            for (const auto& reason : c.confidence->reasons) line += " | " + reason;
        // Clips that share an offset overwrite each other, so this suits image scans, where
        // offsets tell clips apart, and not mounted drives, where each clip has offset 0.
        out[c.diskOffset] = line;
    }
    return out;
}

// The proofs of the clips at risk share one budget: once it is spent, the clips left are not proven
// yet (neither intact nor damaged, nor their joins called unproven), each says why, the metadata
// trust counts them, an export copies them as found, and the next finish proves them as an
// unbroken finish does.
TEST_F(Operations, ClipsAtRiskThatTheProofsBudgetLeavesAreNotProvenAndTheTrustSaysSo) {
    const std::string project = "spent_budget";
    const auto listed = scan::runDiscovery(_image, project, false);
    // Taken from the listing, before the finish changes the assessments, and kept as offsets so
    // that the same clips can be found in each later result.
    std::set<uint64_t> atRiskAt;
    for (const auto& c : listed)
        if (c.facts.origin == store::Origin::deleted && c.facts.assessment == store::Assessment::intact)
            atRiskAt.insert(c.diskOffset);
    const size_t atRisk = atRiskAt.size();
    ASSERT_GT(atRisk, 0u);
    scan::FinishOptions spent;
    // A single pixel is less than one picture of these clips, so the budget is gone before any of
    // them is proven.
    spent.proofPixels = 1;
    const auto clips = scan::runFinish(std::nullopt, project, false, nullptr, spent);
    size_t unproven = 0;
    for (const auto& c : clips) {
        if (!atRiskAt.count(c.diskOffset)) continue;
        ASSERT_TRUE(c.confidence);
        EXPECT_EQ(c.facts.assessment, store::Assessment::pending) << c.filename;
        // Not proven is not the same as lost: the assessment goes back to pending while the
        // disposition stays recoverable, so the clip can still be exported.
        EXPECT_EQ(c.disposition, store::Disposition::recoverable) << c.filename;
        EXPECT_LE(c.confidence->score, 100);
        // The first two phrases belong to a finished decode and the third to a judged join. None
        // may appear for a clip that was not decoded.
        for (const auto& r : c.confidence->reasons) {
            EXPECT_EQ(r.find("without error"), std::string::npos) << r;
            EXPECT_EQ(r.find("do not decode"), std::string::npos) << r;
            EXPECT_EQ(r.find("join is not proven"), std::string::npos) << r;
            // rfind with position 0 matches only at the start of the string, so this is a prefix
            // test that leaves the rest of the sentence free.
            if (r.rfind("Frames not yet proven: the scan's budget of decoded pictures ran out", 0) == 0)
                ++unproven;
        }
    }
    // Reasons are counted, not clips, so together with the loop this also catches a clip that
    // gives the same reason twice.
    EXPECT_EQ(unproven, atRisk);
    EXPECT_EQ(ops::projectMetadataTrust(project).state, rec::MetadataTrustState::degraded);
    const scan::TrustVerdict trust = scan::storedTrust(project);
    // With 7 clips at risk the text looked for is "7 of 7 clips at risk": the budget left out each
    // of them.
    EXPECT_NE(trust.detail.find(std::to_string(atRisk) + " of " + std::to_string(atRisk) + " clips at risk"),
              std::string::npos)
        << trust.detail;
    EXPECT_NE(trust.detail.find("not proven yet"), std::string::npos) << trust.detail;

    // Exported before they are proven: copied and verified as copies, not called proven nor partial.
    {
        // The batch is built from the clips as stored after the short finish, so the export meets
        // them in their unproven state.
        std::vector<rec::BatchRecoveryClip> batch;
        for (const auto& c : ops::loadClips(project))
            if (atRiskAt.count(c.diskOffset))
                batch.push_back({c.id, c.diskOffset, c.size, c.originalFilename, c.sourcePath, c.filename});
        ASSERT_EQ(batch.size(), atRisk);
        const fsys::path out = _root / "spent-budget-out";
        fsys::create_directories(out);
        // The operation id is begun before the batch and ended after it, and the batch is given
        // the same id.
        ops::beginExportOperation("export-spent-budget");
        const auto saved =
            ops::recoverClipsBatch(_image, batch, out.string(), project, "export-spent-budget", {});
        ops::endExportOperation("export-spent-budget");
        EXPECT_EQ(saved.saved, static_cast<int>(batch.size()));
        for (const auto& row : saved.rows) EXPECT_EQ(row.outcome, "published_unverified") << row.clipId;
    }

    // The next finish, with the default budget, proves them: every clip ends as an unbroken finish
    // leaves it, and the trust as it was.
    scan::runFinish(std::nullopt, project, false, nullptr);
    // A second project on the same image, finished once with the default budget, is the reference
    // for the one that was cut short.
    const std::string unbroken = "budget_not_spent";
    ops::scanDiskImageDiscovery(_image, unbroken);
    scan::runFinish(std::nullopt, unbroken, false, nullptr);
    size_t intact = 0;
    // && binds tighter than +=, so each clip adds 1 or 0: it counts if it was at risk at the
    // listing and is intact now.
    for (const auto& c : ops::loadClips(project))
        intact += atRiskAt.count(c.diskOffset) && c.facts.assessment == "intact";
    EXPECT_EQ(intact, atRisk);
    // Comparing the full text of each clip shows that the short finish left no trace in reasons or
    // evidence, which a comparison of assessments alone would miss.
    EXPECT_EQ(verdicts(project), verdicts(unbroken));
    EXPECT_EQ(ops::projectMetadataTrust(project).state, ops::projectMetadataTrust(unbroken).state);
    EXPECT_EQ(scan::storedTrust(project).detail, scan::storedTrust(unbroken).detail);
}

// Everything the store keeps of each clip after a finish (its place, size, name, assessment,
// evidence, reasons, score and disposition), and the trust the scan left.
std::map<uint64_t, std::string> storedResults(const std::string& project) {
    // Works as verdicts does but takes in size, name, origin and score as well, so that a
    // difference in any of them between two runs shows.
    std::map<std::string, std::string> disposition;
    for (const auto& d : ops::getResultDispositions(project)) disposition[d.clipId] = d.disposition;
    std::map<uint64_t, std::string> out;
    for (const auto& c : ops::loadClips(project)) {
        std::string line = std::to_string(c.size) + " " + c.filename + " " + c.facts.origin + " " +
                           c.facts.assessment + " " + disposition[c.id] + " " + c.facts.evidence;
        if (c.confidence) {
            line += " score " + std::to_string(c.confidence->score);
            for (const auto& reason : c.confidence->reasons) line += " | " + reason;
        }
        out[c.diskOffset] = line;
    }
    // No clip starts at the largest offset, so that key is free for the trust text. It sorts last,
    // and the test below reads it back by the same key.
    out[UINT64_MAX] = "trust " + scan::storedTrust(project).detail;
    return out;
}

// However many checks and proofs run at once, the same drive gives the same stored results, also
// where a budget binds: which clips a budget leaves follows their order and their bytes, not which
// check ran first.
TEST_F(Operations, TheSameDriveGivesTheSameStoredResultsWhateverRunsAtOnce) {
    const std::string images = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/images/";
    // The fixture is kept compressed, so it is unpacked into the test's folder, and the paths are
    // quoted because the command goes through a shell.
    const fsys::path quick = _root / "exfat_quick_formatted_three_runs.img";
    vt::runCommand("xz -dc " + vt::shellQuote(images + "exfat_quick_formatted_three_runs.img.xz") + " > " +
                   vt::shellQuote(quick.string()));
    const std::pair<std::string, std::string> drives[] = {{"fat32", _image},
                                                          {"exfat", vt::teslaCamImage("exfat").imagePath},
                                                          {"quick-formatted exfat", quick.string()}};
    // Each row changes at most one budget and takes the other from a default-built options object,
    // so the rows follow the defaults if those change. 48u << 10 is 49,152 bytes and 160u << 10 is
    // 163,840, which makes the reads stop at two different places in the list of candidates.
    const struct {
        const char* name;
        uint64_t candidateReads;
        uint64_t proofPixels;
        // What the trust says where it binds; it binds on some of the drives.
        const char* binds;
    } budgets[] = {
        {"default budgets", scan::DiscoveryOptions{}.candidateReadBytes, scan::FinishOptions{}.proofPixels,
         ""},
        {"candidates' reads run out", 48u << 10, scan::FinishOptions{}.proofPixels,
         "headers in free space not checked"},
        {"candidates' reads run out later", 160u << 10, scan::FinishOptions{}.proofPixels,
         "headers in free space not checked"},
        {"proofs' pixels run out", scan::DiscoveryOptions{}.candidateReadBytes, 60'000, "are not proven yet"},
        {"proofs' pixels run out later", scan::DiscoveryOptions{}.candidateReadBytes, 1'800'000,
         "are not proven yet"}};
    int project = 0;
    // For each budget, the number of drives on which it ran out, judged by the trust text.
    std::map<std::string, int> bound;
    for (const auto& [drive, image] : drives) {
        for (const auto& budget : budgets) {
            SCOPED_TRACE(drive + ", " + budget.name);
            std::vector<std::map<uint64_t, std::string>> results;
            // Alone, then twice with eight at once.
            for (unsigned threads : {1u, 8u, 8u}) {
                // Each run gets a project of its own, so no result is carried over. Three drives,
                // five budgets and three runs give at_once_1 to at_once_45.
                const std::string id = "at_once_" + std::to_string(++project);
                scan::DiscoveryOptions listing;
                // The same thread count goes to the listing and to the finish, so a dependence on
                // order in either one shows up in the stored results.
                listing.threads = threads;
                listing.candidateReadBytes = budget.candidateReads;
                scan::runDiscovery(image, id, false, listing);
                scan::FinishOptions finish;
                finish.threads = threads;
                finish.proofPixels = budget.proofPixels;
                scan::runFinish(std::nullopt, id, false, nullptr, finish);
                results.push_back(storedResults(id));
            }
            // The run with one thread is the reference. Two runs with eight are held against it
            // because a race may give the right result once by luck.
            EXPECT_EQ(results[1], results[0]);
            EXPECT_EQ(results[2], results[0]);
            // Adds 1 for a drive whose trust text has the phrase. Only the first run is looked at,
            // since the other two have just been compared with it.
            bound[budget.name] +=
                *budget.binds && results[0][UINT64_MAX].find(budget.binds) != std::string::npos;
        }
    }
    for (const auto& budget : budgets)
        if (*budget.binds) {
            // Without this the test could pass with budgets so large that they never run out, and
            // equal results would then say nothing about them.
            EXPECT_GT(bound[budget.name], 0) << budget.name << " binds on none of the drives";
        }
}

TEST_F(Operations, TheSourceIsNeverWritten) {
    // Both the hash and the modification time are taken: the hash finds changed bytes, the time
    // finds a write that put back the same ones.
    std::string before = scan_fixture::sha256File(_image);
    auto mtime = fsys::last_write_time(_image);
    const std::string project = "sha_check";
    ops::scanDiskImageDiscovery(_image, project);
    scan::runFinish(std::nullopt, project, false, nullptr);
    ops::scanImageLiveClips(_image, "sha_live");
    ops::validateDiskImage(_image);
    ops::detectFilesystemLabel(_image);
    ops::reconcileRawProjectLayouts(_image, project);
    EXPECT_EQ(scan_fixture::sha256File(_image), before);
    EXPECT_EQ(fsys::last_write_time(_image), mtime);
}

TEST_F(Operations, ASecondRunOnABusyProjectIsRefused) {
    // Taking the lease directly makes the project busy for as long as the test wants, without a
    // real scan whose end would have to be timed.
    auto lease = scan::ScanService::instance().begin("busy", scan::JobKind::discovery);
    EXPECT_EQ(errorOf([&] { ops::scanDiskImageDiscovery(_image, "busy"); }), "project scan already active");
    EXPECT_EQ(errorOf([&] { ops::reconcileRawProjectLayouts(_image, "busy"); }),
              "project scan already active");
    // The finish needs a listed project, so the discovery has to run before the lease is taken;
    // after that it would be refused itself.
    ops::scanDiskImageDiscovery(_image, "busy_finish");
    auto finishLease = scan::ScanService::instance().begin("busy_finish", scan::JobKind::discovery);
    EXPECT_EQ(errorOf([&] { scan::runFinish(std::nullopt, "busy_finish", false, nullptr); }),
              "project scan already active");
    finishLease.release();
    // Other projects are not held up.
    EXPECT_FALSE(ops::scanDiskImageDiscovery(_image, "other").empty());
    // Queries answer while the project is busy.
    EXPECT_TRUE(ops::scanProgress("busy"));
    // The query returns zero counts for a project that is busy but has nothing stored yet, and
    // does not fail or wait.
    EXPECT_EQ(ops::getClipCounts("busy").clipsFound, 0);
    // Once the lease is released, the same call that was refused at the start has to succeed.
    lease.release();
    EXPECT_FALSE(ops::scanProgress("busy"));
    EXPECT_FALSE(ops::scanDiskImageDiscovery(_image, "busy").empty());
}

TEST_F(Operations, CancelEndsARunningScanAndKeepsThePreviousResults) {
    const std::string project = "cancel_me";
    // These results are what the cancelled scan must leave in place, so they have to be stored
    // before it starts.
    auto first = ops::scanDiskImageDiscovery(_image, project);
    std::atomic<bool> done{false};
    std::string error;
    // error is a plain string written by this thread; the main thread reads it only after join,
    // which orders the two.
    std::thread worker([&] {
        error = errorOf([&] { ops::scanDiskImageDiscovery(_image, project); });
        done = true;
    });
    // cancelScan returns false while the project has no running job, so the loop repeats until the
    // worker has registered its scan, or until that scan is over.
    bool cancelled = false;
    while (!done && !cancelled) cancelled = ops::cancelScan(project);
    worker.join();
    ASSERT_TRUE(cancelled) << "the scan ended before it could be cancelled";
    EXPECT_EQ(error, "scan cancelled");
    // The job is gone after join, so a second cancel finds nothing to stop and says so.
    EXPECT_FALSE(ops::cancelScan(project));
    EXPECT_EQ(ops::loadClips(project).size(), first.size());
    EXPECT_EQ(ops::getProjectResultPhaseStatus(project), "discovery_pending");
}

TEST_F(Operations, AScanWhoseProjectFolderIsRemovedFails) {
    const std::string project = "folder_removed";
    const fsys::path folder = store::ProjectStore::projectFolder(project);
    std::atomic<bool> done{false};
    std::string error;
    std::thread worker([&] {
        error = errorOf([&] { ops::scanDiskImageDiscovery(_image, project); });
        done = true;
    });
    bool removed = false;
    while (!done && !removed) {
        // Waits for the running job and for its lock file. Removing the folder earlier would only
        // take it away before the scan had set it up, which is not the case under test.
        if (ops::scanProgress(project) && fsys::exists(folder / "scan.lock")) {
            std::error_code ec;
            // On an error remove_all returns the largest unsigned value, which is also above 0, so
            // the error code has to be checked as well.
            removed = fsys::remove_all(folder, ec) > 0 && !ec;
        }
    }
    worker.join();
    ASSERT_TRUE(removed) << "the scan ended before its folder could be removed";
    EXPECT_NE(error.find("was removed while its scan ran"), std::string::npos) << error;
    // The failing scan must not bring the folder back while it ends, for instance by writing a
    // last state.
    EXPECT_FALSE(store::ProjectStore::exists(project));
}

// A finish whose project folder goes before the clips at risk are decoded decodes none of them:
// nothing it found could be stored.
TEST_F(Operations, AFinishWhoseProjectFolderIsRemovedDecodesNothingMore) {
    const std::string project = "folder_removed_finish";
    const auto clips = ops::scanDiskImageDiscovery(_image, project);
    ASSERT_GT(countDeleted(clips), 0u) << "no clip at risk to decode";
    const fsys::path folder = store::ProjectStore::projectFolder(project);
    bool removed = false;
    const std::string error = errorOf([&] {
        // The finish calls this on its way, which gives a fixed point to remove the folder from
        // inside it, with no second thread and no timing.
        scan::runFinish(std::nullopt, project, false, [&](const scan::SalvageProgress&) {
            if (!removed) {
                std::error_code ec;
                removed = fsys::remove_all(folder, ec) > 0 && !ec;
                // The peak is reset right after the removal, so what it shows later comes from
                // decoding done without the folder.
                media::DecodeBudget::instance().resetPeak();
            }
            return true;
        });
    });
    ASSERT_TRUE(removed);
    EXPECT_NE(error.find("was removed while its scan ran"), std::string::npos) << error;
    EXPECT_EQ(media::DecodeBudget::instance().peak(), 0u) << "clips were decoded after the folder went";
}

TEST_F(Operations, CancelEndsTheSalvage) {
    const std::string project = "cancel_salvage";
    ops::scanDiskImageDiscovery(_image, project);
    std::string error = errorOf([&] {
        scan::runFinish(std::nullopt, project, false, [&](const scan::SalvageProgress& p) {
            // The callback still returns true after the cancel, so it is the cancel and not the
            // callback's answer that ends the finish. The call further down tests the other way on
            // its own.
            if (p.done == 2) ops::cancelScan(project);
            return true;
        });
    });
    EXPECT_EQ(error, "scan cancelled");
    // A stopped finish leaves the phase where the discovery put it, so the project can be finished
    // again.
    EXPECT_EQ(ops::getProjectResultPhaseStatus(project), "discovery_pending");
    // A consumer that goes away stops it the same way.
    error =
        errorOf([&] { scan::runFinish(std::nullopt, project, false, [](const auto&) { return false; }); });
    EXPECT_EQ(error, "scan cancelled");
}

// A cancel before the deleted clips are decoded keeps every listed clip with a disposition; those at
// risk say that their check did not finish, and the next finish decodes them as an unbroken one does.
TEST_F(Operations, ACancelKeepsTheListedClipsAndTheNextFinishEndsTheirCheck) {
    // The whole sentence is compared, not a part of it, so that std::count can tell that it is
    // there exactly once.
    const std::string unfinished =
        "Frames not all decoded: the check was stopped before it finished this clip";
    const std::string project = "cancel_keeps";
    const auto listed = ops::scanDiskImageDiscovery(_image, project);
    // Partial clips count as well as intact ones here, since a stopped check marks both; the
    // budget test above looks at the intact ones alone.
    size_t atRisk = 0;
    for (const auto& c : listed)
        atRisk += c.facts.origin == "deleted" &&
                  (c.facts.assessment == "intact" || c.facts.assessment == "partial");
    ASSERT_GE(atRisk, 2u) << "the fixture holds deleted clips to decode";

    // The first pass stops before any clip is done and the second after one. Both use the same
    // project, so the second also meets clips already marked by the first and shows that the mark
    // is not added twice.
    for (const int64_t cancelAt : {int64_t{0}, int64_t{1}}) {
        std::string error = errorOf([&] {
            scan::runFinish(std::nullopt, project, false, [&](const scan::SalvageProgress& p) {
                if (p.done == cancelAt) ops::cancelScan(project);
                return true;
            });
        });
        EXPECT_EQ(error, "scan cancelled") << cancelAt;
        EXPECT_EQ(ops::getProjectResultPhaseStatus(project), "discovery_pending")
            << "the check goes on later";
        const auto counts = ops::getProjectResultSnapshot(project);
        EXPECT_EQ(counts.pendingCount,
                  std::count_if(listed.begin(), listed.end(), [](const auto& c) { return c.encrypted; }))
            << "every clip but the encrypted ones has its disposition";
        size_t marked = 0;
        std::map<uint64_t, bool> riskyAt;
        // Whether a clip is at risk is read from the listing. In the stored clips a stopped check
        // has already turned the assessment into pending, so the same test on them would find
        // none.
        for (const auto& c : listed)
            riskyAt[c.diskOffset] = c.facts.origin == "deleted" &&
                                    (c.facts.assessment == "intact" || c.facts.assessment == "partial");
        for (const auto& c : ops::loadClips(project)) {
            const std::vector<std::string> reasons =
                c.confidence ? c.confidence->reasons : std::vector<std::string>{};
            const auto says = std::count(reasons.begin(), reasons.end(), unfinished);
            const bool risky = riskyAt[c.diskOffset];
            EXPECT_EQ(says, risky ? 1 : 0)
                << c.filename << ": said once, however often the check was stopped";
            // A stopped check proves nothing: not yet proven, never intact.
            if (risky) {
                EXPECT_EQ(c.facts.assessment, "pending") << c.filename;
            }
            // The mark is counted over all stored clips, so a mark on a clip that was not at risk
            // would make the sum too large.
            marked += says > 0;
        }
        EXPECT_EQ(marked, atRisk);
        EXPECT_EQ(ops::projectMetadataTrust(project).state, rec::MetadataTrustState::degraded);
        EXPECT_NE(
            scan::storedTrust(project).detail.find(std::to_string(atRisk) + " of " + std::to_string(atRisk) +
                                                   " clips at risk are not proven yet"),
            std::string::npos)
            << scan::storedTrust(project).detail;
    }

    // A clip whose check was stopped is copied and verified as a copy, never called intact.
    {
        std::vector<rec::BatchRecoveryClip> batch;
        // The reason text picks the clips, which keeps the batch to those whose check was really
        // stopped.
        for (const auto& c : ops::loadClips(project))
            if (c.confidence &&
                std::count(c.confidence->reasons.begin(), c.confidence->reasons.end(), unfinished))
                batch.push_back({c.id, c.diskOffset, c.size, c.originalFilename, c.sourcePath, c.filename});
        ASSERT_FALSE(batch.empty());
        const fsys::path out = _root / "cancel-keeps-out";
        fsys::create_directories(out);
        ops::beginExportOperation("export-cancel-keeps");
        const auto saved =
            ops::recoverClipsBatch(_image, batch, out.string(), project, "export-cancel-keeps", {});
        ops::endExportOperation("export-cancel-keeps");
        EXPECT_EQ(saved.saved, static_cast<int>(batch.size()));
        ASSERT_EQ(saved.rows.size(), batch.size());
        // "published" is the outcome these clips must not get, since nothing has shown that their
        // frames decode.
        for (const auto& row : saved.rows) EXPECT_NE(row.outcome, "published") << row.clipId;
    }

    scan::runFinish(std::nullopt, project, false, nullptr);
    EXPECT_EQ(ops::getProjectResultPhaseStatus(project), "completed");
    const std::string unbroken = "finished_at_once";
    ops::scanDiskImageDiscovery(_image, unbroken);
    scan::runFinish(std::nullopt, unbroken, false, nullptr);
    // The project has been stopped twice by now, and its next finish has to end with the same text
    // for each clip as a project that was never stopped.
    const auto after = verdicts(project);
    EXPECT_EQ(after, verdicts(unbroken)) << "the resumed check ends where an unbroken one does";
    for (const auto& [offset, line] : after) {
        EXPECT_EQ(line.find(unfinished), std::string::npos) << line;
        EXPECT_EQ(line.find("frame_check_unfinished"), std::string::npos) << line;
    }
}

// Discoveries prove the clips at risk while they list (the default); each test that changes that
// puts it back.
struct ListingProofsSetTo {
    // Replaces the settings of the whole process for the life of this object, so each listing
    // started in the meantime uses them, whatever its project.
    explicit ListingProofsSetTo(scan::ListingProofSettings settings) {
        scan::setListingProofSettings(std::move(settings));
    }
    // Goes back to default settings and not to those found at the start, so an inner object would
    // end the effect of an outer one. It also runs when an ASSERT leaves the test early.
    ~ListingProofsSetTo() { scan::setListingProofSettings({}); }
};

// The proofs' time limit is a safety net against a hang, not a budget: where it fires, the clip is
// not checked, says so, and is left to the next finish, which proves it.
TEST_F(Operations, AProofTheSafetyNetOnTimeStopsLeavesTheClipNotChecked) {
    const std::string project = "out_of_time";
    // With proofs during the listing, the finish could take those over and the time limit would
    // have nothing to stop, so the listing leaves the clips unproven here.
    ListingProofsSetTo off({.enabled = false});
    std::set<uint64_t> atRiskAt;
    for (const auto& c : scan::runDiscovery(_image, project, false))
        if (c.facts.origin == store::Origin::deleted && c.facts.assessment == store::Assessment::intact)
            atRiskAt.insert(c.diskOffset);
    ASSERT_FALSE(atRiskAt.empty());
    scan::FinishOptions hung;
    // A limit of zero has passed as soon as a proof begins, which brings about the timeout without
    // a real hang.
    hung.proofTimeLimit = std::chrono::milliseconds(0);
    for (const auto& c : scan::runFinish(std::nullopt, project, false, nullptr, hung)) {
        if (!atRiskAt.count(c.diskOffset)) continue;
        SCOPED_TRACE(c.filename);
        EXPECT_EQ(c.facts.assessment, store::Assessment::pending);
        ASSERT_TRUE(c.confidence);
        EXPECT_NE(std::find(c.confidence->reasons.begin(), c.confidence->reasons.end(),
                            "Frames not yet proven: not checked: the check ran out of time"),
                  c.confidence->reasons.end());
    }
    // The same project is finished again with the default limit, and the clips that ran out of
    // time have to come out intact.
    for (const auto& c : scan::runFinish(std::nullopt, project, false, nullptr))
        if (atRiskAt.count(c.diskOffset)) {
            EXPECT_EQ(c.facts.assessment, store::Assessment::intact) << c.filename;
        }
}

// Counts deleted clips that the listing found intact or partial, the ones a finish has to decode.
// It is meant for a fresh listing: after a stopped finish the same clips are pending and would not
// be counted.
size_t countAtRisk(const std::vector<rec::RecoveredClip>& clips) {
    return static_cast<size_t>(std::count_if(clips.begin(), clips.end(), [](const auto& c) {
        return c.facts.origin == "deleted" &&
               (c.facts.assessment == "intact" || c.facts.assessment == "partial");
    }));
}

// The clips at risk whose runs the listing will not change are proven while it reads on; the finish
// takes those proofs and decodes them no more, and every verdict, reason, disposition and progress
// number is the one a finish that proves them all gives.
TEST_F(Operations, ClipsAtRiskProvenWhileTheListingReadsEndAsTheFinishWouldProveThem) {
    const std::string piped = "proven_while_listing", after = "proven_after_listing";
    std::vector<rec::RecoveredClip> listed;
    {
        // The object waits for each proof before the listing goes on, so the number proven early
        // does not depend on the speed of the machine. It ends with this block, and the finish
        // below runs with default settings.
        listing_proofs_fixture::EveryProofEndsWhileListing started;
        listed = ops::scanDiskImageDiscovery(_image, piped);
    }
    const size_t atRisk = countAtRisk(listed);
    ASSERT_GE(atRisk, 2u);
    const scan::ListingProofCounts early = scan::listingProofCounts(piped);
    EXPECT_GT(early.provenDuringListing, 0u) << "nothing was proven while the listing ran";
    // Not each clip at risk has to be proven early, as the listing may still change the runs of
    // some, so only the bounds are checked.
    EXPECT_LE(early.provenDuringListing, atRisk);
    EXPECT_EQ(early.takenByFinish, 0u);
    EXPECT_EQ(ops::getProjectResultPhaseStatus(piped), "discovery_pending");
    EXPECT_TRUE(ops::getResultDispositions(piped).empty()) << "the listing's results are stored as before";

    std::vector<scan::SalvageProgress> progress;
    const auto record = [&](const scan::SalvageProgress& p) {
        progress.push_back(p);
        return true;
    };
    scan::runFinish(std::nullopt, piped, false, record);
    // Equal counts mean that each early proof was used. A lower number would mean that some clips
    // were decoded a second time.
    EXPECT_EQ(scan::listingProofCounts(piped).takenByFinish, early.provenDuringListing)
        << "the finish proved again what the listing had proven";
    ASSERT_FALSE(progress.empty());
    // Each item is held against the one before. done may start again when the phase changes, so it
    // is compared only inside a phase, while phase never goes back and total stays the number of
    // clips.
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].phase, progress[i - 1].phase);
        if (progress[i].phase == progress[i - 1].phase) {
            EXPECT_GE(progress[i].done, progress[i - 1].done);
        }
        EXPECT_EQ(progress[i].total, static_cast<int64_t>(listed.size()));
    }
    EXPECT_EQ(progress.back().phase, 4);
    EXPECT_EQ(progress.back().done, static_cast<int64_t>(listed.size()));

    {
        // The reference project has its listing prove nothing, so the finish does all the work,
        // and equal verdicts then show that the place of the proof does not matter.
        ListingProofsSetTo off({.enabled = false});
        ops::scanDiskImageDiscovery(_image, after);
        EXPECT_EQ(scan::listingProofCounts(after).provenDuringListing, 0u);
        scan::runFinish(std::nullopt, after, false, nullptr);
        EXPECT_EQ(scan::listingProofCounts(after).takenByFinish, 0u);
    }
    EXPECT_EQ(verdicts(piped), verdicts(after));
    EXPECT_EQ(ops::projectMetadataTrust(piped).state, ops::projectMetadataTrust(after).state);

    // Proofs of other results are never taken: a new listing replaces them, and a finish whose
    // budget they would overrun proves every clip itself.
    {
        // Listing the project again gives a fresh set of early proofs, so the next finish has
        // something it could take.
        listing_proofs_fixture::EveryProofEndsWhileListing started;
        ops::scanDiskImageDiscovery(_image, piped);
    }
    ASSERT_GT(scan::listingProofCounts(piped).provenDuringListing, 0u);
    scan::FinishOptions spent;
    // The proofs from the listing cost more than one pixel. Taking them would give intact clips
    // that this budget could not have paid for, so the finish has to leave them pending.
    spent.proofPixels = 1;
    const auto leftByBudget = scan::runFinish(std::nullopt, piped, false, nullptr, spent);
    // Encrypted clips and those with incomplete media are left out, as their assessment does not
    // come from decoding frames.
    for (const auto& c : leftByBudget)
        if (c.facts.origin == store::Origin::deleted && !c.encrypted &&
            c.facts.assessment != store::Assessment::mediaIncomplete) {
            EXPECT_EQ(c.facts.assessment, store::Assessment::pending) << c.filename;
        }
    const scan::TrustVerdict trust = scan::storedTrust(piped);
    EXPECT_NE(trust.detail.find(std::to_string(atRisk) + " of " + std::to_string(atRisk) + " clips at risk"),
              std::string::npos)
        << trust.detail;
}

// The pass over the free clusters reads on once the clips it handed over are taken up by their
// proofs, while their bytes are still in the drive's cache: it waits for a proof to start, never for
// one to end.
TEST_F(Operations, TheListingWaitsForItsProofsToTakeUpWhatItHandedOver) {
    // Shared by the test and the callbacks through a shared_ptr, so that it lives as long as any
    // callback does. The mutex guards the three flags, and the test waits on changed for them.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool firstStarted = false, release = false, waiting = false;
        // Atomic because it is compared before the mutex is taken. A default id equals that of no
        // running thread, so the comparison is false until the pass has stored its own.
        std::atomic<std::thread::id> waiter{};
    };
    auto shared = std::make_shared<Shared>();
    // Serves as a probe as well: awaitRoom asks it while it waits, so a call from the pass's
    // thread shows that the pass is waiting. It answers false, so nothing is stopped.
    const auto stopRequested = [shared] {
        if (std::this_thread::get_id() == shared->waiter.load()) {
            std::lock_guard lock(shared->mutex);
            shared->waiting = true;
            shared->changed.notify_all();
        }
        return false;
    };
    // The first proof holds the only job until it is let go.
    const auto onStarted = [shared] {
        // The first proof stays in this call and so holds the single worker, while later proofs
        // return at once. wait_for gives the mutex up, which lets the test set release.
        std::unique_lock lock(shared->mutex);
        if (shared->firstStarted) return;
        shared->firstStarted = true;
        shared->changed.notify_all();
        shared->changed.wait_for(lock, std::chrono::seconds(60), [&] { return shared->release; });
    };
    // With one worker, held by the first proof, the next two offers have to stay in the queue,
    // which makes the state seen by awaitRoom a known one.
    scan::ListingProofs proofs(source::FileBlockSource::open(_image), stopRequested, {.workers = 1},
                               1'000'000, onStarted);
    // Waits for one of the flags and returns false after 60 seconds, so a proof that never starts
    // fails the test and does not hang it. The flag is read under the mutex.
    auto await = [&](bool& flag) {
        std::unique_lock lock(shared->mutex);
        return shared->changed.wait_for(lock, std::chrono::seconds(60), [&] { return flag; });
    };
    ASSERT_TRUE(proofs.offer({{0, 4096}}));
    // The other two ranges are offered only after the first has started; otherwise it might itself
    // still be in the queue.
    ASSERT_TRUE(await(shared->firstStarted));
    ASSERT_TRUE(proofs.offer({{4096, 4096}}));
    ASSERT_TRUE(proofs.offer({{8192, 4096}}));

    std::atomic<bool> returned{false};
    std::thread pass([&] {
        // The id is stored before awaitRoom is called, so the first question asked from inside it
        // is already recognised.
        shared->waiter = std::this_thread::get_id();
        proofs.awaitRoom(4096);
        returned = true;
    });
    ASSERT_TRUE(await(shared->waiting)) << "the pass did not wait with 8 KiB queued and a proof running";
    // By now the pass has asked whether to stop from inside awaitRoom, and the held proof still
    // blocks the queue, so it cannot have returned.
    EXPECT_FALSE(returned.load());
    {
        std::lock_guard lock(shared->mutex);
        // Letting the first proof go frees the worker for the two queued ranges, and their start
        // is what gives the pass its room.
        shared->release = true;
    }
    shared->changed.notify_all();
    pass.join();
    EXPECT_TRUE(returned.load());
    proofs.close();
}

// The finish takes what its listing proved, held between the two, only from the image as it was: a
// clip whose frames were overwritten after its listing is proven anew, and not found intact.
TEST_F(Operations, TheFinishProvesAnImageWrittenSinceItsListingAnew) {
    // The test overwrites clip bytes, so it works on its own copy and leaves the shared image
    // alone.
    const fsys::path image = _root / "rewritten.img";
    fsys::copy_file(_image, image);
    std::vector<store::ClipRecord> listed;
    {
        listing_proofs_fixture::EveryProofEndsWhileListing started;
        listed = scan::runDiscovery(image.string(), "rewritten", false);
    }
    ASSERT_GT(scan::listingProofCounts("rewritten").provenDuringListing, 0u);
    // Picks a clip that was intact at the listing and whose first run has at least 16 KiB, so that
    // a quarter of the run is enough to hit its frames.
    const auto deleted = std::find_if(listed.begin(), listed.end(), [](const store::ClipRecord& c) {
        return c.facts.origin == store::Origin::deleted && c.facts.assessment == store::Assessment::intact &&
               !c.extents.empty() && c.extents.front().length >= (16u << 10);
    });
    ASSERT_NE(deleted, listed.end());
    const auto& first = deleted->extents.front();
    {
        // in together with out opens the file without emptying it; out alone would cut the image
        // to nothing.
        std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
        // The zeros start in the middle of the run and cover a quarter of it, so they stay inside.
        // In a run of 16,384 bytes they fill bytes 8,192 to 12,287.
        out.seekp(static_cast<std::streamoff>(first.sourceOffset + first.length / 2));
        const std::vector<char> zeros(static_cast<size_t>(first.length / 4), 0);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const auto finished = scan::runFinish(std::nullopt, "rewritten", false, nullptr);
    // The clip is looked up again by offset and name, both of which the finish is expected to
    // leave as they were.
    const auto it = std::find_if(finished.begin(), finished.end(), [&](const store::ClipRecord& c) {
        return c.diskOffset == deleted->diskOffset && c.filename == deleted->filename;
    });
    ASSERT_NE(it, finished.end());
    EXPECT_NE(it->facts.assessment, store::Assessment::intact) << it->filename;
}

// A cancel while the listing runs and a proof of it is under way ends the scan as a cancel did before:
// its proofs are dropped, the results stored before stay as they were, and the next finish proves
// every clip at risk, as an unbroken scan does.
TEST_F(Operations, ACancelWhileTheListingsProofsRunKeepsThePreviousResults) {
    const std::string unfinished =
        "Frames not all decoded: the check was stopped before it finished this clip";
    const std::string project = "cancel_while_proving", unbroken = "not_cancelled_while_proving";
    const auto first = ops::scanDiskImageDiscovery(_image, project);
    const size_t atRisk = countAtRisk(first);
    ASSERT_GE(atRisk, 2u);
    // Taken before the cancelled scan, so the comparison afterwards covers the text of each clip
    // and not just their number.
    const auto before = verdicts(project);

    // The callbacks hold these by reference, so they are declared outside the block of the
    // settings object, which puts the defaults back before they go out of scope.
    std::mutex mutex;
    std::condition_variable started;
    bool proofStarted = false;
    std::atomic<int> handedOver{0};
    std::string error;
    {
        ListingProofsSetTo cancelling(
            {.enabled = true,
             // The listing waits for the first proof to start, so that the cancel finds both running.
             .onHandedOver =
                 [&](const std::string&) {
                     // The old value is tested, so the first call sees 0 and waits, while later
                     // ones return at once and do not hold up the cancelled listing.
                     if (handedOver++ > 0) return;
                     std::unique_lock lock(mutex);
                     started.wait_for(lock, std::chrono::seconds(60), [&] { return proofStarted; });
                 },
             .onProofStarted =
                 [&](const std::string& id) {
                     // The cancel comes before the flag is set, so when the listing wakes up its
                     // cancel has already been asked for.
                     ops::cancelScan(id);
                     std::lock_guard lock(mutex);
                     proofStarted = true;
                     started.notify_all();
                 }});
        error = errorOf([&] { ops::scanDiskImageDiscovery(_image, project); });
    }
    // Shows that both callbacks really ran. A listing that handed nothing over would pass the
    // checks below without having tested the cancel.
    ASSERT_GT(handedOver.load(), 0);
    ASSERT_TRUE(proofStarted);
    EXPECT_EQ(error, "scan cancelled");
    EXPECT_FALSE(ops::scanProgress(project)) << "the cancelled scan's job is gone";
    EXPECT_EQ(verdicts(project), before) << "the results stored before the cancel changed";
    EXPECT_EQ(ops::getProjectResultPhaseStatus(project), "discovery_pending");

    // A finish stopped at once marks every clip at risk unfinished, none of them proven.
    EXPECT_EQ(
        errorOf([&] { scan::runFinish(std::nullopt, project, false, [](const auto&) { return false; }); }),
        "scan cancelled");
    size_t marked = 0;
    for (const auto& c : ops::loadClips(project)) {
        const std::vector<std::string> reasons =
            c.confidence ? c.confidence->reasons : std::vector<std::string>{};
        // The finish was stopped at its first report, so a clip at risk must carry the mark
        // exactly once and, next to it, no reason that tells of a full decode.
        const bool says = std::count(reasons.begin(), reasons.end(), unfinished) == 1;
        marked += says;
        for (const auto& r : reasons) {
            if (says) {
                EXPECT_EQ(r.find("without error"), std::string::npos) << r;
            }
        }
    }
    EXPECT_EQ(marked, atRisk);

    scan::runFinish(std::nullopt, project, false, nullptr);
    {
        // The reference does without early proofs, so the comparison also shows that none of the
        // dropped ones found its way into the result.
        ListingProofsSetTo off({.enabled = false});
        ops::scanDiskImageDiscovery(_image, unbroken);
        scan::runFinish(std::nullopt, unbroken, false, nullptr);
    }
    EXPECT_EQ(verdicts(project), verdicts(unbroken));
}

TEST_F(Operations, SalvageStreamCarriesCancelAndBusyAsItemErrors) {
    const std::string project = "stream";
    ops::scanDiskImageDiscovery(_image, project);
    {
        // The block ends the lease before the next stream starts, which would otherwise be refused
        // as well.
        auto lease = scan::ScanService::instance().begin(project, scan::JobKind::discovery);
        auto items = salvageStream(project);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0], "project scan already active");
    }
    g_cancelProjectOnFirstItem = project;
    auto cancelled = salvageStream(project);
    // Cleared so that the next stream on the same project runs to its end.
    g_cancelProjectOnFirstItem.clear();
    ASSERT_FALSE(cancelled.empty());
    // Items before the cancel took effect may carry no error, so only the last one is checked.
    EXPECT_EQ(cancelled.back(), "scan cancelled");
    auto completed = salvageStream(project);
    ASSERT_GT(completed.size(), 2u);
    for (const auto& e : completed) EXPECT_FALSE(e);
    EXPECT_EQ(ops::getProjectResultPhaseStatus(project), "completed");
    // A project that was never scanned ends its stream at once, with neither an item nor an error,
    // and still has no phase.
    EXPECT_TRUE(salvageStream("never_scanned").empty());
    EXPECT_FALSE(ops::getProjectResultPhaseStatus("never_scanned"));
}

TEST_F(Operations, ProgressIsAnsweredWhileAScanRuns) {
    const std::string project = "progress";
    std::atomic<bool> done{false};
    std::thread worker([&] {
        ops::scanDiskImageDiscovery(_image, project);
        done = true;
    });
    std::vector<rec::ScanProgressStatus> seen;
    // Polls without a pause so that it sees as many states of a short scan as it can. The query
    // has a value only while the job runs, so nothing is recorded before it starts.
    while (!done) {
        if (auto p = ops::scanProgress(project)) seen.push_back(*p);
    }
    worker.join();
    ASSERT_FALSE(seen.empty());
    // The highest position seen while carving. Other stages are left out of the comparison, as
    // their numbers are checked by stageDone alone.
    uint64_t last = 0;
    for (const auto& p : seen) {
        EXPECT_LE(static_cast<int>(p.stage), 16);
        if (p.stage == rec::ScanStage::carving) {
            EXPECT_EQ(p.totalBytes, fsys::file_size(_image));
            EXPECT_GE(p.bytesScanned, last);
            EXPECT_LE(p.bytesScanned, p.totalBytes);
            last = p.bytesScanned;
        }
        // The total may be absent; where there is one, the work done must not go past it.
        if (p.stageTotal) {
            EXPECT_LE(p.stageDone, *p.stageTotal);
        }
    }
    EXPECT_FALSE(ops::scanProgress(project));
}

TEST_F(Operations, ScopedProjectsKeepWhatTheirIntentAsksFor) {
    struct Case {
        const char* intent;
        // The test's own statement of what the intent asks for, used both to work out the expected
        // number and to check each stored clip.
        std::function<bool(const rec::RecoveredClip&)> belongs;
    };
    std::vector<Case> cases = {
        {"deleted_files", [](const auto& c) { return c.facts.origin == "deleted"; }},
        {"damaged_visible_files",
         [](const auto& c) { return c.facts.origin == "live" && c.facts.assessment != "intact"; }},
        {"everything", [](const auto&) { return true; }},
    };
    // An unscoped listing of the same image gives the full set, from which the expected share of
    // each intent is counted.
    auto all = ops::scanDiskImageDiscovery(_image, "reference");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.intent);
        std::string id = ops::createScopedRecoveryProject("USB", _image, k.intent, "image", std::nullopt);
        // The id has to keep to letters, digits, dash and underscore after its prefix, which
        // leaves out the slashes and dots that could form a path.
        EXPECT_TRUE(std::regex_match(id, std::regex("^@scope-v1-[A-Za-z0-9_-]+$"))) << id;
        EXPECT_EQ(ops::getScopedRecoveryIntent(id), k.intent);
        // Creating the project stores its intent but no result, so it has no phase until its first
        // scan.
        EXPECT_FALSE(ops::getProjectResultPhaseStatus(id));
        ops::scanScopedDiskImageDiscovery(_image, id);
        auto stored = ops::loadScopedClips(id, _image);
        size_t expected = static_cast<size_t>(std::count_if(all.begin(), all.end(), k.belongs));
        EXPECT_EQ(stored.size(), expected);
        for (const auto& c : stored) EXPECT_TRUE(k.belongs(c)) << c.filename;
        // Without this an intent that matched nothing would pass, as zero stored clips would equal
        // zero expected ones.
        EXPECT_GT(stored.size(), 0u);
        ops::finishScopedRecoveryResults(_image, id);
        EXPECT_EQ(ops::getProjectResultPhaseStatus(id), "completed");
        // The history query is given no image path, so it has to answer from what is stored, and
        // after a finish it reports no work left on the source.
        auto history = ops::getScopedRawHistoricalSnapshot(id);
        EXPECT_EQ(history.clips.size(), stored.size());
        EXPECT_FALSE(history.needsSourceWork);
        EXPECT_EQ(ops::getScopedProjectResultSnapshot(id, _image).phase, "completed");
    }
    EXPECT_GT(countDeleted(all), 5u);
}

TEST_F(Operations, ScopedProjectsRefuseWhatTheyCannotVouchFor) {
    // A device is refused even though a token is given, and the answer is a fixed code, compared
    // as a whole. The two messages below are checked by their beginning only.
    EXPECT_EQ(errorOf([&] {
                  ops::createScopedRecoveryProject("USB", "/dev/sdz", "everything", "raw_device", "token");
              }),
              "scoped_raw_fresh_selection_required");
    EXPECT_EQ(errorOf([&] {
                  ops::createScopedRecoveryProject("USB", _image, "all", "image", std::nullopt);
              }).find("Unsupported recovery intent"),
              0u);
    EXPECT_EQ(errorOf([&] {
                  ops::createScopedRecoveryProject("x", (_root / "missing.img").string(), "everything",
                                                   "image", std::nullopt);
              }).find("File not found:"),
              0u);
    // Another version, a step up out of the folder, an empty name, a slash, and the bare prefix.
    // Each is refused in the same words by scoped and plain calls alike, so loadClips too has to
    // recognise the prefix.
    for (const char* bad : {"@scope-v2-abc", "@scope-v1-../../x", "@scope-v1-", "@scope-v1-a/b", "@scope-"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { ops::getScopedRecoveryIntent(bad); }), "Unsupported scoped project ID");
        EXPECT_EQ(errorOf([&] { ops::loadClips(bad); }), "Unsupported scoped project ID");
        EXPECT_EQ(errorOf([&] { ops::scanScopedDiskImageDiscovery(_image, bad); }),
                  "Unsupported scoped project ID");
    }
    // This id has a valid form but no project behind it, so it gets past the check of the form and
    // fails at the lookup.
    EXPECT_EQ(
        errorOf([&] { ops::loadScopedClips("@scope-v1-neverMade", _image); }).find("Unknown scoped project"),
        0u);
    std::string id = ops::createScopedRecoveryProject("img", _image, "everything", "image", std::nullopt);
    // The project is tied to the image it was made for, and a copy with another path is refused as
    // a different source.
    velmora::testing::copySparse(_image, (_root / "other.img").string());
    EXPECT_NE(errorOf([&] {
                  ops::scanScopedDiskImageDiscovery((_root / "other.img").string(), id);
              }).find("source mismatch"),
              std::string::npos);
}

TEST_F(Operations, LiveScansReportFailuresWithTheirPrefixes) {
    std::string random = (_root / "random.img").string();
    {
        std::ofstream out(random, std::ios::binary);
        // The multiplication wraps in unsigned arithmetic, so the bytes look random but are the
        // same in each run. For i = 1, 2654435761 >> 13 is 324027, whose low byte is 187. The file
        // has 1,048,576 bytes.
        for (int i = 0; i < 1 << 20; ++i) out.put(static_cast<char>((i * 2654435761u) >> 13));
    }
    struct Case {
        std::string path;
        const char* prefix;
    };
    // A missing file, a file without a filesystem, and a folder given in place of an image.
    for (const auto& k : std::vector<Case>{{(_root / "nope.img").string(), "File not found:"},
                                           {random, "Invalid filesystem:"},
                                           {_root.string(), "Invalid filesystem:"}}) {
        SCOPED_TRACE(k.path);
        EXPECT_EQ(errorOf([&] { ops::scanImageLiveClips(k.path, "live"); }).rfind(k.prefix, 0), 0u);
        // The discovery accepts the file without a filesystem, so only the other two have to fail
        // there; what it makes of that file is checked after the loop.
        if (k.path != random) {
            EXPECT_EQ(errorOf([&] { ops::scanDiskImageDiscovery(k.path, "disc"); }).rfind(k.prefix, 0), 0u);
        }
        if (k.path != _root.string()) {
            EXPECT_EQ(ops::detectFilesystemLabel(k.path), "unknown");
        }
    }
    // Without any boot sector the discovery searches every sector, and says so.
    EXPECT_TRUE(ops::scanDiskImageDiscovery(random, "disc").empty());
    auto trust = ops::projectMetadataTrust("disc");
    EXPECT_EQ(trust.state, rec::MetadataTrustState::degraded);
    // The explanation is read from unused1, which in spite of its name holds the text shown here
    // when the check fails.
    EXPECT_NE(trust.unused1.find("no readable boot sector"), std::string::npos) << trust.unused1;
    EXPECT_EQ(
        errorOf([&] { ops::scanMountedDrive((_root / "nope").string(), "m"); }).rfind("File not found:", 0),
        0u);
    // The reason is worked out from the message alone, so the wordings used here are part of the
    // contract: a message that fits none of them becomes "other".
    EXPECT_EQ(ops::scanFailureReason("scan cancelled"), "cancelled");
    EXPECT_EQ(ops::scanFailureReason("Invalid filesystem: no FAT"), "invalid_filesystem");
    EXPECT_EQ(ops::scanFailureReason("IO error: read failed"), "io_error");
    EXPECT_EQ(ops::scanFailureReason("something else"), "other");
    EXPECT_EQ(ops::detectFilesystemLabel(_image), "FAT32");
    EXPECT_TRUE(ops::validateDiskImage(_image));
    EXPECT_EQ(ops::scanSourceSize(_image), fsys::file_size(_image));
}

TEST_F(Operations, MetadataTrustTellsADirtyVolumeAndAnotherDrive) {
    // The FAT32 clean-shutdown bit (FAT[1] bit 27) cleared, as the car leaves it when power is cut.
    fsys::path dirty = _root / "dirty.img";
    velmora::testing::copySparse(_image, dirty.string());
    {
        std::fstream f(dirty, std::ios::in | std::ios::out | std::ios::binary);
        char boot[512];
        f.read(boot, 512);
        // The boot sector stores numbers with the low byte first. The casts to uint8_t keep a byte
        // above 127 from being widened as a negative number and spoiling the sum.
        uint16_t bytesPerSector = static_cast<uint8_t>(boot[11]) | (static_cast<uint8_t>(boot[12]) << 8);
        uint16_t reserved = static_cast<uint8_t>(boot[14]) | (static_cast<uint8_t>(boot[15]) << 8);
        // The first FAT follows the reserved sectors. 4 skips entry 0 and 3 goes to the top byte
        // of entry 1. With 32 reserved sectors of 512 bytes that is 16,384 + 7 = 16,391.
        f.seekg(reserved * bytesPerSector + 4 + 3);
        char top = 0;
        f.read(&top, 1);
        // Bit 27 of the entry is bit 3 of its top byte, as 27 - 24 = 3, and that is the mask 0x08.
        // The other bits stay as they are.
        top = static_cast<char>(top & ~0x08);
        // The read moved the position on by one, so it has to be set back. A file stream also
        // needs a seek between a read and a write.
        f.seekp(reserved * bytesPerSector + 4 + 3);
        f.write(&top, 1);
    }
    // Before the first scan there is nothing to judge, and the answer is unknown rather than an
    // error.
    EXPECT_EQ(ops::projectMetadataTrust("trust").state, rec::MetadataTrustState::unknown);
    ops::scanDiskImageDiscovery(dirty.string(), "trust");
    EXPECT_EQ(ops::projectMetadataTrust("trust").state, rec::MetadataTrustState::dirtyOnly);
    // Scanning the unchanged image into the same project replaces the verdict, so the dirty state
    // does not stick to the project.
    ops::scanDiskImageDiscovery(_image, "trust");
    EXPECT_EQ(ops::projectMetadataTrust("trust").state, rec::MetadataTrustState::complete);
    EXPECT_TRUE(ops::reconcileRawProjectLayouts(_image, "trust"));
    // Another drive in place of the project's.
    const auto& other = velmora::testing::teslaCamImage("exfat");
    // The refusal is also stored: the trust read next has changed from complete to differentVolume
    // without a new scan.
    EXPECT_FALSE(ops::reconcileRawProjectLayouts(other.imagePath, "trust"));
    EXPECT_EQ(ops::projectMetadataTrust("trust").state, rec::MetadataTrustState::differentVolume);
    EXPECT_FALSE(ops::reconcileRawProjectLayouts((_root / "gone.img").string(), "trust"));
}

TEST_F(Operations, LiveScanOfAnImageListsOnlyItsFiles) {
    auto clips = ops::scanImageLiveClips(_image, "live");
    EXPECT_EQ(countDeleted(clips), 0u);
    EXPECT_EQ(clips.size(), scan_fixture::clipsWithStatus("live").size() +
                                scan_fixture::clipsWithStatus("encrypted").size());
    // A live scan completes the project by itself, with no finish after it.
    EXPECT_EQ(ops::getProjectResultPhaseStatus("live"), "completed");
}

TEST_F(Operations, MountedDriveScanReadsTheFolders) {
    fsys::path mount = _root / "mnt";
    fsys::create_directories(mount / "TeslaCam" / "RecentClips");
    fsys::create_directories(mount / "TeslaCam" / "SentryClips" / "2024-05-02_11-30-00");
    fsys::create_directories(mount / "Music");
    auto source = source::FileBlockSource::open(_image);
    auto live = scan_fixture::clipsWithStatus("live");
    // Puts a clip together from the image by reading its extents in order, each one behind the
    // last. The extents must not add up to more than the size the fixture states, which is the
    // size of the buffer.
    auto copyOut = [&](const nlohmann::json& t, const fsys::path& to) {
        std::vector<char> bytes(t["size"].get<size_t>());
        size_t at = 0;
        for (const auto& e : t["extents"]) {
            source->readAt(e[0].get<uint64_t>(), bytes.data() + at, e[1].get<size_t>());
            at += e[1].get<size_t>();
        }
        std::ofstream(to, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    copyOut(live[0], mount / "TeslaCam" / "RecentClips" / live[0]["name"].get<std::string>());
    copyOut(live[10],
            mount / "TeslaCam" / "SentryClips" / "2024-05-02_11-30-00" / live[10]["name"].get<std::string>());
    // A real clip outside the scanned folders, which must not be listed.
    copyOut(live[1], mount / "Music" / "not-a-tesla-folder.mp4");
    // The link has the name of a clip but points outside the drive. The scan has to pass it over,
    // so two clips are expected from four entries.
    fsys::create_symlink("/etc/passwd", mount / "TeslaCam" / "RecentClips" / "2024-05-01_10-00-00-front.mp4");

    auto clips = ops::scanMountedDrive(mount.string(), "mounted");
    ASSERT_EQ(clips.size(), 2u);
    for (const auto& c : clips) {
        EXPECT_EQ(c.facts.origin, "live");
        EXPECT_EQ(c.facts.assessment, "intact");
        // Files on a mounted drive have no place on an image, so the offset is 0 and the path has
        // to identify them.
        EXPECT_EQ(c.diskOffset, 0u);
        // The source path is the clip's folder on the drive; with the name it finds the file.
        ASSERT_TRUE(c.sourcePath);
        EXPECT_EQ(scan_fixture::sha256File(mount / *c.sourcePath / c.filename),
                  c.filename == live[0]["name"] ? live[0]["sha256"] : live[10]["sha256"]);
    }
    // The checks by index rely on the order of the result, with RecentClips before SentryClips.
    EXPECT_EQ(clips[0].sourcePath, "TeslaCam/RecentClips");
    EXPECT_EQ(clips[1].sourcePath, "TeslaCam/SentryClips/2024-05-02_11-30-00");
    EXPECT_EQ(clips[1].folder, "SentryClips");

    // The export finds each file through the store, given the folder the application holds.
    const fsys::path out = _root / "mounted-out";
    fsys::create_directories(out);
    std::vector<rec::BatchRecoveryClip> batch;
    // Both clips have offset 0, so in this batch the id, the source path and the name are what
    // tells them apart.
    for (const auto& c : clips)
        batch.push_back({c.id, c.diskOffset, c.size, c.originalFilename, c.sourcePath, c.filename});
    ops::beginExportOperation("export-mounted-1");
    const auto saved =
        ops::recoverClipsBatch(mount.string(), batch, out.string(), "mounted", "export-mounted-1", {});
    ops::endExportOperation("export-mounted-1");
    EXPECT_EQ(saved.saved, 2);
    // The exported file is looked for directly in the output folder, under its own name, and has
    // to match the fixture's hash byte for byte.
    EXPECT_EQ(scan_fixture::sha256File(out / live[10]["name"].get<std::string>()), live[10]["sha256"]);
}

}  // namespace

namespace {

// Linux keeps one entry in /proc/self/task for each thread of the process, so counting them
// includes threads started by libraries, which the pool knows nothing of.
int threadsOfThisProcess() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fsys::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

// Every check of a scan runs as jobs of the one worker pool: scans posted at once never take the
// process past the pool's bound, however many each would like to run beside it.
TEST_F(Operations, ManyScansPostedAtOnceStayWithinThePoolsThreads) {
    // The pools' own bound, and this thread, which waits for the scans.
    const int limit = runtime::workerThreadLimit() + 1;
    // Far more scans than the pool has threads, so that a scan which started threads of its own
    // would soon push the count past the limit.
    constexpr int kScans = 300;
    // Many short live clips: each scan spends its time checking them.
    const fsys::path clips = _root / "clips";
    fsys::create_directories(clips);
    const fsys::path clip = clips / "one.mp4";
    // One second at ten pictures a second, 160 by 120: cheap to decode, so the scans are many and
    // short.
    velmora::testing::runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=10 -t 1 "
        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
        velmora::testing::shellQuote(clip.string()));
    // Sixty names share one encoded file through links. i / 4 moves the minute on after each four:
    // i = 4 gives minute 11 and front4, i = 59 gives minute 24 and back59. The number at the end
    // keeps the names apart.
    for (int i = 0; i < 60; ++i)
        fsys::create_symlink(clip,
                             clips / ("2024-05-01_10-" + std::to_string(10 + i / 4) + "-00-" +
                                      std::string(i % 4 ? "back" : "front") + std::to_string(i) + ".mp4"));
    const std::string image = (_root / "many.img").string();
    const std::string q = velmora::testing::shellQuote(image);
    // The mtools commands write into the image directly, so the test needs neither a mount nor the
    // rights for one.
    velmora::testing::runCommand(
        "truncate -s 64M " + q + " && mkfs.vfat -F 32 " + q + " > /dev/null && " +
        "MTOOLS_SKIP_CHECK=1 mmd -i " + q + " ::/TeslaCam ::/TeslaCam/RecentClips && " +
        "MTOOLS_SKIP_CHECK=1 mcopy -i " + q + " " + velmora::testing::shellQuote(clips.string()) +
        "/2024* ::/TeslaCam/RecentClips/");
    std::mutex mutex;
    std::condition_variable finished;
    int done = 0;
    std::vector<std::string> failures;
    for (int i = 0; i < kScans; ++i) {
        // i is captured by value because the loop changes it before the job runs. The rest is
        // captured by reference, which holds because the test waits for all jobs before it
        // returns.
        runtime::submitJob([&, i] {
            std::string failure;
            // The exception is kept as text so that the job still reaches the count below;
            // otherwise the waiting loop would never see all scans done.
            try {
                scan::runDiscovery(image, "threads-" + std::to_string(i), false);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // Held until after the notify: the main thread cannot see the last count, leave the
            // test and destroy the condition variable while a job is still using it.
            std::lock_guard lock(mutex);
            if (!failure.empty()) failures.push_back(failure);
            ++done;
            finished.notify_all();
        });
    }
    int peak = 0;
    int outsidePool = 0;  // threads beside the pool's workers, this one included
    std::unique_lock lock(mutex);
    while (done < kScans) {
        // The jobs need this mutex to report, so it is free while the threads are counted.
        lock.unlock();
        // The process first: a worker started in between only makes the difference smaller.
        const int threads = threadsOfThisProcess();
        peak = std::max(peak, threads);
        // The thread that waits here is the one allowed outside the pool. With 9 threads and 8
        // workers the difference is 1, and a scan with a helper thread of its own would make it 2.
        outsidePool = std::max(outsidePool, threads - runtime::workerThreadCount());
        lock.lock();
        // Wakes after 2 milliseconds at the latest to take another sample, as the peak can only be
        // found by looking often while the scans run.
        finished.wait_for(lock, std::chrono::milliseconds(2), [&] { return done == kScans; });
    }
    // The message after the check is evaluated only when the check fails, and then the list has a
    // first element to show.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_LE(peak, limit) << "threads at the peak of " << kScans << " scans";
    EXPECT_LE(outsidePool, 1) << "threads that are not the pool's";
    // Shows that the samples were taken while workers existed; a peak of 1 would make both bounds
    // above hold without meaning anything.
    EXPECT_GT(peak, 1);
}
