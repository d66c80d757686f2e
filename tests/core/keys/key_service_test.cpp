#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core_ops.h"
#include "crypto/encrypted_clip.h"
#include "encrypted_fixture.h"
#include "fat_image.h"
#include "key_stand_in.h"
#include "keys/encrypted_work.h"
#include "keys/key_cache.h"
#include "keys/key_service_client.h"
#include "media_fixtures.h"
#include "scan/scan_service.h"
#include "store/project_store.h"
#include "test_project.h"

namespace quintrel::keys {
namespace {
namespace fx = testing::fixtures;
namespace fsys = std::filesystem;
using store::CameraPosition;
using testing::TestProject;

constexpr const char* kGood = "eyJhbGciOiJSUzI1NiJ9.good-8f1c2d9e.c2lnbmF0dXJl";
constexpr const char* kSlow = "eyJhbGciOiJSUzI1NiJ9.slow-55aa01.c2lnbmF0dXJl";
constexpr const char* kMalformed = "eyJhbGciOiJSUzI1NiJ9.malformed-77b3.c2lnbmF0dXJl";
constexpr const char* kFlaky = "eyJhbGciOiJSUzI1NiJ9.flaky-19cc4e.c2lnbmF0dXJl";
constexpr const char* kRejected = "eyJhbGciOiJSUzI1NiJ9.rejected-0d93f1.c2lnbmF0dXJl";
constexpr const char* kGoodAgain = "eyJhbGciOiJSUzI1NiJ9.good-again-4e21.c2lnbmF0dXJl";
constexpr const char* kItemErrors = "eyJhbGciOiJSUzI1NiJ9.item-errors-6a0b.c2lnbmF0dXJl";
constexpr const char* kPartial = "eyJhbGciOiJSUzI1NiJ9.partial-93c7.c2lnbmF0dXJl";
constexpr const char* kDown = "eyJhbGciOiJSUzI1NiJ9.down-5d12.c2lnbmF0dXJl";
constexpr const char* kForbidden = "eyJhbGciOiJSUzI1NiJ9.forbidden-0c44.c2lnbmF0dXJl";
constexpr const char* kStall = "eyJhbGciOiJSUzI1NiJ9.stall-71fe.c2lnbmF0dXJl";
constexpr const char* kTrickle = "eyJhbGciOiJSUzI1NiJ9.trickle-2b8d.c2lnbmF0dXJl";

const testing::TestCar& carA() {
    static const auto c = testing::makeTestCar("5YJ3E7EB0KF000001");
    return c;
}
// A car of another account: the stand-in does not know it.
const testing::TestCar& carB() {
    static const auto c = testing::makeTestCar("LRW3E7EB0NC000002");
    return c;
}

testing::KeyStandIn* standIn = nullptr;

class StandInEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        TestProject::dataRoot();
        standIn = new testing::KeyStandIn({carA()},
                                          {{kGood, "ok"},
                                           {kGoodAgain, "ok"},
                                           {kSlow, "slow"},
                                           {kMalformed, "malformed"},
                                           {kFlaky, "flaky"},
                                           {kItemErrors, "item_errors"},
                                           {kPartial, "partial"},
                                           {kDown, "down"},
                                           {kForbidden, "forbidden"},
                                           {kStall, "stall"},
                                           {kTrickle, "trickle"}},
                                          30);
        ::setenv("QUINTREL_KEY_SERVICE_URL", standIn->url().c_str(), 1);
    }
    void TearDown() override { delete standIn; }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

struct Planned {
    std::string id;
    fsys::path plain;
    const testing::TestCar* car = nullptr;  // none: a plain clip
    bool lyingSize = false;
};

// A project whose encrypted clips were made from ordinary clips with the car's format.
class EncryptedProject {
  public:
    EncryptedProject(const std::string& name, const std::vector<Planned>& clips) : _project(name) {
        int n = 0;
        for (const auto& c : clips) {
            TestProject::Clip clip;
            clip.id = c.id;
            clip.filename = "2026-01-01_10-0" + std::to_string(n++ % 10) + "-00-" + c.id + ".mp4";
            clip.camera = CameraPosition::front;
            clip.folder = c.car ? "EncryptedClips" : "RecentClips";
            if (c.car) {
                auto bytes = testing::encryptClip(fx::readFile(c.plain), *c.car, testing::randomFileKey());
                if (c.lyingSize) testing::putBe64(bytes, 0, bytes.size());
                clip.file = fx::dir() / ("encrypted-" + name + "-" + c.id + ".bin");
                fx::writeFile(clip.file, bytes);
                clip.encrypted = true;
                clip.assessment = store::Assessment::pending;
            } else {
                clip.file = c.plain;
            }
            _plain[c.id] = c.plain;
            _names[c.id] = clip.filename;
            _project.add(clip);
        }
        _project.build();
    }

