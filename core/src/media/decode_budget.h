#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "mp4/picture_size.h"

namespace quintrel::media {

// Pixels of the pictures being decoded at once in this process. Thumbnail batches run on every
// core; a batch whose clips all claim the largest picture waits for room instead of holding a
// decoder's frames per thread, so its memory stays bounded whatever the clips claim.
class DecodeBudget {
  public:
    static constexpr uint64_t kPixels = 4 * mp4::kMaxPicturePixels;

    class Lease {
      public:
        Lease(DecodeBudget& budget, uint64_t pixels);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

      private:
        DecodeBudget& _budget;
        uint64_t _pixels;
    };

    static DecodeBudget& instance();
    // Pixels held by leases now.
    uint64_t inUse() const;

  private:
    mutable std::mutex _mutex;
    std::condition_variable _freed;
    uint64_t _inUse = 0;
};

}  // namespace quintrel::media
