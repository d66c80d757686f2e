#pragma once

#include <functional>
#include <map>
#include <memory>

// One application-wide value that views can watch; listeners hear every change.
template <typename T>
class ObservableValue {
  public:
    using Listener = std::function<void(const T&)>;

    explicit ObservableValue(T initial = T{}) : _value(std::move(initial)) {}

    const T& value() const { return _value; }

    void set(T next) {
        if (next == _value) return;
        _value = std::move(next);
        auto listeners = _listeners;
        for (auto& [id, listener] : listeners) {
            if (_listeners.count(id)) listener(_value);
        }
    }

    // The listener runs until the returned handle is destroyed.
    [[nodiscard]] std::shared_ptr<void> listen(Listener listener) {
        const quint64 id = _nextId++;
        _listeners.emplace(id, std::move(listener));
        return std::shared_ptr<void>(nullptr, [this, id](void*) { _listeners.erase(id); });
    }

  private:
    T _value;
    std::map<quint64, Listener> _listeners;
    quint64 _nextId = 1;
};
