#include "runtime/runtime.h"
#include "runtime/wire_args.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace quintrel::runtime {
namespace {

std::atomic<qn_post_fn> g_post{nullptr};
std::atomic<bool> g_shutdown{false};

// Threads are added whenever every worker is busy, so a long scan never keeps a
// cancel request waiting in the queue.
class WorkerPool {
public:
    void submit(std::function<void()> job) {
        std::unique_lock lock(_mutex);
        _jobs.push_back(std::move(job));
        // Idle workers that have not woken yet are already spoken for by earlier jobs.
        if (static_cast<int>(_jobs.size()) > _idle) {
            ++_threads;
            std::thread([this] { run(); }).detach();
        } else {
            _wake.notify_one();
        }
    }

private:
    void run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            ++_idle;
            const bool woke = _wake.wait_for(lock, std::chrono::seconds(30), [this] { return !_jobs.empty(); });
            --_idle;
            if (!woke) {
                --_threads;
                return;
            }
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    int _idle = 0;
    int _threads = 0;
};

// Never destroyed: detached workers may still run while the process exits.
WorkerPool& pool() {
    static auto* instance = new WorkerPool;
    return *instance;
}

}  // namespace

void storePostFunction(qn_post_fn post) { g_post.store(post); }

intptr_t initHostApi(const qn_host_api* api) {
    if (api && api->post) g_post.store(api->post);
    return 0;
}

void shutdownCallback(void*) { g_shutdown.store(true); }

bool post(int64_t port, qn_host_object* message) {
    bool accepted = false;
    if (auto fn = g_post.load(); fn && !g_shutdown.load()) accepted = fn(port, message);
    wire::freeHostObject(message);
    return accepted;
}

qn_host_object* frame(FrameCode code, qn_host_object* payload) {
    return wire::encodeArray({wire::encodeInt32(code), payload});
}

qn_host_object* guardedFrame(const char* operation, const std::function<qn_host_object*()>& body) {
    try {
        qn_host_object* result = body();
        return result ? frame(kSuccess, result) : nullptr;
    } catch (const Panic& e) {
        return frame(kPanic, wire::encodeText(e.what()));
    } catch (const std::bad_alloc&) {
        return frame(kPanic, wire::encodeText(std::string(operation) + ": out of memory"));
    } catch (const std::exception& e) {
        return frame(kError, wire::encodeText(e.what()));
    } catch (...) {
        return frame(kPanic, wire::encodeText(std::string(operation) + ": unknown failure"));
    }
}

qn_host_object* runSync(const char* operation, const std::function<qn_host_object*()>& body) {
    qn_host_object* reply = guardedFrame(operation, body);
    return reply ? reply : frame(kSuccess, wire::encodeNull());
}

void submitJob(std::function<void()> job) { pool().submit(std::move(job)); }

void submitAsync(int64_t port, const char* operation, std::function<qn_host_object*()> job) {
    submitJob([port, operation, job = std::move(job)]() {
        qn_host_object* reply = guardedFrame(operation, job);
        post(port, reply ? reply : frame(kSuccess, wire::encodeNull()));
    });
}

bool postStreamItem(int64_t port, qn_host_object* item) { return post(port, frame(kSuccess, item)); }

void postStreamClose(int64_t port) { post(port, frame(kCloseStream, wire::encodeNull())); }

int64_t parseSinkPort(wire_cst_list_prim_u_8_strict* sink) {
    const std::string text = wire::takeText(sink);
    if (text.empty() || text.size() > 19) throw std::runtime_error("invalid stream sink: " + text);
    int64_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw std::runtime_error("invalid stream sink: " + text);
        port = port * 10 + (c - '0');
    }
    return port;
}

void Arguments::fail(const std::string& text) {
    _ok = false;
    post(_port, frame(kError, wire::encodeText(std::string(_operation) + ": " + text)));
}

}  // namespace quintrel::runtime
