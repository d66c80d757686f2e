#include "source/unreadable_ranges.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace quintrel::source {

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

std::string driveUnreadableText(const std::vector<Extent>& unreadable, uint64_t structuresStart,
                                uint64_t structuresEnd) {
    if (unreadable.empty()) return {};
    uint64_t bytes = 0, structures = 0;
    for (const auto& u : unreadable) {
        bytes += u.length;
        const uint64_t a = std::max(u.sourceOffset, structuresStart);
        const uint64_t b = std::min(u.sourceOffset + u.length, structuresEnd);
        if (a < b) structures += b - a;
    }
    std::string said = amountText(bytes) + " of the drive cannot be read (" +
                       std::to_string(unreadable.size()) + (unreadable.size() == 1 ? " place" : " places") +
                       ", the first at " + positionText(unreadable.front().sourceOffset) + ")";
    if (structures)
        said += "; " + amountText(structures) + " of it in the boot sectors and allocation tables";
    return said;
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
