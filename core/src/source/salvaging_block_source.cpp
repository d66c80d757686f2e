#include "source/salvaging_block_source.h"

#include <algorithm>
#include <cstring>

#include "source/source_error.h"

namespace quintrel::source {

SalvagingBlockSource::SalvagingBlockSource(std::shared_ptr<const BlockSource> base, SalvageLimits limits)
    : _base(std::move(base)), _limits(limits) {
    _limits.sectorSize = std::max<size_t>(_limits.sectorSize, 1);
    _limits.failedRunPerRead = std::max<uint32_t>(_limits.failedRunPerRead, 1);
    _limits.failedRunOfDrive = std::max<uint32_t>(_limits.failedRunOfDrive, 1);
}

std::optional<uint64_t> SalvagingBlockSource::stoppedAt() const {
    if (!_stopped.load()) return std::nullopt;
    return _stoppedAt.load();
}

void SalvagingBlockSource::throwStopped() const {
    throw SourceError(SourceErrorKind::ioError, "the drive stopped answering at " +
                                                    positionText(_stoppedAt.load()) + " of " +
                                                    positionText(_base->size()));
}

void SalvagingBlockSource::stop(uint64_t at) const {
    bool expected = false;
    if (_stopped.compare_exchange_strong(expected, true)) _stoppedAt.store(at);
    throwStopped();
}

size_t SalvagingBlockSource::readAt(uint64_t offset, void* buffer, size_t length) const {
    if (_stopped.load()) throwStopped();
    // Sectors known to fail are not asked for again.
    if (_anyUnreadable.load(std::memory_order_acquire) && !_unreadable->within(offset, length).empty())
        return salvage(offset, static_cast<uint8_t*>(buffer), length);
    try {
        const size_t got = _base->readAt(offset, buffer, length);
        if (got > 0) _failedRun.store(0);
        return got;
    } catch (const SourceError& e) {
        if (e.kind() != SourceErrorKind::ioError) throw;
    }
    return salvage(offset, static_cast<uint8_t*>(buffer), length);
}

// Sector by sector, aligned to the source's start; a sector that fails is zeros and recorded.
size_t SalvagingBlockSource::salvage(uint64_t offset, uint8_t* out, size_t length) const {
    const uint64_t size = _base->size();
    if (offset >= size) return 0;
    length = size_t(std::min<uint64_t>(length, size - offset));
    const uint64_t sector = _limits.sectorSize;
    const uint64_t end = offset + length;
    uint32_t failedHere = 0;
    for (uint64_t at = offset; at < end;) {
        if (_stopped.load()) throwStopped();
        const uint64_t pieceEnd = std::min(end, (at / sector + 1) * sector);
        const size_t piece = size_t(pieceEnd - at);
        uint8_t* into = out + (at - offset);
        if (const auto known = _unreadable->within(at, piece);
            !known.empty() && known.front().length == piece) {
            std::memset(into, 0, piece);
            at = pieceEnd;
            continue;
        }
        bool failed = false;
        try {
            const size_t got = _base->readAt(at, into, piece);
            if (got < piece) return size_t(at - offset) + got;  // the source ended
            _failedRun.store(0);
        } catch (const SourceError& e) {
            if (e.kind() != SourceErrorKind::ioError) throw;
            failed = true;
        }
        if (failed) {
            // A drive fails whole sectors: the rest of this one is not asked for again either.
            std::memset(into, 0, piece);
            const uint64_t sectorStart = at / sector * sector;
            _unreadable->add(sectorStart, std::min(sector, size - sectorStart));
            _anyUnreadable.store(true, std::memory_order_release);
            const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
            if (_failedRun.fetch_add(1) == 0) {
                _runStart.store(at);
                _runStartTime.store(now);
            }
            const auto lasted = std::chrono::steady_clock::duration(now - _runStartTime.load());
            if (_failedRun.load() >= _limits.failedRunOfDrive || lasted >= _limits.failedRunTime)
                stop(_runStart.load());
            if (++failedHere >= _limits.failedRunPerRead) {
                // Bounded: the rest of this read is given up, not tried sector by sector.
                std::memset(out + (pieceEnd - offset), 0, size_t(end - pieceEnd));
                _unreadable->add(pieceEnd, end - pieceEnd);
                _anyUnreadable.store(true, std::memory_order_release);
                return length;
            }
        } else {
            failedHere = 0;
        }
        at = pieceEnd;
    }
    return length;
}

}  // namespace quintrel::source
