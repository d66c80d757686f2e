#pragma once
#include <QCoro/QCoroTask>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core_bridge/reply_frame.h"
#include "core_bridge/reply_ports.h"

// The receiving end of one streaming call. Its port is read from set-up on, so
// items that arrive before anyone listens are kept in order.
template <class T>
class CoreStreamSink : public std::enable_shared_from_this<CoreStreamSink<T>> {
  public:
    explicit CoreStreamSink(std::function<T(const WireValue&)> decodeItem)
        : _decodeItem(std::move(decodeItem)) {}
    ~CoreStreamSink() {
        if (_port) ReplyPorts::instance().close(_port);
    }

    // Opens the receive port once; later calls answer the same port.
    int64_t setUp() {
        if (_port) return _port;
        std::weak_ptr<CoreStreamSink> self = this->shared_from_this();
        _port = ReplyPorts::instance().open(
            [self](PortMessage message) {
                if (auto sink = self.lock()) sink->receive(std::move(message));
            },
            false);
        return _port;
    }

    // The next item; none once the stream has ended; rethrows a stream error.
    QCoro::Task<std::optional<T>> next() {
        auto keepAlive = this->shared_from_this();
        // A listener dropped while it waits must not be resumed later.
        const struct ForgetWaiter {
            CoreStreamSink* sink;
            ~ForgetWaiter() { sink->_waiter = {}; }
        } forgetWaiter{this};
        // Named, not a temporary: GCC 12 can destroy a co_await operand's temporaries twice.
        Wait wait{this};
        while (_events.empty() && !_ended) co_await wait;
        if (_events.empty()) co_return std::nullopt;
        Event event = std::move(_events.front());
        _events.pop_front();
        if (event.error) std::rethrow_exception(event.error);
        co_return std::move(event.item);
    }

    // The listener stops: the port closes and nothing more arrives.
    void cancel() { finish(); }

    void failWith(std::exception_ptr error) {
        if (_ended) return;
        _events.push_back(Event{std::nullopt, error});
        finish();
    }

    bool isEnded() const { return _ended; }
    int64_t port() const { return _port; }

  private:
    struct Event {
        std::optional<T> item;
        std::exception_ptr error;
    };
    struct Wait {
        CoreStreamSink* sink;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { sink->_waiter = handle; }
        void await_resume() const noexcept {}
    };

    void receive(PortMessage message) {
        if (_ended) return;
        try {
            if (message.error) std::rethrow_exception(message.error);
            auto [action, payload] = replyFrameParts(message.value);
            switch (action) {
                case kReplySuccess:
                    _events.push_back(Event{_decodeItem(*payload), nullptr});
                    wake();
                    return;
                case kReplyCloseStream:
                    finish();
                    return;
                default:
                    raiseReplyFailure(action, *payload, CoreErrorKind::stream, "stream", message.value);
            }
        } catch (...) {
            failWith(std::current_exception());
        }
    }

    void finish() {
        _ended = true;
        if (_port) ReplyPorts::instance().close(_port);
        wake();
    }

    void wake() {
        if (auto waiter = std::exchange(_waiter, {})) waiter.resume();
    }

    std::function<T(const WireValue&)> _decodeItem;
    int64_t _port = 0;
    std::deque<Event> _events;
    bool _ended = false;
    std::coroutine_handle<> _waiter;
};

template <class T>
using CoreStream = CoreStreamSink<T>;
