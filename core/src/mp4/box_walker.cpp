/*
 * Reads the box structure of an MP4 file, at the top level from a byte source and inside a
 * container from memory. walkTopLevel steps from header to header by each box's size, reading no
 * payload but that of ftyp, and notes where the structure ends and why it stopped. readBoxHeader
 * checks a header by itself; whether the box fits within the limit is left to the caller.
 */
#include "mp4/box_walker.h"

#include <algorithm>

#include "mp4/endian.h"

namespace quintrel::mp4 {

std::string fourccText(uint32_t type) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the highest byte, so i = 0 shifts by 24 and i = 3 by 0.
        char c = static_cast<char>((type >> (24 - 8 * i)) & 0xff);
        s[static_cast<size_t>(i)] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return s;
}

bool plausibleBoxType(uint32_t type) {
    for (int i = 0; i < 4; ++i) {
        uint8_t c = static_cast<uint8_t>((type >> (24 - 8 * i)) & 0xff);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                  c == 0xa9;
        if (!ok) return false;
    }
    return true;
}

std::optional<BoxInfo> readBoxHeader(const ByteSource& source, uint64_t offset, uint64_t limit) {
    // The offset is compared first, because limit - offset would wrap around for an offset past
    // the limit.
    if (offset > limit || limit - offset < 8) return std::nullopt;
    uint8_t h[16];
    if (!source.readExact(offset, h, 8)) return std::nullopt;
    BoxInfo box;
    box.offset = offset;
    box.type = be32(h + 4);
    if (!plausibleBoxType(box.type)) return std::nullopt;
    uint64_t size = be32(h);
    // Size 1 means that the real size follows the type as a 64-bit number, which makes the header
    // 16 bytes long.
    if (size == 1) {
        if (limit - offset < 16 || !source.readExact(offset + 8, h + 8, 8)) return std::nullopt;
        size = be64(h + 8);
        box.headerSize = 16;
        // A size below the header's own length would make payloadSize wrap around and could leave
        // a walker stuck in place.
        if (size < 16) return std::nullopt;
    } else if (size == 0) {
        box.toEnd = true;
        size = limit - offset;
    } else if (size < 8) {
        return std::nullopt;
    }
    box.size = size;
    return box;
}

bool looksLikeFtyp(const uint8_t* b, size_t length) {
    if (length < 12) return false;
    if (be32(b + 4) != fourcc("ftyp")) return false;
    uint32_t size = be32(b);
    // The file type box holds four-byte fields only, so its size must be a multiple of 4; 16
    // covers the header, major brand and minor version.
    if (size < 16 || size > 1024 || (size % 4) != 0) return false;
    return plausibleBoxType(be32(b + 8));
}

TopLevelLayout BoxWalker::walkTopLevel(const ByteSource& source, uint64_t limit) {
    TopLevelLayout layout;
    limit = std::min(limit, source.size());
    uint64_t offset = 0;
    // A real file has a handful of top-level boxes. A long run of them (empty ones, say) is
    // walked through to its moov, as the demuxer does, but only the first few are kept.
    constexpr size_t kKeptBoxes = 4096;
    constexpr uint64_t kMaxBoxes = 4'000'000;
    uint64_t walked = 0;
    // The cap applies to the list only: a moov or mdat beyond the first 4096 boxes is still
    // recorded.
    auto keep = [&](const BoxInfo& box) {
        if (layout.boxes.size() < kKeptBoxes) layout.boxes.push_back(box);
        if (box.type == fourcc("moov") && !layout.moov) layout.moov = box;
        // An empty media box holds nothing; the first one with data is the clip's.
        if (box.type == fourcc("mdat") && (!layout.mdat || layout.mdat->payloadSize() == 0))
            layout.mdat = box;
    };
    while (offset < limit && walked++ < kMaxBoxes) {
        auto box = readBoxHeader(source, offset, limit);
        if (!box) {
            // Also reached when fewer than 8 bytes remain before the limit, as with 5 bytes after
            // the last box.
            layout.strayBytes = true;
            break;
        }
        // True only for the first box, since each pass that goes on has kept one. Anything but a
        // sound ftyp ends the walk with hasFtyp false and no boxes.
        if (layout.boxes.empty()) {
            // The payload holds at least the major brand and minor version, whatever the header size.
            if (box->type != fourcc("ftyp") || box->payloadSize() < 8 || box->size > 4096 ||
                box->end() > limit)
                break;
            std::vector<uint8_t> ftyp(static_cast<size_t>(box->payloadSize()));
            if (!source.readExact(box->payloadOffset(), ftyp.data(), ftyp.size())) break;
            layout.hasFtyp = true;
            layout.majorBrand = be32(ftyp.data());
            // Compatible brands follow the 8 bytes of major brand and minor version: a payload of
            // 16 bytes holds two, at 8 and 12.
            for (size_t i = 8; i + 4 <= ftyp.size(); i += 4)
                layout.compatibleBrands.push_back(be32(&ftyp[i]));
        }
        // The second comparison catches a 64-bit size so large that offset + size wraps around.
        // The cut box is still kept, but structuralEnd stays at the end of the box before it.
        if (box->end() > limit || box->end() < box->offset) {
            layout.truncated = true;
            keep(*box);
            break;
        }
        keep(*box);
        layout.structuralEnd = box->end();
        offset = box->end();
        if (box->toEnd) break;
    }
    return layout;
}

// Offsets in the result count from data, not from the start of the file. The first malformed child
// ends the list, and those found before it are returned.
std::vector<BoxInfo> BoxWalker::children(const uint8_t* data, size_t size) {
    std::vector<BoxInfo> out;
    size_t offset = 0;
    while (size - offset >= 8) {
        uint64_t boxSize = be32(data + offset);
        uint32_t type = be32(data + offset + 4);
        uint32_t header = 8;
        if (boxSize == 1) {
            if (size - offset < 16) break;
            boxSize = be64(data + offset + 8);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = size - offset;
        }
        // Guarantees that offset moves forward and never passes size, which keeps the unsigned
        // subtraction in the loop condition from wrapping.
        if (boxSize < header || boxSize > size - offset) break;
        BoxInfo b;
        b.type = type;
        b.offset = offset;
        b.size = boxSize;
        b.headerSize = header;
        out.push_back(b);
        offset += static_cast<size_t>(boxSize);
    }
    return out;
}

}  // namespace quintrel::mp4