    const std::string& id() const { return _project.projectId(); }
    std::string image() const { return _project.imagePath(); }
    fsys::path destination(const std::string& name) const {
        auto d = _project.folder() / name;
        fsys::create_directories(d);
        return d;
    }
    std::vector<uint8_t> plain(const std::string& clipId) const { return fx::readFile(_plain.at(clipId)); }
    const std::string& name(const std::string& clipId) const { return _names.at(clipId); }
    store::ClipRecord stored(const std::string& clipId) const {
        return *store::ProjectStore::open(id()).findClip(clipId);
    }

    rec::BatchDecryptResult decrypt(const std::optional<std::string>& token,
                                    const std::vector<std::string>& ids, const fsys::path& destination,
                                    media::CancelFlag cancel = {}) const {
        return EncryptedWork::decryptAndExport(token, id(), ids, image(), destination.string(), "op-" + id(),
                                               cancel);
    }

    rec::PreviewResult pass(const std::optional<std::string>& token, std::optional<uint32_t> limit = 50,
                            bool fused = false,
                            std::vector<rec::KeyFetchProgress>* progress = nullptr) const {
        return EncryptedWork::runPass({id(), image(), token, limit, fused},
                                      [&](const rec::KeyFetchProgress& p) {
                                          if (progress) progress->push_back(p);
                                          return true;
                                      });
    }

