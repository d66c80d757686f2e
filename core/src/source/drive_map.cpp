#include "source/drive_map.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace quintrel::source {

namespace {

// The sectors a range touches, within the drive.
std::pair<uint64_t, uint64_t> wholeSectors(uint64_t offset, uint64_t length, uint64_t size, uint64_t sector) {
    const uint64_t end = std::min(offset + length, size);
    return {offset / sector * sector, std::min(size, (end + sector - 1) / sector * sector)};
}

}  // namespace

DriveMap::DriveMap(uint64_t size, uint32_t sectorSize) : _size(size), _sectorSize(std::max(sectorSize, 1u)) {}

void DriveMap::setLocked(uint64_t start, uint64_t end, AreaState state) {
    if (start >= end) return;
    // Cut every area that overlaps [start, end) down to what lies outside it.
    auto it = _areas.upper_bound(start);
    if (it != _areas.begin() && std::prev(it)->second.end > start) --it;
    while (it != _areas.end() && it->first < end) {
        const uint64_t a = it->first, b = it->second.end;
        const AreaState s = it->second.state;
        if (isUnreadable(s)) _unreadable -= b - a;
        it = _areas.erase(it);
        if (a < start) {
            _areas.emplace(a, Area{start, s});
            if (isUnreadable(s)) _unreadable += start - a;
        }
        if (b > end) {
            it = _areas.emplace(end, Area{b, s}).first;
            if (isUnreadable(s)) _unreadable += b - end;
            break;
        }
    }
    ++_changes;
    if (state == AreaState::unknown) return;
    if (isUnreadable(state)) {
        _unreadable += end - start;
        _worn.store(true);
    }
    auto at = _areas.emplace(start, Area{end, state}).first;
    // Neighbours in the same state become one area.
    if (auto next = std::next(at);
        next != _areas.end() && next->first == end && next->second.state == state) {
        at->second.end = next->second.end;
        _areas.erase(next);
    }
    if (at != _areas.begin()) {
        auto prev = std::prev(at);
        if (prev->second.end == start && prev->second.state == state) {
            prev->second.end = at->second.end;
            _areas.erase(at);
        }
    }
}

void DriveMap::mark(uint64_t offset, uint64_t length, AreaState state) {
    if (length == 0 || offset >= _size) return;
    const auto [start, end] = wholeSectors(offset, length, _size, _sectorSize);
    std::lock_guard lock(_mutex);
    setLocked(start, end, state);
    if (state == AreaState::good) _lastGood.store(start + 1);
}

void DriveMap::markUnknown(uint64_t offset, uint64_t length, AreaState state) {
    if (length == 0 || offset >= _size) return;
    const auto [start, end] = wholeSectors(offset, length, _size, _sectorSize);
    std::lock_guard lock(_mutex);
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t at = start;
    auto it = _areas.upper_bound(start);
    if (it != _areas.begin() && std::prev(it)->second.end > start) --it;
    for (; it != _areas.end() && it->first < end; ++it) {
        if (it->first > at) gaps.emplace_back(at, it->first);
        at = std::max(at, it->second.end);
    }
    if (at < end) gaps.emplace_back(at, end);
    for (const auto& [a, b] : gaps) setLocked(a, b, state);
}

AreaState DriveMap::stateAt(uint64_t offset) const {
    std::lock_guard lock(_mutex);
    auto it = _areas.upper_bound(offset);
    if (it == _areas.begin()) return AreaState::unknown;
    --it;
    return it->second.end > offset ? it->second.state : AreaState::unknown;
}

std::vector<Extent> DriveMap::unreadableWithin(uint64_t offset, uint64_t length) const {
    std::vector<Extent> out;
    if (length == 0) return out;
    const uint64_t end = offset + std::min(length, UINT64_MAX - offset);
    std::lock_guard lock(_mutex);
    if (_unreadable == 0) return out;
    auto it = _areas.upper_bound(offset);
    if (it != _areas.begin()) --it;
    for (; it != _areas.end() && it->first < end; ++it) {
        if (!isUnreadable(it->second.state)) continue;
        const uint64_t a = std::max(offset, it->first);
        const uint64_t b = std::min(end, it->second.end);
        if (a >= b) continue;
        // Bad sectors beside untrimmed ones are one place.
        if (!out.empty() && out.back().sourceOffset + out.back().length == a)
            out.back().length += b - a;
        else
            out.push_back({a, b - a});
    }
    return out;
}

bool DriveMap::anyUnreadable() const {
    std::lock_guard lock(_mutex);
    return _unreadable > 0;
}

uint64_t DriveMap::unreadableBytes() const {
    std::lock_guard lock(_mutex);
    return _unreadable;
}

std::optional<uint64_t> DriveMap::lastGood() const {
    const uint64_t v = _lastGood.load();
    if (v == 0) return std::nullopt;
    return v - 1;
}

uint64_t DriveMap::changes() const {
    std::lock_guard lock(_mutex);
    return _changes;
}

std::string DriveMap::text() const {
    std::lock_guard lock(_mutex);
    std::string out = "drive-map 1 " + std::to_string(_size) + " " + std::to_string(_sectorSize) + "\n";
    for (const auto& [start, area] : _areas)
        out += std::to_string(start) + " " + std::to_string(area.end - start) + " " +
               std::to_string(int(area.state)) + "\n";
    return out;
}

std::optional<std::vector<std::pair<Extent, AreaState>>> DriveMap::parse(const std::string& text,
                                                                         uint64_t size, uint32_t sectorSize) {
    std::istringstream in(text);
    std::string magic;
    int version = 0;
    uint64_t storedSize = 0;
    uint32_t storedSector = 0;
    if (!(in >> magic >> version >> storedSize >> storedSector) || magic != "drive-map" || version != 1 ||
        storedSize != size || storedSector != sectorSize)
        return std::nullopt;
    std::vector<std::pair<Extent, AreaState>> areas;
    uint64_t start = 0, length = 0;
    int state = 0;
    while (in >> start >> length >> state) {
        if (state < 1 || state > 3 || start >= size || length == 0 || length > size - start)
            return std::nullopt;
        areas.push_back({{start, length}, AreaState(state)});
    }
    if (!in.eof()) return std::nullopt;
    return areas;
}

void DriveMap::load(const std::vector<std::pair<Extent, AreaState>>& areas) {
    std::lock_guard lock(_mutex);
    for (const auto& [e, state] : areas) setLocked(e.sourceOffset, e.sourceOffset + e.length, state);
    _changes = 0;
}

}  // namespace quintrel::source
