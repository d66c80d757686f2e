#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "source/block_source.h"

namespace quintrel::source {

// What is known of an area of a drive. An area a failed read covered but no read of its own
// reached is "untrimmed": it lies between bad sectors, and is not asked for again.
enum class AreaState : uint8_t { unknown = 0, good = 1, untrimmed = 2, bad = 3 };
inline bool isUnreadable(AreaState s) { return s == AreaState::bad || s == AreaState::untrimmed; }

// One map of a drive's areas, in whole sectors of the drive, kept for the life of a project and
// consulted by every read of it: what is known unreadable is not asked for again. Safe for several
// threads. Only what failed is recorded as unreadable; good areas merge, so the map stays small.
class DriveMap {
  public:
    DriveMap(uint64_t size, uint32_t sectorSize);

    uint64_t size() const { return _size; }
    uint32_t sectorSize() const { return _sectorSize; }

    // Sets the state of the whole sectors [offset, offset+length) covers.
    void mark(uint64_t offset, uint64_t length, AreaState state);
    // Sets the state of the sectors of [offset, offset+length) that are not yet known.
    void markUnknown(uint64_t offset, uint64_t length, AreaState state);
    AreaState stateAt(uint64_t offset) const;

    // The parts of [offset, offset+length) that cannot be read (bad or untrimmed), neighbours
    // joined, in order.
    std::vector<Extent> unreadableWithin(uint64_t offset, uint64_t length) const;
    bool anyUnreadable() const;
    uint64_t unreadableBytes() const;
    // A sector that read fine, the latest such read's, if any did. Reads that meet no failure only
    // note it: good areas are kept around the unreadable ones, where they matter.
    std::optional<uint64_t> lastGood() const;
    void noteGood(uint64_t offset) { _lastGood.store(offset / _sectorSize * _sectorSize + 1); }

    // Held by each read of a drive that has failed a read: its readers read one at a time, as the
    // drive serves them, so no two try the same unknown sectors and each sees what the one before
    // learnt. A drive that never failed is read by many at once.
    std::mutex& driveMutex() const { return _driveMutex; }
    bool worn() const { return _worn.load(); }
    void setWorn() { _worn.store(true); }

    // Changes since the map was made or parsed; a store saves the map when it moved.
    uint64_t changes() const;

    // The map as one line of text per area, and back. parse answers nullopt for a text of another
    // drive size or sector size, or one it cannot read.
    std::string text() const;
    static std::optional<std::vector<std::pair<Extent, AreaState>>> parse(const std::string& text,
                                                                          uint64_t size, uint32_t sectorSize);
    void load(const std::vector<std::pair<Extent, AreaState>>& areas);

  private:
    struct Area {
        uint64_t end;
        AreaState state;
    };
    void setLocked(uint64_t start, uint64_t end, AreaState state);

    const uint64_t _size;
    const uint32_t _sectorSize;
    mutable std::mutex _mutex;
    mutable std::mutex _driveMutex;
    std::map<uint64_t, Area> _areas;  // start -> area; unknown areas are not held
    uint64_t _unreadable = 0;
    std::atomic<uint64_t> _lastGood{0};
    std::atomic<bool> _worn{false};  // offset + 1; 0 for none
    uint64_t _changes = 0;
};

}  // namespace quintrel::source