  private:
    TestProject _project;
    std::map<std::string, fsys::path> _plain;
    std::map<std::string, std::string> _names;
};

std::vector<Planned> mixedClips() {
    return {{"a-front", fx::h264Clip(), &carA()},
            {"a-back", fx::hevcClip(), &carA()},
            {"b-front", fx::siblingH264Clip(), &carB()},
            {"lying", fx::h264Clip(), &carA(), true},
            {"plain", fx::faststartClip()}};
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += s + "\n";
    return out;
}

TEST(KeyService, DecryptAndExportWritesThePlaintextAndAsksForEachKeyOnce) {
    EncryptedProject project("decrypt", mixedClips());
    const auto ready = EncryptedWork::readiness(project.id(), project.image(),
                                                {"a-front", "a-back", "b-front", "lying", "plain"});
    EXPECT_EQ(ready.ready, std::vector<std::string>{"plain"});
    EXPECT_EQ(ready.needLogin, (std::vector<std::string>{"a-front", "a-back", "b-front"}));
    ASSERT_EQ(ready.unavailable.size(), 1u);
    EXPECT_EQ(ready.unavailable[0].clipId, "lying");
    EXPECT_NE(ready.unavailable[0].reason.find("does not fit"), std::string::npos)
        << ready.unavailable[0].reason;

    standIn->clearRequests();
    const auto first =
        project.decrypt(kGood, {"a-front", "a-back", "b-front", "lying"}, project.destination("one"));
    EXPECT_EQ(first.requested, 4);
    EXPECT_EQ(first.saved, 2);
    EXPECT_EQ(first.failed, 2);
    EXPECT_FALSE(first.stopped.value_or(false));
    EXPECT_FALSE(first.stopError.has_value());
    EXPECT_EQ(first.keyFetches, 1);
    EXPECT_EQ(first.keyFetchStatus, "ok");
    ASSERT_EQ(first.rows.size(), 4u);
    EXPECT_EQ(first.rows[0].outcome, "published");
    EXPECT_EQ(first.rows[1].outcome, "published");
    EXPECT_EQ(first.rows[2].outcome, "failed");
    const std::string errors = joined(first.errors);
    EXPECT_NE(
        errors.find(project.name("b-front") + ": Tesla cannot supply the clip's key (vehicle not found"),
        std::string::npos)
        << errors;
    EXPECT_NE(errors.find(project.name("lying") + ": "), std::string::npos) << errors;
    for (const char* id : {"a-front", "a-back"}) {
        EXPECT_EQ(fx::readFile(project.destination("one") / project.name(id)), project.plain(id)) << id;
        EXPECT_TRUE(project.stored(id).recoveredAt.has_value());
    }
    EXPECT_FALSE(fsys::exists(project.destination("one") / project.name("b-front")));
    const auto requests = standIn->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].count, 3u);
    struct stat st {};
    ASSERT_EQ(::stat((store::ProjectStore::projectFolder(project.id()) / "file_keys.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the keys are readable by the user alone";

    // The keys are at hand now, and Tesla's refusal is remembered: nothing is asked again.
    standIn->clearRequests();
    const auto second = project.decrypt(kGood, {"a-front", "a-back", "b-front"}, project.destination("one"));
    EXPECT_EQ(second.saved, 2);
    EXPECT_EQ(second.keyFetches, 0);
    EXPECT_EQ(second.keyFetchStatus, "cached");
    EXPECT_TRUE(standIn->requests().empty());
    ASSERT_TRUE(second.rows[0].uniqueFilename.has_value()) << "the first copy is not replaced";
    EXPECT_EQ(fx::readFile(project.destination("one") / *second.rows[0].uniqueFilename),
              project.plain("a-front"));

    const auto after = EncryptedWork::readiness(project.id(), project.image(), {"a-front", "b-front"});
    EXPECT_EQ(after.ready, std::vector<std::string>{"a-front"});
    ASSERT_EQ(after.unavailable.size(), 1u);
    EXPECT_EQ(after.unavailable[0].clipId, "b-front");
    EXPECT_EQ(EncryptedWork::undecryptedCount(project.id()), 2);  // b-front and the unparsed one
}

TEST(KeyService, WithoutATokenOnlyKeysAtHandAreUsed) {
    EncryptedProject project("offline", {{"a-front", fx::h264Clip(), &carA()}});
    standIn->clearRequests();
    const auto result = project.decrypt(std::nullopt, {"a-front"}, project.destination("out"));
    EXPECT_EQ(result.saved, 0);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.keyFetchStatus, "offline");
    EXPECT_NE(joined(result.errors).find("sign in to the Tesla account"), std::string::npos);
    EXPECT_TRUE(standIn->requests().empty());
    EXPECT_TRUE(fsys::is_empty(project.destination("out")));
}

TEST(KeyService, ARejectedTokenIsReportedAsExpired) {
    EncryptedProject project("rejected", {{"a-front", fx::h264Clip(), &carA()}});
    const auto result = project.decrypt(std::string(kRejected), {"a-front"}, project.destination("out"));
    EXPECT_EQ(result.keyFetchStatus, "http_401");
    EXPECT_EQ(result.failed, 1);
    EXPECT_NE(joined(result.errors).find("token expired"), std::string::npos) << joined(result.errors);
    EXPECT_TRUE(fsys::is_empty(project.destination("out")));

    try {
        project.pass(std::string(kRejected));
        ADD_FAILURE() << "a pass with a rejected token must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), kTokenExpiredText);
    }
    const auto fused = project.pass(std::string(kRejected), std::nullopt, true);
    EXPECT_EQ(fused.keyFetchStatus, "http_401");
    EXPECT_EQ(fused.settledFirst + fused.settledSecond + fused.settledThird, 0);
}

TEST(KeyService, KeysAreAskedForInBatchesOfAtMostThirty) {
    std::vector<Planned> clips;
    for (int i = 0; i < 35; ++i) clips.push_back({"clip-" + std::to_string(i), fx::h264Clip(), &carA()});
    EncryptedProject project("batches", clips);
    std::vector<std::string> ids;
    for (const auto& c : clips) ids.push_back(c.id);
    standIn->clearRequests();
    const auto result = project.decrypt(kGood, ids, project.destination("out"));
    EXPECT_EQ(result.saved, 35);
    EXPECT_EQ(result.keyFetches, 2);
    const auto requests = standIn->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].count, 30u);
    EXPECT_EQ(requests[1].count, 5u);
}

