#pragma once

#include <QCoro/QCoroTask>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace async {

namespace detail {

template <typename T>
struct SharedState {
    struct Unit {};
    using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::function<void()>> continuations;

    void finish() {
        done = true;
        auto pending = std::move(continuations);
        continuations.clear();
        for (auto& continuation : pending) continuation();
    }
};

}  // namespace detail

// A result that several waiters can await; each receives a copy of the value (or the error).
template <typename T>
class SharedFuture {
  public:
    SharedFuture() = default;

    // Drives the task to its end whether or not anyone awaits it.
    explicit SharedFuture(QCoro::Task<T> task) : _state(std::make_shared<detail::SharedState<T>>()) {
        drive(_state, std::move(task));
    }

    static SharedFuture fromState(std::shared_ptr<detail::SharedState<T>> state) {
        SharedFuture future;
        future._state = std::move(state);
        return future;
    }

    bool isValid() const { return static_cast<bool>(_state); }
    bool isReady() const { return _state && _state->done; }
    bool hasError() const { return isReady() && _state->error; }

    // Runs the callback once the result is there (at once when it already is).
    void onReady(std::function<void()> callback) const {
        if (!_state) throw std::logic_error("awaiting an empty SharedFuture");
        if (_state->done) {
            callback();
        } else {
            _state->continuations.push_back(std::move(callback));
        }
    }

    auto operator co_await() const {
        // Trivially destructible: GCC 12 can destroy a co_await operand's temporaries twice.
        // The awaited future keeps the state alive.
        struct Awaiter {
            detail::SharedState<T>* state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> handle) const {
                state->continuations.push_back([handle] { handle.resume(); });
            }
            T await_resume() const {
                if (state->error) std::rethrow_exception(state->error);
                if constexpr (!std::is_void_v<T>) return *state->value;
            }
        };
        if (!_state) throw std::logic_error("awaiting an empty SharedFuture");
        return Awaiter{_state.get()};
    }

    QCoro::Task<T> get() const { return awaitCopy(*this); }

    // The settled result without waiting: rethrows the error; only valid once ready.
    T resultNow() const {
        if (!isReady()) throw std::logic_error("the SharedFuture has not settled yet");
        if (_state->error) std::rethrow_exception(_state->error);
        if constexpr (!std::is_void_v<T>) return *_state->value;
    }

  private:
    static QCoro::Task<T> awaitCopy(SharedFuture future) { co_return co_await future; }

    static QCoro::Task<void> drive(std::shared_ptr<detail::SharedState<T>> state, QCoro::Task<T> task) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
            } else {
                state->value = co_await task;
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finish();
    }

    std::shared_ptr<detail::SharedState<T>> _state;
};

// The writing end of a SharedFuture, for results that arrive through callbacks.
template <typename T>
class Completer {
  public:
    Completer() : _state(std::make_shared<detail::SharedState<T>>()) {}

    SharedFuture<T> future() const { return SharedFuture<T>::fromState(_state); }
    bool isCompleted() const { return _state->done; }

    template <typename... Args>
    void complete(Args&&... args) {
        if (_state->done) return;
        if constexpr (std::is_void_v<T>) {
            static_assert(sizeof...(Args) == 0, "a void completer takes no value");
            _state->value.emplace();
        } else {
            _state->value.emplace(std::forward<Args>(args)...);
        }
        _state->finish();
    }
    void fail(std::exception_ptr error) {
        if (_state->done) return;
        _state->error = std::move(error);
        _state->finish();
    }

  private:
    std::shared_ptr<detail::SharedState<T>> _state;
};

}  // namespace async
