#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mp4/byte_source.h"

namespace quintrel::mp4 {

constexpr uint32_t fourcc(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
std::string fourccText(uint32_t type);

struct BoxInfo {
    uint32_t type = 0;
    uint64_t offset = 0;      // of the header
    uint64_t size = 0;        // header included; for a box "to the end", what the limit leaves
    uint32_t headerSize = 8;  // 8, or 16 with a 64-bit size
    bool toEnd = false;       // size field 0: the box runs to the end of the file
    uint64_t payloadOffset() const { return offset + headerSize; }
    uint64_t payloadSize() const { return size - headerSize; }
    uint64_t end() const { return offset + size; }
};

// The top-level box structure of a file that starts with ftyp.
struct TopLevelLayout {
    bool hasFtyp = false;
    uint32_t majorBrand = 0;
    std::vector<uint32_t> compatibleBrands;
    std::vector<BoxInfo> boxes;
    std::optional<BoxInfo> moov;
    std::optional<BoxInfo> mdat;
    // End of the last box that fits within the limit: the file's length as its boxes tell it.
    uint64_t structuralEnd = 0;
    // The last box header claims more bytes than the limit holds.
    bool truncated = false;
    // The walk stopped at bytes that are not a box header (before the limit).
    bool strayBytes = false;
};

// True for a box type made of four printable characters.
bool plausibleBoxType(uint32_t type);

// Reads one box header at offset; nullopt when the bytes are not a plausible header
// or the header itself does not fit below limit.
std::optional<BoxInfo> readBoxHeader(const ByteSource& source, uint64_t offset, uint64_t limit);

// True when the 12 bytes at the start look like an ftyp header of a video file.
bool looksLikeFtyp(const uint8_t* bytes, size_t length);

class BoxWalker {
  public:
    // Walks the top-level boxes from offset 0 up to limit (at most source.size()).
    static TopLevelLayout walkTopLevel(const ByteSource& source, uint64_t limit);

    // The children of a container payload held in memory.
    static std::vector<BoxInfo> children(const uint8_t* data, size_t size);
};

}  // namespace quintrel::mp4
