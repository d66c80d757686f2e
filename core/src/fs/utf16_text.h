#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quintrel::fs {

// Little-endian UTF-16 code units to UTF-8. Unpaired surrogates become U+FFFD; '/', '\\'
// and control characters become '_' so that a name read from the media can never split a
// path. Stops at the first NUL unit.
std::string utf16leToUtf8(const uint8_t* bytes, size_t units);

// Appends one code point as UTF-8.
void appendUtf8(std::string& out, uint32_t codePoint);

// ASCII-only case folding: enough to find "TeslaCam" whatever case the volume stores.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace quintrel::fs
