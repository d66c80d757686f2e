#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "quintrel_core_abi.h"
#include "runtime/host_object.h"
#include "runtime/stream_sink.h"

// How operations run: asynchronous ones as jobs on a worker pool posting exactly one
// reply frame, synchronous ones inline, streams posting items then a close frame.
namespace quintrel::runtime {

enum FrameCode : int32_t {
    kSuccess = QN_REPLY_SUCCESS,
    kError = QN_REPLY_ERROR,
    kCloseStream = QN_REPLY_CLOSE_STREAM,
    kPanic = QN_REPLY_PANIC
};

// Work runs on a bounded pool; the prompt lane, a small pool of its own, serves the
// calls that must answer at once (cancels, progress), so they never wait behind work.
enum class Lane { work, prompt };

// A failure that must reach the host as a panic rather than an ordinary error; out of
// memory and throws of non-exceptions count as panics too.
class Panic : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

void storePostFunction(qn_post_fn post);
intptr_t initHostApi(const qn_host_api* api);
void shutdownCallback(void*);

// Posts the message and frees it, whether or not the host accepted it.
bool post(int64_t port, qn_host_object* message);
qn_host_object* frame(FrameCode code, qn_host_object* payload);

// The error or panic frame for a failure; null when not even that can be built.
qn_host_object* failureFrame(const char* operation, std::exception_ptr failure) noexcept;
// Posts the failure as the operation's reply; for failures outside any job.
void postFailure(int64_t port, const char* operation, std::exception_ptr failure) noexcept;

// Runs body and turns what it throws into an error or panic frame.
qn_host_object* guardedFrame(const char* operation, const std::function<qn_host_object*()>& body);

qn_host_object* runSync(const char* operation, const std::function<qn_host_object*()>& body);
// Throws when the job can be neither queued nor run (out of memory, no thread).
void submitAsync(int64_t port, const char* operation, std::function<qn_host_object*()> job,
                 Lane lane = Lane::work);
void submitJob(std::function<void()> job, Lane lane = Lane::work);

// Threads the pools hold now, and the most they may hold (for tests of the bound).
int workerThreadCount();
int workerThreadLimit();

int64_t parseSinkPort(wire_cst_list_prim_u_8_strict* sink);

template <class T>
void submitStream(int64_t port, int64_t sinkPort, const char* operation,
                  std::function<void(StreamSink<T>&)> body, std::function<qn_host_object*(const T&)> encode) {
    // Queued before the start is answered, so a start that succeeded always has a job.
    submitJob([sinkPort, operation, body = std::move(body), encode = std::move(encode)]() {
        StreamSink<T> sink(sinkPort, encode);
        qn_host_object* failure = guardedFrame(operation, [&]() -> qn_host_object* {
            body(sink);
            return nullptr;
        });
        if (failure) {
            sink.closeWith(failure);
        } else {
            sink.close();
        }
    });
    post(port, frame(kSuccess, wire::encodeNull()));
}

// Takes an operation's arguments. Every take runs, also after a failure, so that the
// buffers of the arguments after a bad one are freed too; the first failure becomes
// the operation's reply, so that no call goes unanswered.
class Arguments {
  public:
    explicit Arguments(const char* operation) : _operation(operation) {}

    template <class F>
    auto take(F&& decode) noexcept -> std::optional<decltype(decode())> {
        try {
            auto value = decode();
            if (!_failure) return value;
        } catch (...) {
            if (!_failure) _failure = std::current_exception();
        }
        return std::nullopt;
    }

    bool ok() const { return !_failure; }
    void rethrowFailure() const {
        if (_failure) std::rethrow_exception(_failure);
    }
    // The failure as the reply of an asynchronous or a synchronous call.
    void postFailure(int64_t port) const noexcept;
    qn_host_object* failureReply() const noexcept;

  private:
    const char* _operation;
    std::exception_ptr _failure;
};

}  // namespace quintrel::runtime
