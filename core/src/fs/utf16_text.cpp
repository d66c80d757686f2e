#include "fs/utf16_text.h"

#include <vector>

namespace quintrel::fs {

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf16ToUtf8(const uint16_t* units, size_t count, NulUnit nul) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = units[i];
        if (u == 0 && nul == NulUnit::ends) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUtf8(out, 0xFFFD);
        } else if (u < 0x20 || u == '/' || u == '\\') {
            out.push_back('_');
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string utf16leToUtf8(const uint8_t* bytes, size_t units, NulUnit nul) {
    std::vector<uint16_t> u(units);
    for (size_t i = 0; i < units; ++i) u[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return utf16ToUtf8(u.data(), units, nul);
}

std::optional<size_t> fatLongNameLength(const uint16_t* units, size_t count) {
    constexpr size_t kPart = 13;
    size_t end = count;
    // Some writers pad with NULs instead of 0xFFFF; a NUL before real characters is damage.
    while (end > 0 && (units[end - 1] == 0xFFFF || units[end - 1] == 0)) --end;
    for (size_t i = 0; i < end; ++i)
        if (units[i] == 0xFFFF) return std::nullopt;
    if (end == 0 || (count > kPart && end <= (count - 1) / kPart * kPart)) return std::nullopt;
    return end;
}

std::string withoutInvisibleControls(const std::string& in) {
    auto dropped = [](uint32_t cp) {
        return cp == 0x85 || cp == 0xAD || cp == 0x61C || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
               cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
               cp == 0xFEFF;
    };
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (n == 1 || i + n > in.size()) {
            out.push_back(in[i++]);
            continue;
        }
        uint32_t cp = c & (0xFF >> (n + 1));
        bool ok = true;
        for (size_t k = 1; k < n && ok; ++k) {
            const auto b = static_cast<unsigned char>(in[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(in[i++]);
            continue;
        }
        if (!dropped(cp)) out.append(in, i, n);
        i += n;
    }
    return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace quintrel::fs
