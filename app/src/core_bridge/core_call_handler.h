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

struct OneShotState {
    std::optional<PortMessage> message;
    std::coroutine_handle<> waiter;
};

struct OneShotAwaiter {
    std::shared_ptr<OneShotState> state;
    bool await_ready() const noexcept { return state->message.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
    PortMessage await_resume() { return std::move(*state->message); }
};

}  // namespace detail

// Makes the three kinds of call into the core.
class CoreCallHandler {
public:
    // The wire call encodes the arguments and calls the exported function with the
    // reply port, before the first suspension.
    template <class T>
    QCoro::Task<T> callAsync(CoreCodec<T> codec, std::function<void(int64_t)> wireCall) {
        auto state = std::make_shared<detail::OneShotState>();
        const int64_t port = ReplyPorts::instance().open(
            [state](PortMessage message) {
                state->message = std::move(message);
                if (auto waiter = std::exchange(state->waiter, {})) waiter.resume();
            },
            true);
        try {
            wireCall(port);
        } catch (...) {
            ReplyPorts::instance().close(port);
            throw;
        }
        PortMessage reply = co_await detail::OneShotAwaiter{state};
        if (reply.error) std::rethrow_exception(reply.error);
        if constexpr (std::is_void_v<T>) {
            decodeReplyFrame(codec, reply.value);
        } else {
            co_return decodeReplyFrame(codec, reply.value);
        }
    }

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
        } catch (const std::exception& e) {
            throw CorePanicException("EXECUTE_SYNC_ABORT " + QString::fromUtf8(e.what()) + " " + currentStackTrace());
        }
        struct Release {
            const std::function<void(qn_host_object*)>& release;
            qn_host_object* reply;
            ~Release() { release(reply); }
        } releaseOnce{release, reply};
        const WireValue value = wire::fromHostObject(reply);
        return decodeReplyFrame(codec, value);
    }

    // The stream is returned at once; the start call's outcome only matters when it
    // fails, and then it ends the stream with that error.
    template <class T>
    std::shared_ptr<CoreStreamSink<T>> callStream(std::shared_ptr<CoreStreamSink<T>> sink, const char* operation,
                                                  std::function<void(int64_t, const QByteArray&)> wireCall) {
        const int64_t sinkPort = sink->setUp();
        const QByteArray sinkText = QByteArray::number(static_cast<qlonglong>(sinkPort));
        CoreCodec<void> startCodec{wire::decodeUnit, CoreErrorKind::none, operation};
        watchStreamStart(callAsync<void>(std::move(startCodec), [wireCall, sinkText](int64_t port) { wireCall(port, sinkText); }),
                         sink);
        return sink;
    }

private:
    template <class T>
    static QCoro::Task<void> watchStreamStart(QCoro::Task<void> start, std::shared_ptr<CoreStreamSink<T>> sink) {
        std::exception_ptr failure;
        try {
            co_await std::move(start);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) sink->failWith(failure);
    }
};
