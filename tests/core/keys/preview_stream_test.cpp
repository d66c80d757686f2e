/*
 * Drives three preview passes over one project of 52 encrypted clips and checks the events each
 * pass posts. stream() installs capture() as the post function and runs a pass against a sink;
 * capture() reduces each posted frame to an Item in g_items, and stream() returns a copy of that
 * list. The passes depend on their order: the first leaves two clips, the second is refused while
 * a lease is held, and the third takes the remaining two.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "core_ops.h"
#include "encrypted_fixture.h"
#include "key_stand_in.h"
#include "media_fixtures.h"
#include "runtime/runtime.h"
#include "scan/scan_service.h"
#include "test_project.h"

namespace quintrel::ops {
namespace {
namespace fx = testing::fixtures;

// What the host received of one preview stream: per item, its error or its first settled count.
struct Item {
    std::optional<std::string> error;
    std::optional<int64_t> settledFirst;
    bool keyProgress = false;
};
std::mutex g_mutex;
std::vector<Item> g_items;

bool capture(int64_t, qn_host_object* frame) {
    // The payload is the second element of the frame. Payloads that are not three-field arrays are
    // skipped, so they never show up in the item counts the test checks.
    const qn_host_object* payload = frame->value.as_array.values[1];
    if (payload->type != QN_OBJ_ARRAY || payload->value.as_array.length != 3) return true;
    Item item;
    const auto* const* fields = payload->value.as_array.values;
    item.keyProgress = fields[0]->type == QN_OBJ_ARRAY;
    if (fields[1]->type == QN_OBJ_ARRAY)
        item.settledFirst = fields[1]->value.as_array.values[1]->value.as_int64;
    if (fields[2]->type == QN_OBJ_STRING) item.error = fields[2]->value.as_string;
    std::lock_guard lock(g_mutex);
    g_items.push_back(item);
    return true;
}

// Points the core at a stand-in for one test and back afterwards.
class ScopedKeyService {
  public:
    explicit ScopedKeyService(const std::string& url) {
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* previous = std::getenv("QUINTREL_KEY_SERVICE_URL")) _previous = previous;
        ::setenv("QUINTREL_KEY_SERVICE_URL", url.c_str(), 1);
    }
    ~ScopedKeyService() { ::setenv("QUINTREL_KEY_SERVICE_URL", _previous.c_str(), 1); }

  private:
    std::string _previous;
};

template <class F>
std::vector<Item> stream(F call) {
    {
        // The lock ends with this block: capture() takes the same mutex, so holding it across
        // call() would deadlock when a frame is posted on this thread.
        std::lock_guard lock(g_mutex);
        g_items.clear();
    }
    runtime::storePostFunction(&capture);
    runtime::StreamSink<rec::PreviewProgressEvent> sink(
        5, [](const rec::PreviewProgressEvent& e) { return rec::encodePreviewProgressEvent(e); });
    call(sink);
    // Held until the returned copy is made, so a late frame cannot change the list during copying.
    std::lock_guard lock(g_mutex);
    return g_items;
}

TEST(PreviewStreams, APassTakesAtMostFiftyClipsAndEndsWithItsResult) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto car = testing::makeTestCar("5YJ3E7EB0KF000003");
    const std::string token = "stream-token-3c1d";
    testing::KeyStandIn standIn({car}, {{token, "ok"}});
    // Declared after standIn, so it is destroyed first and the variable is restored before the
    // server stops.
    const ScopedKeyService service(standIn.url());
    testing::TestProject project("streams");
    for (int i = 0; i < 52; ++i) {
        testing::TestProject::Clip clip;
        clip.id = "clip-" + std::to_string(i);
        clip.file = fx::dir() / ("stream-clip-" + std::to_string(i) + ".bin");
        // Each clip encrypts the same video under its own random file key.
        fx::writeFile(clip.file,
                      testing::encryptClip(fx::readFile(fx::h264Clip()), car, testing::randomFileKey()));
        clip.filename = "2026-01-01_10-00-" + std::to_string(10 + i) + "-front.mp4";
        clip.folder = "EncryptedClips";
        clip.encrypted = true;
        clip.assessment = store::Assessment::pending;
        project.add(clip);
    }
    project.build();

    const auto items = stream([&](auto& sink) {
        // 500 exceeds the 52 pending clips, yet the pass is expected to settle only 50.
        generateEncryptedPreviewsProgress(token, project.projectId(), project.imagePath(), 500, sink);
    });
    // Two items at least, so front() and back() are different events: key progress first, the
    // settled count last.
    ASSERT_GE(items.size(), 2u);
    EXPECT_TRUE(items.front().keyProgress);
    EXPECT_EQ(items.back().settledFirst, std::optional<int64_t>(50));
    // The streamed *i.error is evaluated only on failure, which is when the optional holds a
    // value.
    for (const auto& i : items) EXPECT_FALSE(i.error.has_value()) << *i.error;
    EXPECT_EQ(getEncryptedUnpreviewedCount(project.projectId()), 2);

    // Holding this lease makes the project count as busy. It must be released before the fused
    // pass, which would otherwise risk the same refusal.
    auto lease = scan::ScanService::instance().begin(project.projectId(), scan::JobKind::discovery);
    const auto busy = stream([&](auto& sink) {
        generateEncryptedPreviewsOfflineProgress(project.projectId(), project.imagePath(), 50, sink);
    });
    // The refusal arrives as a single error item in the stream, not as an exception.
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].error, std::optional<std::string>("project scan already active"));
    lease.release();

    const auto fused = stream([&](auto& sink) {
        generateFusedAssessmentProgress(token, project.projectId(), project.imagePath(), false, sink);
    });
    ASSERT_FALSE(fused.empty());
    // 52 - 50 = 2, which also shows that the refused pass used up no clips.
    EXPECT_EQ(fused.back().settledFirst, std::optional<int64_t>(2)) << "a fused pass takes every clip left";
    EXPECT_EQ(getEncryptedUnpreviewedCount(project.projectId()), 0);
}

}  // namespace
}  // namespace quintrel::ops
