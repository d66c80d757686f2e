#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "mp4/byte_source.h"

namespace quintrel::scan {

// Which clusters live files own, kept as merged intervals: memory follows the number of files and
// fragments, not the size of the volume.
class ClusterMap {
  public:
    ClusterMap(uint64_t dataBegin, uint64_t clusterSize, uint64_t clusterCount);

    // Marks the clusters that a byte extent touches.
    void addOwnedExtent(const mp4::Extent& extent);
    void finalize();

    bool isOwned(uint64_t cluster) const;
    // First cluster at or after `cluster` that is owned, or end.
    uint64_t nextOwned(uint64_t cluster) const;
    // First free cluster at or after `cluster`, or end.
    uint64_t nextFree(uint64_t cluster) const;

    uint64_t firstCluster() const { return 2; }
    uint64_t endCluster() const { return 2 + _count; }
    uint64_t clusterSize() const { return _clusterSize; }
    uint64_t offsetOf(uint64_t cluster) const { return _dataBegin + (cluster - 2) * _clusterSize; }
    // The cluster holding a byte offset; nullopt-like end() when outside the data area.
    uint64_t clusterAt(uint64_t offset) const;

    // Free bytes of the data area.
    uint64_t freeBytes() const;
    // Owned intervals [first, end) in cluster numbers, after finalize.
    const std::vector<std::pair<uint64_t, uint64_t>>& ownedRuns() const { return _owned; }
    // Free intervals [first, end) in cluster numbers.
    std::vector<std::pair<uint64_t, uint64_t>> freeRuns() const;

    // Does any cluster of [offset, offset + length) belong to a live file?
    bool overlapsOwned(uint64_t offset, uint64_t length) const;

    // Extents of up to `length` bytes taken from free clusters only, in order from `startCluster`
    // (the clusters a deleted file most likely used when the car wrote around live files).
    std::vector<mp4::Extent> freeRunExtents(uint64_t startCluster, uint64_t length) const;

  private:
    uint64_t _dataBegin;
    uint64_t _clusterSize;
    uint64_t _count;
    std::vector<std::pair<uint64_t, uint64_t>> _owned;  // [first, end) after finalize
    bool _final = false;
};

}  // namespace quintrel::scan
