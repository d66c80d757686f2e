#include "media/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

using namespace quintrel;

namespace {

enum class Thrower { caller, helper, every };

struct ThrowCase {
    const char* name;
    Thrower thrower;
};

// Set once parallelFor has handed its failure back: a body that runs after it is a helper that
// outlived the call (and the body it calls).
std::atomic<bool> g_returned{false};
std::atomic<int> g_lateCalls{0};

class ParallelForThrows : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(ParallelForThrows, TheFailureReachesTheCallerAfterEveryHelperStopped) {
    constexpr size_t kCount = 200;
    constexpr unsigned kThreads = 4;
    const Thrower thrower = GetParam().thrower;
    const std::thread::id caller = std::this_thread::get_id();
    g_returned = false;
    g_lateCalls = 0;
    std::atomic<int> inside{0};
    std::atomic<int> ran{0};
    std::mutex mutex;
    std::condition_variable helperIn;
    bool helperEntered = false;

    std::string caught;
    try {
        media::parallelFor(
            kCount,
            [&](size_t) {
                if (g_returned) ++g_lateCalls;
                ++inside;
                ++ran;
                const bool onCaller = std::this_thread::get_id() == caller;
                if (!onCaller) {
                    {
                        std::lock_guard lock(mutex);
                        helperEntered = true;
                    }
                    helperIn.notify_all();
                }
                if (onCaller) {
                    // The caller goes on only once a helper runs, so that the helpers take part
                    // (and a caller that throws leaves one running).
                    std::unique_lock lock(mutex);
                    // However long a loaded machine takes to start it: the bound only stops a hang.
                    helperIn.wait_for(lock, std::chrono::minutes(5), [&] { return helperEntered; });
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const bool fail = thrower == Thrower::every || (thrower == Thrower::helper && !onCaller) ||
                                  (thrower == Thrower::caller && onCaller);
                --inside;
                if (fail) throw std::runtime_error("IO error: read failed");
            },
            kThreads);
    } catch (const std::runtime_error& e) {
        caught = e.what();
        EXPECT_EQ(inside.load(), 0) << "a helper still runs a body";
    }
    g_returned = true;
    EXPECT_EQ(caught, "IO error: read failed");
    EXPECT_TRUE(helperEntered) << "no helper ran: the pool gave none";
    // Once a body failed no more indices are handed out: each thread ends at its next index.
    if (thrower == Thrower::every) {
        EXPECT_LE(ran.load(), int(kThreads));
    }
    EXPECT_LT(ran.load(), int(kCount));
    // A helper that outlived the call would run another body now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_lateCalls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, ParallelForThrows,
                         ::testing::Values(ThrowCase{"OnTheCaller", Thrower::caller},
                                           ThrowCase{"OnAHelper", Thrower::helper},
                                           ThrowCase{"OnEveryThread", Thrower::every}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ParallelFor, WithoutFailuresEveryIndexRunsOnce) {
    constexpr size_t kCount = 1000;
    std::vector<std::atomic<int>> runs(kCount);
    media::parallelFor(
        kCount, [&](size_t i) { ++runs[i]; }, 4);
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

TEST(ParallelFor, AFailureOnOneThreadIsCarriedAlsoWhenNotAStandardException) {
    EXPECT_THROW(media::parallelFor(
                     50,
                     [](size_t i) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         if (i == 7) throw 7;
                     },
                     3),
                 int);
}

}  // namespace
