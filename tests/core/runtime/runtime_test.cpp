#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/wire_args.h"

using namespace quintrel;

namespace {

struct Posted {
    int32_t code;
    std::string text;
    int64_t integer = 0;
};

// Stands in for the host: keeps what each port received, refuses port 0.
std::mutex g_mutex;
std::condition_variable g_arrived;
std::multimap<int64_t, Posted> g_posts;

bool hostPost(int64_t port, qn_host_object* message) {
    if (port == 0) return false;
    Posted p{};
    p.code = message->value.as_array.values[0]->value.as_int32;
    const qn_host_object* payload = message->value.as_array.values[1];
    if (payload->type == QN_OBJ_STRING) p.text = payload->value.as_string;
    if (payload->type == QN_OBJ_INT64) p.integer = payload->value.as_int64;
    std::lock_guard lock(g_mutex);
    g_posts.emplace(port, p);
    g_arrived.notify_all();
    return true;
}

std::vector<Posted> waitFor(int64_t port, size_t count) {
    std::unique_lock lock(g_mutex);
    g_arrived.wait_for(lock, std::chrono::seconds(20), [&] { return g_posts.count(port) >= count; });
    std::vector<Posted> out;
    auto [a, b] = g_posts.equal_range(port);
    for (auto it = a; it != b; ++it) out.push_back(it->second);
    return out;
}

class Runtime : public ::testing::Test {
  protected:
    void SetUp() override { runtime::storePostFunction(&hostPost); }
};

TEST_F(Runtime, JobResultsErrorsAndPanicsBecomeFrames) {
    runtime::submitAsync(10, "ok", [] { return wire::encodeInt64(42); });
    runtime::submitAsync(11, "err",
                         []() -> qn_host_object* { throw std::runtime_error("IO error: read failed"); });
    runtime::submitAsync(12, "panic",
                         []() -> qn_host_object* { throw runtime::Panic("panic: index out of range"); });
    runtime::submitAsync(14, "oom", []() -> qn_host_object* { throw std::bad_alloc(); });
    runtime::submitAsync(15, "bad input",
                         []() -> qn_host_object* { throw std::invalid_argument("no project id"); });
    runtime::submitAsync(13, "unknown", []() -> qn_host_object* { throw 7; });
    auto ok = waitFor(10, 1);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].code, 0);
    EXPECT_EQ(ok[0].integer, 42);
    auto err = waitFor(11, 1);
    EXPECT_EQ(err[0].code, 1);
    EXPECT_EQ(err[0].text, "IO error: read failed");
    auto panic = waitFor(12, 1);
    EXPECT_EQ(panic[0].code, 3);
    EXPECT_EQ(panic[0].text, "panic: index out of range");
    EXPECT_EQ(waitFor(13, 1)[0].code, 3);
    auto oom = waitFor(14, 1);
    EXPECT_EQ(oom[0].code, 3);
    EXPECT_EQ(oom[0].text, "oom: out of memory");
    auto bad = waitFor(15, 1);
    EXPECT_EQ(bad[0].code, 1);
    EXPECT_EQ(bad[0].text, "no project id");
}

TEST_F(Runtime, EveryOneOfManyConcurrentJobsRepliesExactlyOnce) {
    constexpr int kJobs = 500;
    for (int i = 0; i < kJobs; ++i)
        runtime::submitAsync(1000 + i, "many", [i] {
            std::this_thread::sleep_for(std::chrono::microseconds(i % 7));
            return wire::encodeInt64(i);
        });
    for (int i = 0; i < kJobs; ++i) {
        auto got = waitFor(1000 + i, 1);
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0].integer, i);
    }
}

TEST_F(Runtime, LongJobsDoNotHoldBackACancelAndTheThreadsStayBounded) {
    std::atomic<bool> release{false};
    constexpr int kBlocking = 1000;
    for (int i = 0; i < kBlocking; ++i)
        runtime::submitAsync(3000 + i, "long", [&release] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return wire::encodeNull();
        });
    runtime::submitAsync(
        9000, "cancel", [] { return wire::encodeBool(true); }, runtime::Lane::prompt);
    EXPECT_EQ(waitFor(9000, 1).size(), 1u);
    EXPECT_LE(runtime::workerThreadCount(), 32 + 4);
    release = true;
    for (int i = 0; i < kBlocking; ++i) ASSERT_EQ(waitFor(3000 + i, 1).size(), 1u) << i;
    EXPECT_LE(runtime::workerThreadCount(), 32 + 4);
}

