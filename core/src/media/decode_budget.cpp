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

uint64_t DecodeBudget::peak() const {
    std::lock_guard lock(_mutex);
    return _peak;
}

size_t DecodeBudget::waiting() const {
    std::lock_guard lock(_mutex);
    return _waiting;
}

void DecodeBudget::resetPeak() {
    std::lock_guard lock(_mutex);
    _peak = _inUse;
}

void DecodeBudget::acquire(uint64_t pixels) {
    std::unique_lock lock(_mutex);
    ++_waiting;
    _freed.wait(lock, [&] { return _inUse + pixels <= kPixels; });
    --_waiting;
    _inUse += pixels;
    _peak = std::max(_peak, _inUse);
}

void DecodeBudget::release(uint64_t pixels) {
    {
        std::lock_guard lock(_mutex);
        _inUse -= pixels;
    }
    _freed.notify_all();
}

DecodeBudget::Lease::Lease(DecodeBudget& budget, uint64_t pixels)
    : _budget(budget), _pixels(std::clamp<uint64_t>(pixels, 1, kPixels)) {
    _budget.acquire(_pixels);
}

DecodeBudget::Lease::~Lease() { _budget.release(_pixels); }

void DecodeBudget::Lease::growTo(uint64_t pixels) {
    pixels = std::clamp<uint64_t>(pixels, 1, kPixels);
    if (pixels <= _pixels) return;
    _budget.release(_pixels);
    _pixels = 0;
    _budget.acquire(pixels);
    _pixels = pixels;
}

}  // namespace quintrel::media
