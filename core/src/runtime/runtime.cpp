#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/wire_args.h"

namespace quintrel::runtime {
namespace {

std::atomic<qn_post_fn> g_post{nullptr};
std::atomic<bool> g_shutdown{false};
// Posts inside the host's post function now. The shut-down waits for them: once it returns, the host
// may take its post function (and the statics behind it) away.
std::atomic<int> g_postsInFlight{0};

void closePosting() {
    g_shutdown.store(true);
    for (int n = g_postsInFlight.load(); n != 0; n = g_postsInFlight.load()) g_postsInFlight.wait(n);
}

// At most `limit` threads; a thread is started when queued jobs outnumber idle ones
// and ends after a while without work. Once the process exits no thread ends any more: a thread
// that ends while the exit runs races with whatever then walks every thread (the leak checker).
class WorkerPool {
  public:
    explicit WorkerPool(int limit) : _limit(limit) {}

    void submit(std::function<void()> job) {
        joinEnded();
        std::unique_lock lock(_mutex);
        _jobs.push_back(std::move(job));
        // Idle workers that have not woken yet are already spoken for by earlier jobs.
        if (static_cast<int>(_jobs.size()) <= _idle || _threads >= _limit) {
            _wake.notify_one();
            return;
        }
        try {
            const uint64_t id = _nextId++;
            // The slot first: a thread object must never be dropped while it runs.
            auto slot = _workers.try_emplace(id).first;
            try {
                slot->second = std::thread([this, id] { run(id); });
            } catch (...) {
                _workers.erase(slot);
                throw;
            }
            ++_threads;
        } catch (...) {
            // With a worker left the job still runs; with none it never would.
            if (_threads > 0) return;
            _jobs.pop_back();
            throw;
        }
    }

    // From now on idle workers wait for work for ever; the ones that already ended are joined.
    void keepWorkers() {
        {
            std::lock_guard lock(_mutex);
            _keep = true;
        }
        joinEnded();
    }

    // At exit: drops the queued jobs and waits, up to `limit`, until no job runs, so that no
    // worker is in the middle of one (its thread-local storage changing) while the exit walks every
    // thread. Workers stay, idle. The dropped jobs are kept, not destroyed: what they hold may
    // belong to statics that are already gone.
    void settle(std::chrono::milliseconds limit) {
        {
            std::unique_lock lock(_mutex);
            _keep = true;
            for (auto& job : _jobs) _dropped.push_back(std::move(job));
            _jobs.clear();
            _quiet.wait_for(lock, limit, [this] { return _idle == _threads; });
        }
        joinEnded();
    }

    int threads() {
        std::lock_guard lock(_mutex);
        return _threads;
    }

  private:
    void run(uint64_t id) {
        std::unique_lock lock(_mutex);
        for (;;) {
            ++_idle;
            if (_keep) _quiet.notify_all();
            const bool woke =
                _wake.wait_for(lock, std::chrono::seconds(30), [this] { return !_jobs.empty(); });
            --_idle;
            if (!woke) {
                if (_keep) continue;
                --_threads;
                // Joined by the next submit: a thread cannot join itself.
                auto self = _workers.find(id);
                _ended.push_back(std::move(self->second));
                _workers.erase(self);
                return;
            }
            auto job = std::move(_jobs.front());
            _jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Jobs answer their own failures; nothing may end the worker.
            }
            job = nullptr;
            lock.lock();
        }
    }

    void joinEnded() {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(_mutex);
            ended.swap(_ended);
        }
        for (auto& thread : ended) thread.join();
    }

    const int _limit;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _quiet;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::function<void()>> _dropped;
    std::map<uint64_t, std::thread> _workers;
    std::vector<std::thread> _ended;
    uint64_t _nextId = 0;
    int _idle = 0;
    int _threads = 0;
    bool _keep = false;
};

int workLimit() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) * 2, 8, 32); }
constexpr int kPromptLimit = 4;

// Never destroyed: workers may still run jobs while the process exits.
WorkerPool& pool(Lane lane) {
    static auto* work = new WorkerPool(workLimit());
    static auto* prompt = new WorkerPool(kPromptLimit);
    return lane == Lane::prompt ? *prompt : *work;
}

void keepEveryWorker() {
    pool(Lane::work).keepWorkers();
    pool(Lane::prompt).keepWorkers();
}

