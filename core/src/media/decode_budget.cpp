#include "media/decode_budget.h"

#include <algorithm>

namespace quintrel::media {

DecodeBudget& DecodeBudget::instance() {
    static auto* budget = new DecodeBudget;
    return *budget;
}

uint64_t DecodeBudget::inUse() const {
    std::lock_guard lock(_mutex);
    return _inUse;
}

DecodeBudget::Lease::Lease(DecodeBudget& budget, uint64_t pixels)
    : _budget(budget), _pixels(std::clamp<uint64_t>(pixels, 1, kPixels)) {
    std::unique_lock lock(_budget._mutex);
    _budget._freed.wait(lock, [&] { return _budget._inUse + _pixels <= kPixels; });
    _budget._inUse += _pixels;
}

DecodeBudget::Lease::~Lease() {
    {
        std::lock_guard lock(_budget._mutex);
        _budget._inUse -= _pixels;
    }
    _budget._freed.notify_all();
}

}  // namespace quintrel::media
