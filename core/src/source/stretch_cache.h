#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "source/block_source.h"

namespace quintrel::source {

struct StretchCacheLimits {
    // The unit the cache holds and evicts; reads are widened to whole blocks.
    size_t blockBytes = 64u << 10;
    // What the cache holds at most (with the requests that are being read on top).
    size_t capacityBytes = 256u << 20;
    // Reads below this size go to the drive as they are: a cluster's head or a probe far from the
    // next one costs less alone than as part of a block.
    size_t smallReadBytes = 64u << 10;
};

// Counts of what the cache asked of its base and what it answered from memory.
struct StretchCacheCounts {
    uint64_t requests = 0;        // reads of the base
    uint64_t bytesRequested = 0;  // bytes asked of the base
    uint64_t hits = 0;            // reads answered without the base
};

// Keeps the stretches of a drive read lately, so that the stages of a scan that read the same bytes
// (the free clusters, the proofs of the clips found in them, the joins' probes) read them from the
// drive once, in large requests: a drive answers a request of 1 MiB in little more time than one of
// 1 KiB. Reads of a block or more are widened to whole blocks and kept; smaller ones pass through. It
// reads through the salvage of a drive, so its wider reads ask nothing the drive's map knows bad. A
// read of the base that fails is never kept: the request is made again as it was asked, so that the
// error is that of the bytes asked for, and the blocks it covered pass their reads through from then on.
class StretchCache final : public BlockSource {
  public:
    explicit StretchCache(std::shared_ptr<const BlockSource> base, StretchCacheLimits limits = {});
    ~StretchCache() override;

    uint64_t size() const override { return _base->size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return _base->describe(); }
    // Not passed on: the cache reads ahead itself, and a kernel that read ahead too would read the
    // bytes a second time where the drive is read past its page cache.
    void adviseSequential(uint64_t /*offset*/, uint64_t /*length*/) const override {}
    std::vector<Extent> unreadableWithin(uint64_t offset, uint64_t length) const override {
        return _base->unreadableWithin(offset, length);
    }

    StretchCacheCounts counts() const;

  private:
    struct Block;
    using BlockPtr = std::shared_ptr<Block>;

    void touch(const BlockPtr& block) const;
    void evict() const;
    size_t passThrough(uint64_t offset, void* buffer, size_t length) const;

    std::shared_ptr<const BlockSource> _base;
    StretchCacheLimits _limits;
    mutable std::mutex _mutex;
    mutable std::condition_variable _loaded;
    mutable std::unordered_map<uint64_t, BlockPtr> _blocks;  // by block index
    mutable std::list<uint64_t> _recent;                     // ready blocks, the latest used first
    mutable size_t _heldBytes = 0;
    mutable StretchCacheCounts _counts;
};

// The reads of one clip's runs, made in stretches: a small read inside a run reads on through the
// run, up to stretchBytes, and the reads after it are taken from that stretch. A proof reads the
// framing of every frame and the frames that hold a cluster, a few bytes to a few KiB each, close
// together: one request of 1 MiB costs a drive little more than one of them. Reads elsewhere, and
// large ones, go to the base as they are. Safe for concurrent reads.
class StretchedReads final : public BlockSource {
  public:
    StretchedReads(const BlockSource& base, std::vector<Extent> runs, size_t stretchBytes = 1u << 20);
    ~StretchedReads() override;

    uint64_t size() const override { return _base.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return _base.describe(); }
    void adviseSequential(uint64_t offset, uint64_t length) const override {
        _base.adviseSequential(offset, length);
    }
    std::vector<Extent> unreadableWithin(uint64_t offset, uint64_t length) const override {
        return _base.unreadableWithin(offset, length);
    }

  private:
    struct Stretch {
        uint64_t offset = 0;
        size_t fill = 0;
        std::shared_ptr<uint8_t[]> bytes;
    };

    const BlockSource& _base;
    std::vector<Extent> _runs;  // in the order of their offsets
    size_t _stretchBytes;
    mutable std::mutex _mutex;
    // The last two: a decode that goes back to a keyframe in the stretch before still finds it.
    mutable Stretch _stretches[2];
    mutable unsigned _latest = 0;
};

}  // namespace quintrel::source
