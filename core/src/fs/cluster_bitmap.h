#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace quintrel::fs {

// One bit per data cluster, indexed by cluster number (2 .. clusterCount+1 are the data
// clusters; bits 0 and 1 exist and stay clear).
class ClusterBitmap {
  public:
    ClusterBitmap() = default;
    explicit ClusterBitmap(uint64_t bitCount) : _bits(bitCount), _words((bitCount + 63) / 64, 0) {}

    uint64_t bitCount() const { return _bits; }
    bool test(uint64_t bit) const { return bit < _bits && ((_words[bit >> 6] >> (bit & 63)) & 1u) != 0; }
    void set(uint64_t bit) {
        if (bit < _bits) _words[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
    void clear(uint64_t bit) {
        if (bit < _bits) _words[bit >> 6] &= ~(uint64_t{1} << (bit & 63));
    }
    // Answers the previous value.
    bool testAndSet(uint64_t bit) {
        bool was = test(bit);
        set(bit);
        return was;
    }
    uint64_t countSet() const;
    uint64_t countSetInRange(uint64_t first, uint64_t count) const;
    void merge(const ClusterBitmap& other);  // OR

    // Calls visit(first, count) for each maximal run of clear bits in [from, to).
    void forEachClearRun(uint64_t from, uint64_t to,
                         const std::function<void(uint64_t, uint64_t)>& visit) const;

  private:
    uint64_t _bits = 0;
    std::vector<uint64_t> _words;
};

}  // namespace quintrel::fs
