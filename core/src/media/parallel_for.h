#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/runtime.h"

namespace quintrel::media {

// Runs body(i) for i in [0, count) on the calling thread and up to `threads - 1` helpers, which are
// jobs of the core's worker pool: no thread is started past the pool's limit, also when every
// worker already runs a job that calls this. The caller never waits for a helper that has not
// started, so a full pool only means that the caller does the work alone (0: one per core).
// Each index runs at most once. The first exception a body throws (on the caller or on a helper)
// stops the handing out of indices and is rethrown to the caller once no helper runs any more:
// a helper must never outlive the body it calls, nor leave the caller waiting.
inline void parallelFor(size_t count, const std::function<void(size_t)>& body, unsigned threads = 0) {
    if (count == 0) return;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = unsigned(std::min<size_t>(threads, count));
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    struct Shared {
        std::atomic<size_t> next{0};
        size_t count = 0;
        const std::function<void(size_t)>* body = nullptr;
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
        bool closed = false;
        std::exception_ptr failure;  // the first body's exception, under mutex
    };
    auto shared = std::make_shared<Shared>();
    shared->count = count;
    shared->body = &body;
    auto work = [](Shared& s) noexcept {
        try {
            for (size_t i = s.next.fetch_add(1); i < s.count; i = s.next.fetch_add(1)) (*s.body)(i);
        } catch (...) {
            s.next.store(s.count);
            std::lock_guard lock(s.mutex);
            if (!s.failure) s.failure = std::current_exception();
        }
    };
    for (unsigned t = 1; t < threads; ++t) {
        try {
            runtime::submitJob([shared, work] {
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->closed) return;
                    ++shared->running;
                }
                work(*shared);
                std::lock_guard lock(shared->mutex);
                if (--shared->running == 0) shared->idle.notify_all();
            });
        } catch (...) {
            break;  // no room for a helper: the caller works alone
        }
    }
    work(*shared);
    std::unique_lock lock(shared->mutex);
    shared->closed = true;
    shared->idle.wait(lock, [&] { return shared->running == 0; });
    if (shared->failure) std::rethrow_exception(shared->failure);
}

}  // namespace quintrel::media
