/*
 * Keeps a running total of decoded pixels per slot and answers whether a slot and those before it
 * stay within the limit. The mutex guards the tree and the total together.
 */
#include "proof/proof_budget.h"

#include <algorithm>

namespace quintrel::media {

ProofBudget::ProofBudget(uint64_t pixels, size_t slots)
    : _pixelLimit(pixels), _tree(std::max<size_t>(slots, 1) + 1, 0) {}

uint64_t ProofBudget::prefix(size_t slot) const {
    uint64_t sum = 0;
    // Tree indexes start at 1: slot 5 begins at 6 and adds _tree[6] (slots 4-5) and _tree[4]
    // (slots 0-3).
    for (size_t i = std::min(slot + 1, _tree.size() - 1); i > 0; i -= i & (~i + 1)) sum += _tree[i];
    return sum;
}

bool ProofBudget::charge(uint64_t pixels, size_t slot) {
    std::lock_guard lock(_mutex);
    slot = std::min(slot, _tree.size() - 2);
    for (size_t i = slot + 1; i < _tree.size(); i += i & (~i + 1)) _tree[i] += pixels;
    _total += pixels;
    return prefix(slot) <= _pixelLimit;
}

bool ProofBudget::fits(size_t slot) const {
    std::lock_guard lock(_mutex);
    return prefix(std::min(slot, _tree.size() - 2)) <= _pixelLimit;
}

uint64_t ProofBudget::pixelsCharged() const {
    std::lock_guard lock(_mutex);
    return _total;
}

}  // namespace quintrel::media
