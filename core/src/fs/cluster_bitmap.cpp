/*
 * Counts, merges and walks the bits of a cluster map, taking 64 clusters at once where a whole
 * word lies in the range and single bits at its ends.
 */
#include "fs/cluster_bitmap.h"

#include <algorithm>
#include <bit>

namespace quintrel::fs {

uint64_t ClusterBitmap::countSet() const {
    uint64_t n = 0;
    for (uint64_t w : _words) n += static_cast<uint64_t>(std::popcount(w));
    return n;
}

uint64_t ClusterBitmap::countSetInRange(uint64_t first, uint64_t count) const {
    uint64_t end = std::min(_bits, first + count);
    uint64_t n = 0;
    for (uint64_t b = first; b < end;) {
        // For first 60 and count 80, bits 60 to 63 are tested singly, word 1 is counted at once,
        // and bits 128 to 139 singly again.
        if ((b & 63) == 0 && b + 64 <= end) {
            n += static_cast<uint64_t>(std::popcount(_words[b >> 6]));
            b += 64;
        } else {
            n += test(b) ? 1 : 0;
            ++b;
        }
    }
    return n;
}

// Maps of different lengths merge over the words they share; the rest of the longer one is
// ignored.
void ClusterBitmap::merge(const ClusterBitmap& other) {
    size_t n = std::min(_words.size(), other._words.size());
    for (size_t i = 0; i < n; ++i) _words[i] |= other._words[i];
}

void ClusterBitmap::forEachClearRun(uint64_t from, uint64_t to,
                                    const std::function<void(uint64_t, uint64_t)>& visit) const {
    to = std::min(to, _bits);
    uint64_t b = from;
    while (b < to) {
        // Skip set bits a word at a time where possible.
        while (b < to) {
            if ((b & 63) == 0 && b + 64 <= to && _words[b >> 6] == ~uint64_t{0}) {
                b += 64;
            } else if (test(b)) {
                ++b;
            } else {
                break;
            }
        }
        if (b >= to) break;
        uint64_t start = b;
        while (b < to) {
            if ((b & 63) == 0 && b + 64 <= to && _words[b >> 6] == 0) {
                b += 64;
            } else if (!test(b)) {
                ++b;
            } else {
                break;
            }
        }
        // b now stands on a set bit or at the end, so runs are never empty and come in rising
        // order.
        visit(start, b - start);
    }
}

}  // namespace quintrel::fs