TEST(KeyService, PassesDecryptCheckAndPictureTheClips) {
    EncryptedProject project("passes", mixedClips());
    EXPECT_EQ(EncryptedWork::unpreviewedCount(project.id()), 4);

    // Offline nothing can be decrypted; only the clip whose header lies is settled.
    const auto offline = project.pass(std::nullopt);
    EXPECT_EQ(offline.keyFetchStatus, "offline");
    EXPECT_EQ(offline.settledFirst, 0);
    EXPECT_EQ(offline.settledSecond, 1);
    EXPECT_EQ(project.stored("lying").facts.assessment, store::Assessment::contentFailure);
    EXPECT_EQ(EncryptedWork::unpreviewedCount(project.id()), 3);
    EXPECT_EQ(EncryptedWork::missingKeyCount(project.id()), 3u);

    const auto one = project.pass(kGood, 1);
    EXPECT_EQ(one.settledFirst + one.settledThird, 1) << "the pass limit holds";
    EXPECT_EQ(EncryptedWork::unpreviewedCount(project.id()), 2);

    std::vector<rec::KeyFetchProgress> progress;
    const auto rest = project.pass(kGood, 50, false, &progress);
    EXPECT_EQ(rest.settledFirst + rest.settledThird, 2);
    EXPECT_EQ(EncryptedWork::unpreviewedCount(project.id()), 0);
    EXPECT_EQ(EncryptedWork::missingKeyCount(project.id()), 0u);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(progress.back().keysDone);
    EXPECT_EQ(progress.back().validationStage, 3);
    EXPECT_EQ(progress.back().validationDone, progress.back().validationTotal);

    for (const char* id : {"a-front", "a-back"}) {
        const auto c = project.stored(id);
        EXPECT_EQ(c.facts.assessment, store::Assessment::intact) << id;
        EXPECT_TRUE(c.decryptionData.has_value()) << id;
        EXPECT_EQ(c.videoWidth, 160) << id;
        EXPECT_EQ(c.disposition, store::Disposition::recoverable) << id;
    }
    EXPECT_EQ(project.stored("b-front").facts.assessment, store::Assessment::keyUnavailable);
    const auto pictures = ops::loadClipThumbnailsBatch(project.id(), {"a-front", "a-back", "b-front"});
    ASSERT_EQ(pictures.size(), 2u);
    for (const auto& p : pictures) {
        ASSERT_GE(p.jpeg.size(), 4u);
        EXPECT_EQ(p.jpeg[0], 0xFF);
        EXPECT_EQ(p.jpeg[1], 0xD8);
    }

    const auto idle = project.pass(kGood);
    EXPECT_EQ(idle.settledFirst + idle.settledSecond + idle.settledThird + idle.otherProgress, 0);
    EXPECT_EQ(idle.keyFetches, 0);
}

