#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "quintrel_core_abi.h"

namespace quintrel::runtime {

bool postStreamItem(int64_t port, qn_host_object* item);
void postStreamClose(int64_t port);

// The core's end of a stream: items go out in order; add answers false once the
// host has closed its port, so long work can stop early.
template <class T>
class StreamSink {
public:
    StreamSink(int64_t port, std::function<qn_host_object*(const T&)> encode)
        : _port(port), _encode(std::move(encode)) {}

    bool add(const T& item) {
        if (_closed) return false;
        if (!postStreamItem(_port, _encode(item))) _closed = true;
        return !_closed;
    }

    bool isClosed() const { return _closed; }

    void close() {
        if (_closedByUs.exchange(true)) return;
        if (!_closed) postStreamClose(_port);
    }

private:
    int64_t _port;
    std::function<qn_host_object*(const T&)> _encode;
    bool _closed = false;
    std::atomic<bool> _closedByUs{false};
};

}  // namespace quintrel::runtime
