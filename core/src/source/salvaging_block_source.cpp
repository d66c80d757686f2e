#include "source/salvaging_block_source.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "source/source_error.h"
#include "source/unreadable_ranges.h"

namespace quintrel::source {

namespace {

// The first skip past a bad sector: 4 KiB, a flash page, however small the sectors; each next one
// is four times as long, up to 1 MiB: no longer good stretch is jumped over unread.
constexpr uint64_t kFirstSkip = 4096;
constexpr uint64_t kLongestSkip = 1 << 20;

}  // namespace

SalvagingBlockSource::SalvagingBlockSource(std::shared_ptr<const BlockSource> base,
                                           std::shared_ptr<DriveMap> map)
    : _base(std::move(base)), _map(std::move(map)) {}

SalvagingBlockSource::SalvagingBlockSource(std::shared_ptr<const BlockSource> base, uint32_t sectorSize)
    : _base(std::move(base)), _map(std::make_shared<DriveMap>(_base->size(), sectorSize)) {}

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

// A failed read says nothing of the drive's presence by itself: a sector that read fine before, or
// when none did the middle and the end of the drive, is read again. Only when none of them reads
// is the drive gone. A slow bad area is no reason.
bool SalvagingBlockSource::gone(bool errorSaysGone) const {
    if (errorSaysGone) return true;
    const uint64_t size = _base->size();
    const uint64_t sector = _map->sectorSize();
    std::vector<uint64_t> probes;
    if (const auto good = _map->lastGood()) probes.push_back(*good);
    if (size > sector) {
        probes.push_back(size / 2 / sector * sector);
        probes.push_back((size - 1) / sector * sector);
    }
    std::vector<uint8_t> buffer(sector);
    bool tried = false;
    for (const uint64_t at : probes) {
        if (isUnreadable(_map->stateAt(at))) continue;
        tried = true;
        try {
            const size_t n = size_t(std::min<uint64_t>(sector, size - at));
            if (_base->readAt(at, buffer.data(), n) > 0) {
                _map->noteGood(at);
                return false;
            }
        } catch (const SourceError& e) {
            if (e.kind() != SourceErrorKind::ioError || e.mediumGone()) return true;
        }
    }
    return tried;
}

size_t SalvagingBlockSource::readAt(uint64_t offset, void* buffer, size_t length) const {
    if (_stopped.load()) throwStopped();
    std::unique_lock lock(_map->driveMutex(), std::defer_lock);
    if (_map->worn()) lock.lock();
    if (_stopped.load()) throwStopped();
    const uint64_t size = _base->size();
    if (offset >= size || length == 0) return 0;
    length = size_t(std::min<uint64_t>(length, size - offset));
    auto* out = static_cast<uint8_t*>(buffer);
    if (!_map->anyUnreadable()) return readRun(offset, out, length, lock);
    // What is known unreadable is zeros at once; only the rest is read.
    uint64_t at = offset;
    const uint64_t end = offset + length;
    for (const Extent& u : _map->unreadableWithin(offset, length)) {
        if (at < u.sourceOffset) {
            const size_t want = size_t(u.sourceOffset - at);
            const size_t got = readRun(at, out + (at - offset), want, lock);
            if (got < want) return size_t(at - offset) + got;
        }
        std::memset(out + (u.sourceOffset - offset), 0, size_t(u.length));
        at = u.sourceOffset + u.length;
    }
    if (at < end) return size_t(at - offset) + readRun(at, out + (at - offset), size_t(end - at), lock);
    return length;
}

size_t SalvagingBlockSource::readRun(uint64_t offset, uint8_t* out, size_t length,
                                     std::unique_lock<std::mutex>& lock) const {
    size_t before = 0;
    bool saysGone = false;
    try {
        const size_t got = _base->readAt(offset, out, length);
        if (got > 0) _map->noteGood(offset);
        return got;
    } catch (const SourceError& e) {
        if (e.kind() != SourceErrorKind::ioError) throw;
        before = std::min(e.readBefore(), length);
        saysGone = e.mediumGone();
    }
    // From the first failure on, the drive is read by one reader at a time.
    _map->setWorn();
    if (!lock.owns_lock()) lock.lock();
    if (_stopped.load()) throwStopped();
    if (gone(saysGone)) stop(offset);
    // What came before the failure is read; the rest is read around its bad sectors.
    const uint64_t sector = _map->sectorSize();
    const uint64_t goodEnd = (offset + before) / sector * sector;
    if (goodEnd > offset) _map->noteGood(offset);
    const uint64_t from = std::max<uint64_t>(offset, goodEnd);
    rescue(from, out + (from - offset), size_t(offset + length - from));
    return length;
}

bool SalvagingBlockSource::readAlone(uint64_t sector, uint8_t* into, int tries) const {
    const size_t n = size_t(std::min<uint64_t>(_map->sectorSize(), _base->size() - sector));
    for (int i = 0; i < tries; ++i) {
        try {
            const size_t got = _base->readAt(sector, into, n);
            std::memset(into + got, 0, n - got);
            _map->mark(sector, n, AreaState::good);
            return true;
        } catch (const SourceError& e) {
            if (e.kind() != SourceErrorKind::ioError) throw;
            if (gone(e.mediumGone())) stop(sector);
        }
    }
    _map->mark(sector, n, AreaState::bad);
    return false;
}

void SalvagingBlockSource::rescue(uint64_t offset, uint8_t* out, size_t length) const {
    const uint64_t S = _map->sectorSize();
    const uint64_t end = offset + length;
    const uint64_t driveEnd = _base->size();
    const uint64_t lastSector = (driveEnd - 1) / S * S;
    std::vector<uint8_t> bounce(S);
    // The part of one sector that lies in the caller's range: its bytes, or zeros for none.
    auto give = [&](uint64_t s, const uint8_t* from) {
        const uint64_t a = std::max(s, offset), b = std::min(s + S, end);
        if (a >= b) return;
        if (from)
            std::memcpy(out + (a - offset), from + (a - s), size_t(b - a));
        else
            std::memset(out + (a - offset), 0, size_t(b - a));
    };
    // The failed read stopped at its first sector here: that one has had its large try and is
    // read alone once more; the drive never reached the sectors after it, so each of them has two
    // reads alone (an intermittent sector reads on the second).
    const uint64_t culprit = offset / S * S;
    auto tryAlone = [&](uint64_t sector) {
        return readAlone(sector, bounce.data(), sector == culprit ? 1 : 2);
    };
    uint64_t s = culprit;
    while (s < end) {
        if (isUnreadable(_map->stateAt(s))) {
            give(s, nullptr);
            s += S;
            continue;
        }
        if (tryAlone(s)) {
            give(s, bounce.data());
            s += S;
            continue;
        }
        // The first bad sector of an area: skip past it in growing steps until a sector reads,
        // past the caller's range too, so that the map knows the whole area from now on.
        give(s, nullptr);
        const uint64_t first = s;
        uint64_t lastBad = s;
        std::optional<uint64_t> firstFailedProbe;
        uint64_t step = std::max<uint64_t>(S, kFirstSkip / S * S);
        std::optional<uint64_t> good;
        while (lastBad < lastSector) {
            const uint64_t probe = std::min(lastBad + step, lastSector);
            step = std::min<uint64_t>(step * 4, std::max<uint64_t>(S, kLongestSkip / S * S));
            if (!isUnreadable(_map->stateAt(probe)) && tryAlone(probe)) {
                give(probe, bounce.data());
                good = probe;
                break;
            }
            if (!firstFailedProbe) firstFailedProbe = probe;
            lastBad = probe;
        }
        // Then trim back from the good side to the area's last bad sector.
        uint64_t trimmed = good ? *good : driveEnd;
        if (good) {
            for (uint64_t q = *good - S; q > lastBad && !isUnreadable(_map->stateAt(q)); q -= S) {
                if (!tryAlone(q)) break;
                give(q, bounce.data());
                trimmed = q;
            }
        }
        // Between the first bad sector and the one the trim stopped at, bad sectors may lie apart
        // with good ones between them: those are read alone from both ends inward, each end up
        // to its next bad sector, again between those two, until a round reads no sector. A dead
        // area ends it at once, at two failing sectors more; the rest is given up untrimmed.
        uint64_t a = first + S, b = good ? trimmed - S : trimmed;
        if (good && b > first) give(b, nullptr);  // where the trim stopped: bad
        while (good && a < b) {
            bool read = false;
            for (; a < b && !isUnreadable(_map->stateAt(a)) && tryAlone(a); a += S, read = true)
                give(a, bounce.data());
            if (a >= b) break;
            give(a, nullptr);  // bad
            for (; b - S > a && !isUnreadable(_map->stateAt(b - S)) && tryAlone(b - S); b -= S, read = true)
                give(b - S, bounce.data());
            if (b - S > a) give(b - S, nullptr);  // bad
            a += S;
            b = std::max(a, b - S);
            if (!read) break;
        }
        _map->markUnknown(first, trimmed - first, AreaState::untrimmed);
        for (uint64_t q = a; q < std::min(b, end); q += S) {
            if (_map->stateAt(q) == AreaState::good && tryAlone(q))
                give(q, bounce.data());
            else
                give(q, nullptr);
        }
        s = good ? *good + S : driveEnd;
    }
}

}  // namespace quintrel::source