TEST(KeyService, PicturesOfEncryptedClipsComeOnceTheirKeysAreAtHand) {
    EncryptedProject project("pictures", {{"a-front", fx::h264Clip(), &carA()}});
    const auto record = project.stored("a-front");
    const auto before =
        ops::generateScopedCachedThumbnails(project.id(), project.image(), {"a-front"}, 320, 180, "t");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_FALSE(before[0].jpeg.has_value());
    EXPECT_TRUE(before[0].error.has_value());

    EncryptedWork::readiness(project.id(), project.image(), {"a-front"});
    project.decrypt(kGood, {"a-front"}, project.destination("out"));
    const auto cached =
        ops::generateScopedCachedThumbnails(project.id(), project.image(), {"a-front"}, 320, 180, "t");
    ASSERT_EQ(cached.size(), 1u);
    ASSERT_TRUE(cached[0].jpeg.has_value()) << cached[0].error.value_or("");
    const auto decoded = ops::decodeThumbnailsBatch(
        project.image(), project.id(), {{"a-front", record.diskOffset, record.size}}, 320, 180, true);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_TRUE(decoded[0].jpeg.has_value()) << decoded[0].error.value_or("");
}

TEST(KeyService, OnePassAtATimePerProject) {
    EncryptedProject project("busy", {{"a-front", fx::h264Clip(), &carA()}});
    auto lease = scan::ScanService::instance().begin(project.id(), scan::JobKind::discovery);
    try {
        project.pass(kGood);
        ADD_FAILURE() << "the pass must not run beside another job of the project";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "project scan already active");
    }
}

TEST(KeyService, CancelStopsASlowFetch) {
    EncryptedProject project("cancel", {{"a-front", fx::h264Clip(), &carA()}});
    media::CancelFlag cancel;
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto result = project.decrypt(std::string(kSlow), {"a-front"}, project.destination("out"), cancel);
    canceller.join();
    EXPECT_TRUE(result.stopped.value_or(false));
    EXPECT_EQ(result.stopError, std::optional<std::string>("operation cancelled"));
    EXPECT_EQ(result.saved, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the 30 s answer was not awaited";

    std::thread scanCancel([id = project.id()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while (!scan::ScanService::instance().cancel(id))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    try {
        project.pass(std::string(kSlow));
        ADD_FAILURE() << "the cancelled pass must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "operation cancelled");
    }
    scanCancel.join();
}

TEST(KeyService, MalformedAnswersAreRetriedThenSkippedUntilReset) {
    EncryptedProject project("malformed", {{"a-front", fx::h264Clip(), &carA()}});
    standIn->clearRequests();
    const auto first = project.decrypt(std::string(kMalformed), {"a-front"}, project.destination("out"));
    EXPECT_EQ(first.keyFetchStatus, "malformed_response");
    EXPECT_EQ(first.failed, 1);
    EXPECT_NE(joined(first.errors).find("cannot be read"), std::string::npos) << joined(first.errors);
    EXPECT_EQ(standIn->requests().size(), 3u) << "one try and two retries";

    standIn->clearRequests();
    project.decrypt(std::string(kMalformed), {"a-front"}, project.destination("out"));
    EXPECT_TRUE(standIn->requests().empty()) << "skipped until the reset";

    ops::resetTransientFekSkips();
    const auto good = project.decrypt(kGood, {"a-front"}, project.destination("out"));
    EXPECT_EQ(good.saved, 1);
    EXPECT_EQ(standIn->requests().size(), 1u);
}

TEST(KeyService, ATransientFailureIsRetriedWithACountdown) {
    EncryptedProject project("flaky", {{"a-front", fx::h264Clip(), &carA()}});
    std::vector<rec::KeyFetchProgress> progress;
    const auto result = project.pass(std::string(kFlaky), 50, false, &progress);
    EXPECT_EQ(result.settledFirst, 1);
    EXPECT_EQ(result.keyFetches, 3);
    EXPECT_EQ(result.keyFetchStatus, "ok");
    std::vector<int64_t> waits;
    for (const auto& p : progress)
        if (p.retryInSeconds > 0) waits.push_back(p.retryInSeconds);
    EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 1}));
}

