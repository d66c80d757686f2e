#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quintrel::media {

// What the proofs of one phase may spend in decoded pixels, all of them together. The proofs
// are put in an order (their slots: the finish's order of its clips) and a proof fits while the
// pixels of its own slot and of every slot before it stay within the limit, so which clips the
// budget leaves depends on their bytes and that order, not on which proof ran first. A proof that
// finds it does not fit stops and proves nothing, and counts itself unproven; one that ended may
// still be left unproven once the proofs before it are counted (fits).
class ProofBudget {
  public:
    explicit ProofBudget(uint64_t pixels, size_t slots = 1);
    // Counts pixels decoded for the proof in `slot`; answers false once it cannot fit.
    bool charge(uint64_t pixels, size_t slot = 0);
    // Whether the pixels of slot and of every slot before it are within the limit.
    bool fits(size_t slot = 0) const;
    uint64_t pixelsCharged() const;
    uint64_t limit() const { return _pixelLimit; }
    void countUnproven() { _unproven.fetch_add(1, std::memory_order_relaxed); }
    uint64_t unproven() const { return _unproven.load(std::memory_order_relaxed); }

  private:
    uint64_t prefix(size_t slot) const;  // under _mutex
    uint64_t _pixelLimit;
    mutable std::mutex _mutex;
    std::vector<uint64_t> _tree;  // a Fenwick tree of the slots' pixels
    uint64_t _total = 0;
    std::atomic<uint64_t> _unproven{0};
};

}  // namespace quintrel::media
