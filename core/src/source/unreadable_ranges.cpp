#include "source/unreadable_ranges.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace quintrel::source {

void UnreadableRanges::add(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    uint64_t start = offset;
    uint64_t end = offset + std::min(length, UINT64_MAX - offset);
    std::lock_guard lock(_mutex);
    // Swallow every range that touches [start, end).
    auto it = _ranges.upper_bound(start);
    if (it != _ranges.begin() && std::prev(it)->second >= start) --it;
    while (it != _ranges.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        _bytes -= it->second - it->first;
        it = _ranges.erase(it);
    }
    _ranges.emplace(start, end);
    _bytes += end - start;
    if (_ranges.size() > kMaxRanges) joinNearest();
}

void UnreadableRanges::joinNearest() {
    auto best = _ranges.begin();
    uint64_t bestGap = UINT64_MAX;
    for (auto it = _ranges.begin(), next = std::next(it); next != _ranges.end(); it = next++) {
        if (next->first - it->second < bestGap) {
            bestGap = next->first - it->second;
            best = it;
        }
    }
    auto next = std::next(best);
    _bytes += bestGap;
    best->second = next->second;
    _ranges.erase(next);
}

std::vector<Extent> UnreadableRanges::within(uint64_t offset, uint64_t length) const {
    std::vector<Extent> out;
    if (length == 0) return out;
    const uint64_t end = offset + std::min(length, UINT64_MAX - offset);
    std::lock_guard lock(_mutex);
    auto it = _ranges.upper_bound(offset);
    if (it != _ranges.begin()) --it;
    for (; it != _ranges.end() && it->first < end; ++it) {
        const uint64_t a = std::max(offset, it->first);
        const uint64_t b = std::min(end, it->second);
        if (a < b) out.push_back({a, b - a});
    }
    return out;
}

std::vector<Extent> UnreadableRanges::all() const {
    std::lock_guard lock(_mutex);
    std::vector<Extent> out;
    out.reserve(_ranges.size());
    for (const auto& [start, end] : _ranges) out.push_back({start, end - start});
    return out;
}

uint64_t UnreadableRanges::bytes() const {
    std::lock_guard lock(_mutex);
    return _bytes;
}

bool UnreadableRanges::empty() const {
    std::lock_guard lock(_mutex);
    return _ranges.empty();
}

namespace {

std::string oneDecimal(double value, const char* unit) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string s = text;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s + " " + unit;
}

}  // namespace

std::string unreadableReason(const std::vector<Extent>& unreadable) {
    if (unreadable.empty()) return {};
    uint64_t total = 0;
    for (const auto& u : unreadable) total += u.length;
    const std::string at = positionText(unreadable.front().sourceOffset);
    if (unreadable.size() == 1) return amountText(total) + " at " + at + kUnreadableSuffix;
    return amountText(total) + " in " + std::to_string(unreadable.size()) + " places from " + at + " on" +
           kUnreadableSuffix;
}

std::string amountText(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    if (bytes < (1ull << 20)) return std::to_string((bytes + 1023) / 1024) + " KiB";
    if (bytes < (1ull << 30)) return oneDecimal(double(bytes) / double(1ull << 20), "MiB");
    return oneDecimal(double(bytes) / double(1ull << 30), "GiB");
}

std::string positionText(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    static const char* const units[] = {"kB", "MB", "GB", "TB"};
    double value = double(bytes) / 1000.0;
    size_t unit = 0;
    // 999.96 kB would print as "1000 kB": it is 1 MB.
    while (value >= 999.95 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    return oneDecimal(value, units[unit]);
}

}  // namespace quintrel::source
