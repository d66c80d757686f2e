#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "source/block_source.h"
#include "source/drive_map.h"

namespace quintrel::source {

// Reads a source that may fail in places, as a worn drive does, through one map of the drive's
// areas (DriveMap) that every reader of the drive shares. What the map knows unreadable is given
// as zeros without asking the drive; only the rest is read. A read that fails is read around: its
// sectors are read alone from the failure on, a bad area is skipped in growing steps until a
// sector reads, and then trimmed back from that good side to its last bad sector; the sectors
// between are read alone from both ends inward, each end up to its next bad sector, while a round
// reads any; the rest is given up untrimmed. So no sector fails more than twice (the sector a
// large read failed at once more alone, the sectors past it, which that read never reached, alone
// twice), a dead area costs a handful of failing reads, bad sectors close together cost no good
// ones between them, and the rest of a range past a bad area is always read. The drive "stopped
// answering" only when it is gone: the error says so, or no sector that read fine before (nor any
// other) reads now.
class SalvagingBlockSource final : public BlockSource {
  public:
    SalvagingBlockSource(std::shared_ptr<const BlockSource> base, std::shared_ptr<DriveMap> map);
    // With a map of its own, in sectors of sectorSize.
    explicit SalvagingBlockSource(std::shared_ptr<const BlockSource> base, uint32_t sectorSize = 512);

    uint64_t size() const override { return _base->size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return _base->describe(); }
    // Not passed on: the system's read-ahead would ask the drive for sectors the map knows bad, or
    // has not tried yet, outside the map, each failure taking the drive's own retries.
    void adviseSequential(uint64_t /*offset*/, uint64_t /*length*/) const override {}
    std::vector<Extent> unreadableWithin(uint64_t offset, uint64_t length) const override {
        return _map->unreadableWithin(offset, length);
    }

    const DriveMap& map() const { return *_map; }
    const std::shared_ptr<DriveMap>& sharedMap() const { return _map; }
    // Where the drive stopped answering, once it has.
    std::optional<uint64_t> stoppedAt() const;

  private:
    size_t readRun(uint64_t offset, uint8_t* out, size_t length, std::unique_lock<std::mutex>& lock) const;
    void rescue(uint64_t offset, uint8_t* out, size_t length) const;
    bool readAlone(uint64_t sector, uint8_t* into, int tries) const;
    bool gone(bool errorSaysGone) const;
    [[noreturn]] void stop(uint64_t at) const;
    [[noreturn]] void throwStopped() const;

    std::shared_ptr<const BlockSource> _base;
    std::shared_ptr<DriveMap> _map;
    mutable std::atomic<bool> _stopped{false};
    mutable std::atomic<uint64_t> _stoppedAt{0};
};

}  // namespace quintrel::source
