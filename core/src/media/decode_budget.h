#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "mp4/picture_size.h"

namespace quintrel::media {

// Pixels of the pictures that the decoders running at once in this process hold: every decode
// (thumbnails, previews, the proof of a clip's frames) takes a lease of its coded picture size
// times the pictures its decoder may keep, before the decoder opens. Batches run on every core;
// decodes whose clips all claim the largest picture wait for room instead of each holding a
// decoder's frames, so memory stays bounded whatever the clips claim.
class DecodeBudget {
  public:
    static constexpr uint64_t kPixels = 16 * mp4::kMaxPicturePixels;

    class Lease {
      public:
        Lease(DecodeBudget& budget, uint64_t pixels);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        uint64_t pixels() const { return _pixels; }
        // Grows the lease to `pixels` when it holds fewer: gives its room back and waits for the
        // larger, so that two growing leases never wait on each other.
        void growTo(uint64_t pixels);

      private:
        DecodeBudget& _budget;
        uint64_t _pixels;
    };

    static DecodeBudget& instance();
    // Pixels held by leases now, and the most held at once since the last resetPeak.
    uint64_t inUse() const;
    uint64_t peak() const;
    void resetPeak();
    // Leases waiting for room now: lets a test hold the budget until a check has reached its decode.
    size_t waiting() const;

  private:
    mutable std::mutex _mutex;
    std::condition_variable _freed;
    uint64_t _inUse = 0;
    uint64_t _peak = 0;
    size_t _waiting = 0;

    void acquire(uint64_t pixels);
    void release(uint64_t pixels);
};

}  // namespace quintrel::media
