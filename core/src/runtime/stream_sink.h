#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "quintrel_core_abi.h"
#include "runtime/host_object.h"

namespace quintrel::runtime {

bool postStreamItem(int64_t port, qn_host_object* item);
void postStreamClose(int64_t port);
bool postStreamFrame(int64_t port, qn_host_object* frame);

// The core's end of a stream: items go out in order; add answers false once the
// host has closed its port, so long work can stop early. The stream ends once.
template <class T>
class StreamSink {
  public:
    StreamSink(int64_t port, std::function<qn_host_object*(const T&)> encode)
        : _port(port), _encode(std::move(encode)) {}

    bool add(const T& item) {
        if (_state.load() != State::open) return false;
        if (!postStreamItem(_port, _encode(item))) {
            State expected = State::open;
            _state.compare_exchange_strong(expected, State::refused);
        }
        return _state.load() == State::open;
    }

    bool isClosed() const { return _state.load() != State::open; }

    void close() {
        if (_state.exchange(State::ended) == State::open) postStreamClose(_port);
    }

    // Ends the stream with an error frame instead of the close frame; the frame is ours.
    void closeWith(qn_host_object* frame) {
        if (_state.exchange(State::ended) == State::open) {
            postStreamFrame(_port, frame);
        } else {
            wire::freeHostObject(frame);
        }
    }

  private:
    enum class State { open, refused, ended };
    int64_t _port;
    std::function<qn_host_object*(const T&)> _encode;
    std::atomic<State> _state{State::open};
};

}  // namespace quintrel::runtime
