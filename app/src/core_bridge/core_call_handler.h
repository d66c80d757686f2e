#pragma once
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core_bridge/core_lib_binding.h"
#include "core_bridge/core_stream.h"
#include "core_bridge/reply_frame.h"
#include "core_bridge/reply_ports.h"

namespace detail {

// The reply of one asynchronous call. The port's handler owns it; the waiting
// coroutine only borrows it while its frame lives.
struct OneShotState {
    std::optional<PortMessage> message;
    std::coroutine_handle<> waiter;
};

// Kept as a named local: GCC 12 can destroy a co_await operand's temporaries twice.
struct OneShotAwaiter {
    OneShotState* state;
    bool await_ready() const noexcept { return state->message.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    PortMessage await_resume() { return std::move(*state->message); }
};

// A one-shot port whose first message lands in a state the port's handler owns. The
// call's frame holds it; when the frame goes, also when the caller drops the call
// before the reply came, the port closes and nothing resumes the dead frame.
class PendingReply {
  public:
    static PendingReply open() {
        auto state = std::make_shared<OneShotState>();
        const int64_t port = ReplyPorts::instance().open(
            [state](PortMessage message) {
                state->message = std::move(message);
                if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
            },
            true);
        return PendingReply(std::move(state), port);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        _state->waiter = {};
        ReplyPorts::instance().close(_port);
    }

    int64_t port() const { return _port; }
    OneShotAwaiter awaiter() const { return OneShotAwaiter{_state.get()}; }

  private:
    PendingReply(std::shared_ptr<OneShotState> state, int64_t port) : _state(std::move(state)), _port(port) {}
    std::shared_ptr<OneShotState> _state;
    int64_t _port;
};

}  // namespace detail

// Makes the three kinds of call into the core.
class CoreCallHandler {
  public:
    // The wire call encodes the arguments and calls the exported function with the
    // reply port, before the first suspension.
    template <class T>
    QCoro::Task<T> callAsync(CoreCodec<T> codec, std::function<void(int64_t)> wireCall) {
        const detail::PendingReply pending = detail::PendingReply::open();
        wireCall(pending.port());
        detail::OneShotAwaiter awaiter = pending.awaiter();
        PortMessage reply = co_await awaiter;
        if (reply.error) std::rethrow_exception(reply.error);
        if constexpr (std::is_void_v<T>) {
            decodeReplyFrame(codec, reply.value);
        } else {
            co_return decodeReplyFrame(codec, reply.value);
        }
    }

    // The release must not throw (the binding resolves it at start-up): it runs exactly
    // once, whether decoding succeeds or not.
    template <class T>
    T callSync(const CoreCodec<T>& codec, const std::function<qn_host_object*()>& wireCall,
               const std::function<void(qn_host_object*)>& release) {
        qn_host_object* reply = nullptr;
        try {
            reply = wireCall();
        } catch (const CorePanicException&) {
            throw;
        } catch (const CoreErrorException&) {
            throw;
        } catch (...) {
            throw CorePanicException(QStringLiteral("EXECUTE_SYNC_ABORT ") +
                                     errorText(std::current_exception()) + QLatin1Char(' ') +
                                     currentStackTrace());
        }
        const struct ReleaseOnExit {
            const std::function<void(qn_host_object*)>& release;
            qn_host_object* reply;
            ~ReleaseOnExit() { release(reply); }
        } releaseOnExit{release, reply};
        const WireValue value = wire::fromHostObject(reply);
        return decodeReplyFrame(codec, value);
    }

    // The stream is returned at once. The start call's reply is read only for a
    // failure, which ends the stream with that error so that no listener waits forever.
    template <class T>
    std::shared_ptr<CoreStreamSink<T>> callStream(
        std::shared_ptr<CoreStreamSink<T>> sink, const char* operation,
        const std::function<void(int64_t, const QByteArray&)>& wireCall) {
        const int64_t sinkPort = sink->setUp();
        const QByteArray sinkText = QByteArray::number(static_cast<qlonglong>(sinkPort));
        std::weak_ptr<CoreStreamSink<T>> weakSink = sink;
        const int64_t startPort = ReplyPorts::instance().open(
            [weakSink, operation](PortMessage message) {
                auto listener = weakSink.lock();
                if (!listener) return;
                try {
                    if (message.error) std::rethrow_exception(message.error);
                    decodeReplyFrame(CoreCodec<void>{wire::decodeUnit, CoreErrorKind::none, operation},
                                     message.value);
                } catch (...) {
                    listener->failWith(std::current_exception());
                }
            },
            true);
        try {
            wireCall(startPort, sinkText);
        } catch (...) {
            ReplyPorts::instance().close(startPort);
            sink->failWith(std::current_exception());
        }
        return sink;
    }
};