// Whatever passes (an item error that is not the service's verdict, a partial answer, 503, 403, no
// answer in time) keeps nothing: the user hears that the service was not reached, and the next attempt
// after the reset asks again and decrypts.
TEST(KeyService, AFailureThatMayPassKeepsNoKeyUnavailable) {
    struct Case {
        const char* token;
        const char* status;
        size_t requests;  // to the service during the first attempt
    };
    for (const Case& c : {Case{kItemErrors, "partial_answer", 1}, Case{kPartial, "partial_answer", 1},
                          Case{kDown, "http_503", 3}, Case{kForbidden, "http_403", 3}}) {
        SCOPED_TRACE(c.token);
        EncryptedProject project(std::string("passing-") + c.status + std::to_string(c.requests),
                                 {{"a-front", fx::h264Clip(), &carA()}, {"a-back", fx::hevcClip(), &carA()}});
        ops::resetTransientFekSkips();
        standIn->clearRequests();
        const auto first =
            project.decrypt(std::string(c.token), {"a-front", "a-back"}, project.destination("one"));
        EXPECT_EQ(first.keyFetchStatus, c.status);
        EXPECT_LT(first.saved, 2);
        EXPECT_GE(first.failed, 1);
        EXPECT_NE(joined(first.errors).find(kUnreachableCode), std::string::npos) << joined(first.errors);
        EXPECT_EQ(standIn->requests().size(), c.requests);
        const auto ready = EncryptedWork::readiness(project.id(), project.image(), {"a-front", "a-back"});
        EXPECT_TRUE(ready.unavailable.empty()) << "a passing failure was kept as the service's verdict";

        ops::resetTransientFekSkips();
        const auto again = project.decrypt(kGood, {"a-front", "a-back"}, project.destination("two"));
        EXPECT_EQ(again.saved, 2) << joined(again.errors);
        for (const char* id : {"a-front", "a-back"})
            EXPECT_EQ(fx::readFile(project.destination("two") / project.name(id)), project.plain(id)) << id;
    }
}

// A service that accepts the request and then stalls, or trickles its answer a byte at a time, is cut off
// twenty seconds after the request started and not asked again in the same attempt.
TEST(KeyService, AStallOrATrickleEndsWithTheRequestsTimeLimit) {
    for (const char* token : {kStall, kTrickle}) {
        SCOPED_TRACE(token);
        EncryptedProject project(std::string("stalled-") + (token == kStall ? "stall" : "trickle"),
                                 {{"a-front", fx::h264Clip(), &carA()}});
        ops::resetTransientFekSkips();
        standIn->clearRequests();
        const auto result = project.decrypt(std::string(token), {"a-front"}, project.destination("out"));
        EXPECT_EQ(result.keyFetchStatus, "timeout");
        EXPECT_EQ(result.keyFetches, 1);
        EXPECT_EQ(result.saved, 0);
        const std::string errors = joined(result.errors);
        EXPECT_NE(errors.find(kUnreachableCode), std::string::npos) << errors;
        EXPECT_NE(errors.find("within 20 seconds"), std::string::npos) << errors;
        EXPECT_TRUE(EncryptedWork::readiness(project.id(), project.image(), {"a-front"}).unavailable.empty());

        ops::resetTransientFekSkips();
        EXPECT_EQ(project.decrypt(kGood, {"a-front"}, project.destination("out")).saved, 1);
    }
}

// The progress dialog's cancel ends a fetch that a stalled service holds, long before its time limit.
TEST(KeyService, CancelEndsAStalledFetch) {
    EncryptedProject project("stall-cancel", {{"a-front", fx::h264Clip(), &carA()}});
    ops::resetTransientFekSkips();
    media::CancelFlag cancel;
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel.cancel();
    });
    const auto result = project.decrypt(std::string(kStall), {"a-front"}, project.destination("out"), cancel);
    canceller.join();
    EXPECT_TRUE(result.stopped.value_or(false));
    EXPECT_EQ(result.stopError, std::optional<std::string>("operation cancelled"));
    EXPECT_TRUE(EncryptedWork::readiness(project.id(), project.image(), {"a-front"}).unavailable.empty());
}

