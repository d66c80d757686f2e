#include "source/stretch_cache.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace quintrel::source {

namespace {
// A buffer a drive reads into whole: one that starts inside a page costs a request more.
constexpr std::align_val_t kPage{4096};
std::shared_ptr<uint8_t[]> pageAligned(size_t bytes) {
    return std::shared_ptr<uint8_t[]>(static_cast<uint8_t*>(::operator new[](bytes, kPage)),
                                      [](uint8_t* p) { ::operator delete[](p, kPage); });
}
}  // namespace

struct StretchCache::Block {
    enum class State { loading, ready, failed };
    State state = State::loading;
    std::shared_ptr<uint8_t[]> bytes;  // the request's buffer, shared by the blocks it read
    size_t at = 0;                     // where this block starts in it
    size_t fill = 0;                   // bytes of the block there are (short only at the source's end)
    std::list<uint64_t>::iterator recent;
};

StretchCache::StretchCache(std::shared_ptr<const BlockSource> base, StretchCacheLimits limits)
    : _base(std::move(base)), _limits(limits) {
    _limits.blockBytes = std::max<size_t>(_limits.blockBytes, 512);
}

StretchCache::~StretchCache() = default;

StretchCacheCounts StretchCache::counts() const {
    std::lock_guard lock(_mutex);
    return _counts;
}

void StretchCache::touch(const BlockPtr& block) const {
    _recent.splice(_recent.begin(), _recent, block->recent);
}

void StretchCache::evict() const {
    // Failed blocks hold no bytes but take a place: their number is bounded too.
    const size_t maxBlocks = 2 * std::max<size_t>(1, _limits.capacityBytes / _limits.blockBytes);
    while (!_recent.empty() && (_heldBytes > _limits.capacityBytes || _recent.size() > maxBlocks)) {
        const uint64_t index = _recent.back();
        _recent.pop_back();
        auto it = _blocks.find(index);
        if (it == _blocks.end()) continue;
        _heldBytes -= it->second->state == Block::State::ready ? _limits.blockBytes : 0;
        _blocks.erase(it);
    }
}

size_t StretchCache::passThrough(uint64_t offset, void* buffer, size_t length) const {
    {
        std::lock_guard lock(_mutex);
        ++_counts.requests;
        _counts.bytesRequested += length;
    }
    return _base->readAt(offset, buffer, length);
}

