// The shut-down is for the whole process, so it has a test program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/wire_args.h"

using namespace quintrel;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> g_inside{false};
std::atomic<bool> g_left{false};
std::atomic<int> g_calls{0};

// A host whose post takes a while, as a copy and a queue on a busy machine may.
bool slowHostPost(int64_t, qn_host_object*) {
    g_calls.fetch_add(1);
    g_inside.store(true);
    std::this_thread::sleep_for(300ms);
    g_left.store(true);
    return true;
}

// Once the host's shut-down returns, no worker is inside its post function and none enters it again.
TEST(RuntimeShutdown, ReturnsOnlyAfterThePostInProgressHasLeftTheHost) {
    runtime::storePostFunction(&slowHostPost);
    runtime::submitAsync(1, "slow", [] { return wire::encodeInt64(1); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!g_inside.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(g_inside.load());

    runtime::shutdownCallback(nullptr);
    EXPECT_TRUE(g_left.load()) << "the shut-down returned while a worker was still inside the host's post";

    runtime::submitAsync(2, "late", [] { return wire::encodeInt64(2); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_calls.load(), 1) << "a reply reached the host after its shut-down";
}

}  // namespace