// The service's own verdict that it does not know a key is kept, until the user signs in again.
TEST(KeyService, TheServicesVerdictLastsUntilTheNextSignIn) {
    EncryptedProject project("verdict", {{"b-front", fx::siblingH264Clip(), &carB()}});
    ops::saveTeslaToken(kGood, 1900000000);
    const auto first = project.decrypt(kGood, {"b-front"}, project.destination("out"));
    EXPECT_EQ(first.keyFetchStatus, "ok");
    EXPECT_EQ(first.failed, 1);
    auto ready = EncryptedWork::readiness(project.id(), project.image(), {"b-front"});
    ASSERT_EQ(ready.unavailable.size(), 1u);
    EXPECT_NE(ready.unavailable[0].reason.find("vehicle not found"), std::string::npos);
    standIn->clearRequests();
    project.decrypt(kGood, {"b-front"}, project.destination("out"));
    EXPECT_TRUE(standIn->requests().empty()) << "the verdict is asked for again under the same sign-in";

    ops::saveTeslaToken(kGoodAgain, 1900000000);
    ready = EncryptedWork::readiness(project.id(), project.image(), {"b-front"});
    EXPECT_TRUE(ready.unavailable.empty()) << "a new sign-in keeps the old verdict";
    EXPECT_EQ(ready.needLogin, std::vector<std::string>{"b-front"});
    standIn->clearRequests();
    project.decrypt(kGoodAgain, {"b-front"}, project.destination("out"));
    EXPECT_EQ(standIn->requests().size(), 1u) << "the new sign-in asks again";
    EXPECT_EQ(EncryptedWork::readiness(project.id(), project.image(), {"b-front"}).unavailable.size(), 1u);
    ops::saveTeslaToken(kGood, 1900000000);
}

TEST(KeyService, OnlyHttpsOrALoopbackAddressIsUsed) {
    struct Case {
        const char* url;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{"https://dashcam.tesla.com", true},
                                           {"https://dashcam.tesla.com/", true},
                                           {"http://127.0.0.1:8080", true},
                                           {"http://127.255.0.9:8080", true},
                                           {"http://[::1]:8080", true},
                                           {"http://[::ffff:127.0.0.1]:8080", true},
                                           {"http://localhost:9", false},
                                           {"http://127.example.com", false},
                                           {"http://127.0.0.1.example.com", false},
                                           {"http://[::2]:8080", false},
                                           {"http://10.0.0.1:8080", false},
                                           {"http://dashcam.tesla.com", false},
                                           {"ftp://127.0.0.1", false},
                                           {"not a url", false}}) {
        SCOPED_TRACE(c.url);
        bool accepted = true;
        try {
            KeyServiceClient client(c.url);
        } catch (const KeyServiceError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
    }
}

