/*
 * Turns an arbitrary clip name into one that common file systems, Windows ones included, accept as
 * a single path component. make repairs the encoding first, then replaces forbidden characters,
 * collapses and trims dots, and only then tests for emptiness and reserved names, as each step can
 * expose a case for the next. numbered expects a name that make returned and adds a counter within
 * the same length limit.
 */
#include "export/safe_file_name.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "fs/utf16_text.h"

namespace quintrel::exporting {
namespace {

// The usual limit for one file name on Linux, counted in bytes, not characters.
constexpr size_t kMaxBytes = 255;

// Replaces invalid UTF-8 by '_' so that no destination sees undecodable names.
std::string validUtf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes. A stray
        // continuation byte gives 0 and is invalid.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= in.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (ok && n == 2 && c < 0xC2) ok = false;  // overlong
        if (ok && n == 3) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) ok = false;  // overlong, surrogates
        }
        if (ok && n == 4) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            // Rejects overlong forms and values above U+10FFFF.
            if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) ok = false;
        }
        if (!ok) {
            out += '_';
            // Only one byte is skipped, so a valid character after a broken sequence survives: E2
            // 82 41 becomes "__A".
            ++i;
            continue;
        }
        out.append(in, i, n);
        i += n;
    }
    return out;
}

// Windows reserves these names whatever the case or extension, so "nul.txt" and "con .mp4" match
// too.
bool reservedDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& ch : stem) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    static const std::array<const char*, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (const char* r : plain)
        if (stem == r) return true;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' &&
        stem[3] <= '9') {
        return true;
    }
    return stem == "CONIN$" || stem == "CONOUT$";
}

void trimEnds(std::string& s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    size_t lead = 0;
    while (lead < s.size() && (s[lead] == '.' || s[lead] == ' ')) ++lead;
    s.erase(0, lead);
}

// Cuts to kMaxBytes on a character boundary, keeping a short extension.
std::string clip(const std::string& s) {
    if (s.size() <= kMaxBytes) return s;
    std::string ext;
    if (const auto dot = s.rfind('.'); dot != std::string::npos && s.size() - dot <= 16) ext = s.substr(dot);
    // For 300 bytes ending in ".mp4", 251 bytes of the front are kept. If the cut would fall
    // inside a character, it moves back to that character's first byte.
    size_t keep = kMaxBytes - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    return s.substr(0, keep) + ext;
}

}  // namespace

std::string SafeFileName::make(const std::string& name, const std::string& fallback) {
    std::string s = fs::withoutInvisibleControls(validUtf8(name));
    for (auto& ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' ||
            ch == '"' || ch == '<' || ch == '>' || ch == '|') {
            ch = '_';
        }
    }
    // A run of dots is one dot: no ".." survives anywhere in the name.
    std::string collapsed;
    collapsed.reserve(s.size());
    for (char ch : s) {
        if (ch == '.' && !collapsed.empty() && collapsed.back() == '.') continue;
        collapsed += ch;
    }
    s = std::move(collapsed);
    trimEnds(s);
    // Nothing readable is left, so the fallback is cleaned in its place. A fallback equal to the
    // name would end up here again and again, so it gives the fixed name instead.
    if (s.empty() || std::all_of(s.begin(), s.end(), [](char c) { return c == '_'; })) {
        s = fallback.empty() || fallback == name ? std::string("clip.mp4") : make(fallback);
    }
    if (reservedDeviceName(s)) s = "_" + s;
    // Comes after the "_" prefix, which adds a byte. The cut can leave a dot or space at the end,
    // hence the second trim.
    s = clip(s);
    trimEnds(s);
    return s.empty() ? std::string("clip.mp4") : s;
}

// Puts the number before a short extension: "trip.mp4" with 2 becomes "trip (2).mp4". A 255-byte
// name with that extension has its stem cut from 251 to 247 bytes to make room.
std::string SafeFileName::numbered(const std::string& safeName, int n) {
    const auto dot = safeName.rfind('.');
    const bool hasExt = dot != std::string::npos && dot > 0 && safeName.size() - dot <= 16;
    std::string stem = hasExt ? safeName.substr(0, dot) : safeName;
    const std::string ext = hasExt ? safeName.substr(dot) : std::string();
    const std::string suffix = " (" + std::to_string(n) + ")";
    // Room for the number: the stem gives way, so the number always survives.
    size_t keep = std::min(stem.size(), kMaxBytes - ext.size() - suffix.size());
    while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
    return stem + suffix + ext;
}

}  // namespace quintrel::exporting
