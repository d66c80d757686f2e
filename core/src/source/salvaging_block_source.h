#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "source/block_source.h"
#include "source/unreadable_ranges.h"

namespace quintrel::source {

struct SalvageLimits {
    // The unit a failed read is read again in, as a drive's sectors are.
    size_t sectorSize = 4096;
    // Failed sectors in a row after which one read gives up on the rest of its range.
    uint32_t failedRunPerRead = 32;
    // Failed sectors in a row, across reads and threads, with nothing read in between: the drive
    // has stopped answering.
    uint32_t failedRunOfDrive = 64;
    // The same, when such a run has lasted this long: a drive that takes long over each failed
    // read stops the reads in about this time, not in that many reads' time.
    std::chrono::milliseconds failedRunTime{10000};
};

// Reads a source that may fail in places, as a failing drive does. A read that fails is read
// again once sector by sector: what can be read is used, what cannot is given as zeros and
// recorded in the source's UnreadableRanges. A run of failures past the limits ends the salvage:
// from then on every read throws "IO error: the drive stopped answering at …".
class SalvagingBlockSource final : public BlockSource {
  public:
    explicit SalvagingBlockSource(std::shared_ptr<const BlockSource> base, SalvageLimits limits = {});

    uint64_t size() const override { return _base->size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return _base->describe(); }
    void adviseSequential(uint64_t offset, uint64_t length) const override {
        _base->adviseSequential(offset, length);
    }
    std::vector<Extent> unreadableWithin(uint64_t offset, uint64_t length) const override {
        return _unreadable->within(offset, length);
    }

    const UnreadableRanges& unreadable() const { return *_unreadable; }
    // Where the drive stopped answering, once it has.
    std::optional<uint64_t> stoppedAt() const;

  private:
    size_t salvage(uint64_t offset, uint8_t* out, size_t length) const;
    [[noreturn]] void stop(uint64_t at) const;
    [[noreturn]] void throwStopped() const;

    std::shared_ptr<const BlockSource> _base;
    SalvageLimits _limits;
    std::shared_ptr<UnreadableRanges> _unreadable = std::make_shared<UnreadableRanges>();
    mutable std::atomic<uint32_t> _failedRun{0};
    mutable std::atomic<uint64_t> _runStart{0};
    mutable std::atomic<int64_t> _runStartTime{0};  // steady clock, nanoseconds
    mutable std::atomic<bool> _anyUnreadable{false};
    mutable std::atomic<bool> _stopped{false};
    mutable std::atomic<uint64_t> _stoppedAt{0};
};

}  // namespace quintrel::source