TEST(KeyService, TheTokenAppearsInNoLogErrorOrBundle) {
    ASSERT_TRUE(ops::setDiagnosticLoggingEnabled(true));
    ::testing::internal::CaptureStderr();
    EncryptedProject project("secret", {{"a-front", fx::h264Clip(), &carA()}});
    std::vector<std::string> texts;
    ops::saveTeslaToken(kGood, 1900000000);
    for (const char* token : {kRejected, kMalformed, kGood}) {
        const auto r = project.decrypt(std::string(token), {"a-front"}, project.destination("out"));
        texts.insert(texts.end(), r.errors.begin(), r.errors.end());
        texts.push_back(r.keyFetchStatus);
        try {
            project.pass(std::string(token));
        } catch (const std::exception& e) {
            texts.push_back(e.what());
        }
    }
    for (const char* bad : {"line\r\nX-Injected: 1", "with space"}) {
        const auto r = project.decrypt(std::string(bad), {"a-front"}, project.destination("out"));
        texts.insert(texts.end(), r.errors.begin(), r.errors.end());
    }
    ops::diagnosticLog("info", "after the Tesla work");
    const auto bundle = project.destination("bundle") / "diagnostics.zip";
    ops::exportDiagnosticsBundle(bundle.string());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ops::setDiagnosticLoggingEnabled(false);

    std::vector<std::string> haystacks = texts;
    haystacks.push_back(err);
    haystacks.push_back(joined(std::vector<std::string>{}));
    std::string logs;
    for (const auto& entry : fsys::recursive_directory_iterator(TestProject::dataRoot())) {
        if (!entry.is_regular_file() || entry.path().filename() == "tesla_token.json") continue;
        const auto bytes = fx::readFile(entry.path());
        haystacks.emplace_back(bytes.begin(), bytes.end());
        if (entry.path().string().find("log") != std::string::npos) logs += haystacks.back();
    }
    ASSERT_TRUE(fsys::exists(bundle));
    const auto bundleBytes = fx::readFile(bundle);
    haystacks.emplace_back(bundleBytes.begin(), bundleBytes.end());
    EXPECT_NE(logs.find("after the Tesla work"), std::string::npos) << "the log was written";
    for (const char* token : {kGood, kRejected, kMalformed, "good-8f1c2d9e", "X-Injected"})
        for (const auto& h : haystacks)
            EXPECT_EQ(h.find(token), std::string::npos) << token << " in: " << h.substr(0, 300);
    ops::clearTeslaToken();
}

}  // namespace
}  // namespace quintrel::keys

namespace quintrel::keys {
namespace {

// A FAT32 drive made by the real tools, as the car writes it with encryption on.
TEST(KeyService, AnEncryptedDriveIsScannedAsEncryptedThenDecrypted) {
    const auto dir =
        fsys::path(VELMORA_FIXTURE_DIR) / "fixtures" / ("encrypted-drive-" + std::to_string(::getpid()));
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    const auto plain = fx::readFile(fx::h264Clip());
    const auto encrypted = dir / "clip.bin";
    fx::writeFile(encrypted, testing::encryptClip(plain, carA(), testing::randomFileKey()));
    const auto image = (dir / "drive.img").string();
    const std::string name = "2026-01-01_10-00-00-front.mp4";
    velmora::testing::makeEncryptedTeslaDrive(image, encrypted, name);

    const std::string projectId = "test-encrypted-drive";
    const auto clips = ops::scanDiskImageDiscovery(image, projectId);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(clips[0].encrypted);
    EXPECT_EQ(clips[0].facts.assessment, "pending") << "listed as encrypted, not as damaged";
    EXPECT_FALSE(clips[0].decryptionData.has_value());
    EXPECT_EQ(EncryptedWork::missingKeyCount(projectId), 1u);

    const auto pass = EncryptedWork::runPass({projectId, image, std::string(kGood), 50, true},
                                             [](const rec::KeyFetchProgress&) { return true; });
    EXPECT_EQ(pass.settledFirst, 1);
    const auto reloaded = ops::loadClips(projectId);
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0].facts.assessment, "intact");
    EXPECT_TRUE(reloaded[0].decryptionData.has_value());
    EXPECT_EQ(ops::getEncryptedUnpreviewedCount(projectId), 0);

    const auto out = dir / "out";
    fsys::create_directories(out);
    const auto result = EncryptedWork::decryptAndExport(std::nullopt, projectId, {clips[0].id}, image,
                                                        out.string(), "op", {});
    EXPECT_EQ(result.saved, 1);
    EXPECT_EQ(fx::readFile(out / name), plain);
    EXPECT_EQ(ops::getEncryptedUndecryptedCount(projectId), 0);
    std::error_code ec;
    fsys::remove_all(store::ProjectStore::projectFolder(projectId), ec);
    fsys::remove_all(dir, ec);
}

}  // namespace
}  // namespace quintrel::keys
