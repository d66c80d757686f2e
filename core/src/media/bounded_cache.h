#pragma once
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quintrel::media {

// Answers kept for the process by key, safe from any thread. It holds at most `maxKeys`: when
// full it forgets all it holds before taking the next key, as the keys a drive brings are few
// and an answer forgotten is only worked out again.
template <typename Value>
class BoundedCache {
  public:
    explicit BoundedCache(size_t maxKeys) : _maxKeys(maxKeys) {}
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    bool find(const std::string& key, Value& value) const {
        std::lock_guard lock(_mutex);
        const auto it = _values.find(key);
        if (it == _values.end()) return false;
        value = it->second;
        return true;
    }
    bool contains(const std::string& key) const {
        std::lock_guard lock(_mutex);
        return _values.count(key) != 0;
    }
    // A key it holds keeps its first value.
    void add(std::string key, Value value) {
        std::lock_guard lock(_mutex);
        if (_values.size() >= _maxKeys) _values.clear();
        _values.emplace(std::move(key), std::move(value));
    }

  private:
    const size_t _maxKeys;
    mutable std::mutex _mutex;
    std::map<std::string, Value> _values;
};

}  // namespace quintrel::media