size_t StretchCache::readAt(uint64_t offset, void* buffer, size_t length) const {
    const uint64_t sourceSize = _base->size();
    if (length == 0 || offset >= sourceSize) return 0;
    length = static_cast<size_t>(std::min<uint64_t>(length, sourceSize - offset));
    // A read of more than half of what the cache holds would push out its own start.
    if (length > _limits.capacityBytes / 2) return passThrough(offset, buffer, length);
    const uint64_t blockBytes = _limits.blockBytes;
    const uint64_t first = offset / blockBytes, last = (offset + length - 1) / blockBytes;
    std::vector<BlockPtr> held;
    bool fetched = false;
    std::unique_lock lock(_mutex);
    for (;;) {
        bool loading = false;
        std::optional<uint64_t> missing;
        held.clear();
        for (uint64_t b = first; b <= last; ++b) {
            const auto it = _blocks.find(b);
            if (it == _blocks.end()) {
                if (!missing) missing = b;
                continue;
            }
            if (it->second->state == Block::State::failed) {
                lock.unlock();
                return passThrough(offset, buffer, length);
            }
            loading = loading || it->second->state == Block::State::loading;
            held.push_back(it->second);
        }
        if (!missing && !loading) break;
        if (!missing) {
            _loaded.wait(lock);
            continue;
        }
        if (length < _limits.smallReadBytes) {
            lock.unlock();
            return passThrough(offset, buffer, length);
        }
        // One request from the first missing block through the rest of the read, up to a block that
        // is held already.
        uint64_t end = *missing + 1;
        while (end <= last && !_blocks.contains(end)) ++end;
        std::vector<BlockPtr> run;
        for (uint64_t b = *missing; b < end; ++b) run.push_back(_blocks[b] = std::make_shared<Block>());
        const uint64_t from = *missing * blockBytes;
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>((end - *missing) * blockBytes, sourceSize - from));
        ++_counts.requests;
        _counts.bytesRequested += want;
        lock.unlock();
        std::shared_ptr<uint8_t[]> bytes;
        size_t got = 0;
        bool failed = false;
        try {
            bytes = pageAligned(want);
            got = _base->readAt(from, bytes.get(), want);
        } catch (...) {
            failed = true;
        }
        lock.lock();
        for (size_t i = 0; i < run.size(); ++i) {
            Block& block = *run[i];
            block.state = failed ? Block::State::failed : Block::State::ready;
            if (!failed) {
                block.bytes = bytes;
                block.at = i * blockBytes;
                block.fill =
                    got > block.at ? static_cast<size_t>(std::min<uint64_t>(got - block.at, blockBytes)) : 0;
                _heldBytes += blockBytes;
            }
            _recent.push_front(*missing + i);
            block.recent = _recent.begin();
        }
        _loaded.notify_all();
        if (failed) {
            evict();
            lock.unlock();
            // The base's own answer for the bytes asked: its error, or what a salvage gives.
            return passThrough(offset, buffer, length);
        }
        fetched = true;
        evict();
    }
    for (const auto& block : held) touch(block);
    if (!fetched) ++_counts.hits;
    lock.unlock();
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t b = first; b <= last; ++b) {
        const Block& block = *held[b - first];
        const uint64_t start = b * blockBytes;
        const size_t skip = static_cast<size_t>(std::max(offset, start) - start);
        const size_t upTo =
            static_cast<size_t>(std::min<uint64_t>(offset + length, start + blockBytes) - start);
        const size_t take = std::min(upTo, block.fill);
        if (take > skip) std::memcpy(out + done, block.bytes.get() + block.at + skip, take - skip);
        done += take > skip ? take - skip : 0;
        if (take < upTo) break;
    }
    return done;
}

StretchedReads::StretchedReads(const BlockSource& base, std::vector<Extent> runs, size_t stretchBytes)
    : _base(base), _runs(std::move(runs)), _stretchBytes(std::max<size_t>(stretchBytes, 4096)) {
    std::sort(_runs.begin(), _runs.end(),
              [](const Extent& a, const Extent& b) { return a.sourceOffset < b.sourceOffset; });
}

StretchedReads::~StretchedReads() = default;

size_t StretchedReads::readAt(uint64_t offset, void* buffer, size_t length) const {
    if (length == 0 || length > _stretchBytes / 2) return _base.readAt(offset, buffer, length);
    auto run = std::upper_bound(_runs.begin(), _runs.end(), offset,
                                [](uint64_t at, const Extent& e) { return at < e.sourceOffset; });
    if (run == _runs.begin()) return _base.readAt(offset, buffer, length);
    --run;
    const uint64_t runEnd = run->sourceOffset + run->length;
    if (offset + length > runEnd) return _base.readAt(offset, buffer, length);
    std::lock_guard lock(_mutex);
    for (unsigned k = 0; k < 2; ++k) {
        const Stretch& s = _stretches[(_latest + k) % 2];
        if (s.bytes && offset >= s.offset && offset + length <= s.offset + s.fill) {
            std::memcpy(buffer, s.bytes.get() + (offset - s.offset), length);
            return length;
        }
    }
    _latest ^= 1u;
    Stretch& s = _stretches[_latest];
    if (!s.bytes) s.bytes = pageAligned(_stretchBytes);
    s.fill = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(_stretchBytes, runEnd - offset));
    s.offset = offset;
    s.fill = _base.readAt(offset, s.bytes.get(), want);
    const size_t n = std::min(length, s.fill);
    std::memcpy(buffer, s.bytes.get(), n);
    return n;
}

}  // namespace quintrel::source
