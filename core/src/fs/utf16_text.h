#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quintrel::fs {

// What a NUL unit means: the end of a terminated name, or a damaged character of a name whose
// length is stored (exFAT) or whose padding follows it (FAT long names).
enum class NulUnit { ends, isCharacter };

// Little-endian UTF-16 code units to UTF-8. Unpaired surrogates become U+FFFD; '/', '\\'
// and control characters (a NUL that is a character too) become '_' so that a name read from
// the media can never split a path.
std::string utf16leToUtf8(const uint8_t* bytes, size_t units, NulUnit nul = NulUnit::ends);
std::string utf16ToUtf8(const uint16_t* units, size_t count, NulUnit nul = NulUnit::ends);

// The length of a FAT long name spread over parts of 13 units: what is left once the NUL and
// padding after it are cut. nullopt when padding comes before the name's end or the
// last part holds nothing of it: the parts are not one name.
std::optional<size_t> fatLongNameLength(const uint16_t* units, size_t count);

// Valid UTF-8 without the characters that make a name show other than it is: line and paragraph
// separators (U+0085, U+2028, U+2029), invisible ones (U+00AD, U+200B to U+200D, U+FEFF) and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069).
std::string withoutInvisibleControls(const std::string& utf8);

// Appends one code point as UTF-8.
void appendUtf8(std::string& out, uint32_t codePoint);

// ASCII-only case folding: enough to find "TeslaCam" whatever case the volume stores.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace quintrel::fs
