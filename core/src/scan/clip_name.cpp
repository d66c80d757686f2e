#include "scan/clip_name.h"

#include <cctype>
#include <cstdio>
#include <regex>

namespace quintrel::scan {

namespace {

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int64_t> wallToSeconds(int year, int month, int day, int hour, int minute, int second) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1980 || year > 2200 || month < 1 || month > 12 || day < 1) return std::nullopt;
    int maxDay = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day > maxDay || hour > 23 || minute > 59 || second > 59 || hour < 0 || minute < 0 || second < 0)
        return std::nullopt;
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

std::string secondsToTimestampText(int64_t s) {
    int64_t days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    int64_t rem = s - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u_%02lld-%02lld-%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>((rem / 60) % 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

std::optional<ClipName> parseClipName(const std::string& filename) {
    static const std::regex kName(
        R"(^(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})(?:-(\d{2}))?-([A-Za-z_]+)\.[mM][pP]4$)");
    // std::regex recurses per character; a name of this form is never longer.
    if (filename.size() > 64) return std::nullopt;
    std::smatch m;
    if (!std::regex_match(filename, m, kName)) return std::nullopt;
    std::string cam = m[7].str();
    for (auto& ch : cam) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto camera = store::cameraFromFileName(cam);
    if (!camera) return std::nullopt;
    bool hasSeconds = m[6].matched;
    auto secs = wallToSeconds(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                              std::stoi(m[5]), hasSeconds ? std::stoi(m[6]) : 0);
    if (!secs) return std::nullopt;
    ClipName n;
    n.camera = *camera;
    n.cameraText = m[7].str();
    n.hasSeconds = hasSeconds;
    n.wallSeconds = *secs;
    n.timestampText = secondsToTimestampText(*secs);
    return n;
}

std::optional<int64_t> parseEventFolderName(const std::string& name) {
    static const std::regex kEvent(R"(^(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})(?:-(\d{2}))?$)");
    if (name.size() > 32) return std::nullopt;
    std::smatch m;
    if (!std::regex_match(name, m, kEvent)) return std::nullopt;
    return wallToSeconds(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                         m[6].matched ? std::stoi(m[6]) : 0);
}

std::string readableEntryName(const std::string& name) {
    std::string out = name;
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out.empty() ? "_" : out;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace quintrel::scan
