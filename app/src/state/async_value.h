#pragma once

#include <QString>
#include <exception>
#include <optional>

#include "async/fire_and_forget.h"

namespace state {

// The value of an asynchronous provider: still loading, a value, or an error.
// A reload keeps the last value so that views can go on showing it.
template <typename T>
class AsyncValue {
  public:
    static AsyncValue loading(std::optional<T> previous = std::nullopt) {
        AsyncValue value;
        value._loading = true;
        value._value = std::move(previous);
        return value;
    }
    static AsyncValue data(T value) {
        AsyncValue result;
        result._value = std::move(value);
        return result;
    }
    static AsyncValue failure(std::exception_ptr error, std::optional<T> previous = std::nullopt) {
        AsyncValue result;
        result._error = std::move(error);
        result._value = std::move(previous);
        return result;
    }

    bool isLoading() const { return _loading; }
    bool hasValue() const { return _value.has_value(); }
    bool hasError() const { return static_cast<bool>(_error); }
    const std::optional<T>& value() const { return _value; }
    T valueOr(T fallback) const { return _value ? *_value : std::move(fallback); }
    std::exception_ptr error() const { return _error; }
    QString errorText() const { return async::describeException(_error); }

    bool operator==(const AsyncValue& other) const requires std::equality_comparable<T> {
        return _loading == other._loading && _value == other._value && _error == other._error;
    }

  private:
    bool _loading = false;
    std::optional<T> _value;
    std::exception_ptr _error;
};

}  // namespace state
