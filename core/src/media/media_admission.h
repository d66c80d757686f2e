#pragma once
#include <atomic>

namespace quintrel::media {

// Bounds how many decode batches run at once: each batch already uses every core, so more would
// only slow all of them. A batch that finds no room answers "media admission busy" and the
// application asks again shortly.
class MediaAdmission {
  public:
    static constexpr int kMaxBatches = 2;
    static constexpr const char* kBusy = "media admission busy";

    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : _held(other._held) { other._held = false; }
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();
        explicit operator bool() const { return _held; }

      private:
        friend class MediaAdmission;
        explicit Ticket(bool held) : _held(held) {}
        bool _held = false;
    };

    static Ticket tryEnter();

  private:
    static std::atomic<int> _running;
};

}  // namespace quintrel::media
