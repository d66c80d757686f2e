#pragma once
#include <atomic>
#include <memory>

namespace quintrel::media {

// A shared stop request: set once by whoever cancels, read between steps by the work.
class CancelFlag {
  public:
    CancelFlag() : _state(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { _state->store(true, std::memory_order_relaxed); }
    bool cancelled() const { return _state->load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<std::atomic<bool>> _state;
};

}  // namespace quintrel::media