// A failure while taking the arguments is the reply, and the later arguments' buffers
// are still taken (freed).
TEST_F(Runtime, ArgumentFailuresAnswerAndStillTakeTheRest) {
    struct Case {
        const char* name;
        std::function<int()> fail;
        int32_t code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"bad", []() -> int { throw std::runtime_error("missing text argument"); }, 1,
         "bad: missing text argument"},
        {"oom", []() -> int { throw std::bad_alloc(); }, 3, "oom: out of memory"},
    };
    int64_t port = 5000;
    for (const auto& c : cases) {
        runtime::Arguments args(c.name);
        bool restTaken = false;
        auto first = args.take(c.fail);
        auto second = args.take([&] {
            restTaken = true;
            return 2;
        });
        EXPECT_FALSE(first.has_value());
        EXPECT_FALSE(second.has_value());
        EXPECT_TRUE(restTaken) << c.name;
        ASSERT_FALSE(args.ok());
        args.postFailure(port);
        auto got = waitFor(port, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, c.code) << c.name;
        EXPECT_EQ(got[0].text, c.text);
        ++port;
    }
}

TEST_F(Runtime, StreamsPostItemsThenCloseOrTheirError) {
    std::function<qn_host_object*(const int64_t&)> encode = [](const int64_t& v) {
        return wire::encodeInt64(v);
    };
    runtime::submitStream<int64_t>(
        20, 21, "stream",
        [](runtime::StreamSink<int64_t>& sink) {
            for (int64_t i = 1; i <= 3; ++i) sink.add(i);
        },
        encode);
    auto items = waitFor(21, 4);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].code, 0);
    EXPECT_EQ(items[2].integer, 3);
    EXPECT_EQ(items[3].code, 2);
    EXPECT_EQ(waitFor(20, 1)[0].code, 0);

    runtime::submitStream<int64_t>(
        22, 23, "stream",
        [](runtime::StreamSink<int64_t>& sink) {
            sink.add(1);
            throw std::runtime_error("scan cancelled");
        },
        encode);
    auto failed = waitFor(23, 2);
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].code, 1);
    EXPECT_EQ(failed[1].text, "scan cancelled");
}

TEST_F(Runtime, ARefusedPostIsFreedAndTheSinkStops) {
    std::function<qn_host_object*(const int64_t&)> encode = [](const int64_t& v) {
        return wire::encodeInt64(v);
    };
    std::atomic<int> added{0};
    runtime::submitStream<int64_t>(
        30, 0, "stream",
        [&added](runtime::StreamSink<int64_t>& sink) {
            while (sink.add(1)) ++added;
            added += 100;
        },
        encode);
    waitFor(30, 1);
    for (int i = 0; i < 2000 && added.load() < 100; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(added.load(), 100);
    EXPECT_FALSE(runtime::post(0, wire::encodeText("refused")));
}

TEST(WireArguments, TakingCopiesAndFreesTheCoreBuffers) {
    auto* text = wire::newBytes(3);
    std::memcpy(text->ptr, "abc", 3);
    EXPECT_EQ(wire::takeText(text), "abc");
    auto* empty = wire::newBytes(0);
    EXPECT_NE(empty->ptr, nullptr);
    EXPECT_EQ(wire::takeText(empty), "");
    EXPECT_FALSE(wire::takeOptionalText(nullptr).has_value());
    auto* list = wire::newList<wire_cst_list_String>(2);
    list->ptr[0] = wire::newBytes(1);
    list->ptr[0]->ptr[0] = 'x';
    list->ptr[1] = wire::newBytes(0);
    EXPECT_EQ(wire::takeTextList(list), (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(wire::takeBox(wire::newBox<uint32_t>(50)), std::optional<uint32_t>(50));
    EXPECT_THROW(wire::takeText(nullptr), std::runtime_error);
    EXPECT_EQ(runtime::parseSinkPort([] {
                  auto* t = wire::newBytes(19);
                  std::memcpy(t->ptr, "9223372036854775807", 19);
                  return t;
              }()),
              INT64_MAX);
}

}  // namespace