// Destroyed when the process exits (or the library is unloaded): nobody takes a reply any more.
struct SettleWorkersAtExit {
    ~SettleWorkersAtExit() {
        closePosting();
        pool(Lane::work).settle(std::chrono::seconds(2));
        pool(Lane::prompt).settle(std::chrono::seconds(2));
    }
} g_settleWorkersAtExit;

qn_host_object* textFrame(FrameCode code, const std::string& text) {
    return frame(code, wire::encodeText(wire::validUtf8(text)));
}

}  // namespace

void storePostFunction(qn_post_fn post) { g_post.store(post); }

intptr_t initHostApi(const qn_host_api* api) {
    if (api && api->post) g_post.store(api->post);
    return 0;
}

void shutdownCallback(void*) {
    closePosting();
    keepEveryWorker();
}

bool post(int64_t port, qn_host_object* message) {
    bool accepted = false;
    // Counted before the flag is read: a shut-down that set the flag first sees this post and waits.
    g_postsInFlight.fetch_add(1);
    if (auto fn = g_post.load(); fn && !g_shutdown.load()) accepted = fn(port, message);
    if (g_postsInFlight.fetch_sub(1) == 1) g_postsInFlight.notify_all();
    wire::freeHostObject(message);
    return accepted;
}

qn_host_object* frame(FrameCode code, qn_host_object* payload) {
    return wire::encodeArray({wire::encodeInt32(code), payload});
}

qn_host_object* failureFrame(const char* operation, std::exception_ptr failure) noexcept try {
    try {
        std::rethrow_exception(failure);
    } catch (const Panic& e) {
        return textFrame(kPanic, e.what());
    } catch (const std::bad_alloc&) {
        return textFrame(kPanic, std::string(operation) + ": out of memory");
    } catch (const std::system_error& e) {
        // Threads or other system resources the runtime itself could not get.
        return textFrame(kPanic, std::string(operation) + ": " + e.what());
    } catch (const std::exception& e) {
        return textFrame(kError, e.what());
    } catch (...) {
        return textFrame(kPanic, std::string(operation) + ": unknown failure");
    }
} catch (...) {
    return nullptr;
}

void postFailure(int64_t port, const char* operation, std::exception_ptr failure) noexcept {
    if (qn_host_object* reply = failureFrame(operation, std::move(failure))) post(port, reply);
}

qn_host_object* guardedFrame(const char* operation, const std::function<qn_host_object*()>& body) {
    try {
        qn_host_object* result = body();
        return result ? frame(kSuccess, result) : nullptr;
    } catch (...) {
        return failureFrame(operation, std::current_exception());
    }
}

qn_host_object* runSync(const char* operation, const std::function<qn_host_object*()>& body) {
    qn_host_object* reply = guardedFrame(operation, body);
    return reply ? reply : frame(kSuccess, wire::encodeNull());
}

void submitJob(std::function<void()> job, Lane lane) { pool(lane).submit(std::move(job)); }

void submitAsync(int64_t port, const char* operation, std::function<qn_host_object*()> job, Lane lane) {
    submitJob(
        [port, operation, job = std::move(job)]() {
            qn_host_object* reply = guardedFrame(operation, job);
            try {
                if (!reply) reply = frame(kSuccess, wire::encodeNull());
            } catch (...) {
                postFailure(port, operation, std::current_exception());
                return;
            }
            post(port, reply);
        },
        lane);
}

int workerThreadCount() { return pool(Lane::work).threads() + pool(Lane::prompt).threads(); }

int workerThreadLimit() { return workLimit() + kPromptLimit; }

bool postStreamItem(int64_t port, qn_host_object* item) { return post(port, frame(kSuccess, item)); }

void postStreamClose(int64_t port) { post(port, frame(kCloseStream, wire::encodeNull())); }

bool postStreamFrame(int64_t port, qn_host_object* message) { return post(port, message); }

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

qn_host_object* Arguments::failureReply() const noexcept try {
    try {
        std::rethrow_exception(_failure);
    } catch (const std::bad_alloc&) {
    } catch (const Panic&) {
    } catch (const std::exception& e) {
        return textFrame(kError, std::string(_operation) + ": " + e.what());
    } catch (...) {
    }
    return failureFrame(_operation, _failure);
} catch (...) {
    return failureFrame(_operation, std::current_exception());
}

void Arguments::postFailure(int64_t port) const noexcept {
    if (qn_host_object* reply = failureReply()) post(port, reply);
}

}  // namespace quintrel::runtime
