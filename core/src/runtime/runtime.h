#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "quintrel_core_abi.h"
#include "runtime/host_object.h"
#include "runtime/stream_sink.h"

// How operations run: asynchronous ones as jobs on the worker pool posting exactly one
// reply frame, synchronous ones inline, streams posting items then a close frame.
namespace quintrel::runtime {

enum FrameCode : int32_t { kSuccess = 0, kError = 1, kCloseStream = 2, kPanic = 3 };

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

// Runs body and turns what it throws into an error or panic frame.
qn_host_object* guardedFrame(const char* operation, const std::function<qn_host_object*()>& body);

qn_host_object* runSync(const char* operation, const std::function<qn_host_object*()>& body);
void submitAsync(int64_t port, const char* operation, std::function<qn_host_object*()> job);
void submitJob(std::function<void()> job);

int64_t parseSinkPort(wire_cst_list_prim_u_8_strict* sink);

template <class T>
void submitStream(int64_t port, int64_t sinkPort, const char* operation,
                  std::function<void(StreamSink<T>&)> body, std::function<qn_host_object*(const T&)> encode) {
    post(port, frame(kSuccess, wire::encodeNull()));
    submitJob([sinkPort, operation, body = std::move(body), encode = std::move(encode)]() {
        StreamSink<T> sink(sinkPort, encode);
        qn_host_object* failure = guardedFrame(operation, [&]() -> qn_host_object* {
            body(sink);
            return nullptr;
        });
        if (failure) {
            post(sinkPort, failure);
        } else {
            sink.close();
        }
    });
}

// Decodes an asynchronous operation's arguments; the first failure is posted as the
// operation's error reply, so that no call goes unanswered.
class Arguments {
public:
    Arguments(const char* operation, int64_t port) : _operation(operation), _port(port) {}

    template <class F>
    auto take(F&& decode) -> std::optional<decltype(decode())> {
        if (!_ok) return std::nullopt;
        try {
            return decode();
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("invalid argument");
        }
        return std::nullopt;
    }

    bool ok() const { return _ok; }

private:
    void fail(const std::string& text);
    const char* _operation;
    int64_t _port;
    bool _ok = true;
};

}  // namespace quintrel::runtime
