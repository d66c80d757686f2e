/*
 * Recovers file entries from the bytes of one directory cluster alone, without following any
 * chain. The two parsers share no state: the FAT one gathers long-name slots until the short entry
 * that closes them, the exFAT one reads a whole set from its head entry. Both keep live and
 * deleted files, leave out directories, and drop an entry whose first cluster is below 2 or whose
 * size is zero. Whether the clusters still hold the file's data is not looked at here.
 */
#include "scan/orphan_directory.h"

#include <algorithm>

#include "fs/byte_order.h"
#include "fs/utf16_text.h"

namespace quintrel::scan {

namespace {

using fs::le16;
using fs::le32;
using fs::le64;

// Rotates the sum right by one bit, then adds the next byte, modulo 256. With the other ten bytes
// fixed, each first byte gives a different sum, so at most one guess can match.
uint8_t shortNameChecksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

void appendLfnUnits(const uint8_t* e, std::vector<uint16_t>& out) {
    static const int offsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int o : offsets) out.push_back(le16(e + o));
}

// Slots lie on disk with the name's last part first, hence the reverse walk. An empty result makes
// the caller fall back to the short name.
std::string lfnName(const std::vector<std::vector<uint16_t>>& parts) {
    std::vector<uint16_t> units;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        units.insert(units.end(), it->begin(), it->end());
    std::optional<size_t> length = fs::fatLongNameLength(units.data(), units.size());
    return length ? fs::utf16ToUtf8(units.data(), *length, fs::NulUnit::isCharacter) : std::string();
}

// The deletion mark overwrote the first character, so "_" stands in: a deleted "CLIP    MP4" gives
// "_LIP.MP4".
std::string shortName(const uint8_t* e, bool deleted) {
    std::string base(reinterpret_cast<const char*>(e), 8), ext(reinterpret_cast<const char*>(e + 8), 3);
    if (deleted) base[0] = '_';
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return ext.empty() ? base : base + "." + ext;
}

}  // namespace

std::vector<OrphanEntry> OrphanDirectory::parseFat(const uint8_t* c, size_t size, uint64_t clusterNumber) {
    std::vector<OrphanEntry> out;
    std::vector<std::vector<uint16_t>> parts;
    uint8_t partsChecksum = 0;
    for (size_t off = 0; off + 32 <= size; off += 32) {
        const uint8_t* e = c + off;
        if (e[0] == 0x00) break;
        uint8_t attr = e[11];
        bool deleted = e[0] == 0xE5;
        if ((attr & 0x3F) == 0x0F) {
            uint8_t sum = e[13];
            // Another checksum means another file's slots begin here; joining both would mix two
            // names.
            if (!parts.empty() && sum != partsChecksum) parts.clear();
            partsChecksum = sum;
            parts.emplace_back();
            appendLfnUnits(e, parts.back());
            // Twenty slots of 13 units hold 260, enough for a 255-unit name; a longer run is
            // dropped.
            if (parts.size() > 20) parts.clear();
            continue;
        }
        // Taken before the skips below, so a skipped entry's long name never passes to the next
        // file.
        auto lfn = std::move(parts);
        parts.clear();
        if (attr & 0x08) continue;                   // volume label
        if (e[0] == '.' && (attr & 0x10)) continue;  // dot entries
        if (attr & 0x10) continue;                   // directories own no clip data
        std::string name;
        if (!lfn.empty()) {
            uint8_t name11[11];
            std::copy(e, e + 11, name11);
            bool match = shortNameChecksum(name11) == partsChecksum;
            // A deleted entry lost its first character; the long name's checksum finds it again.
            for (int ch = 0x20; !match && deleted && ch < 0x100; ++ch) {
                name11[0] = static_cast<uint8_t>(ch);
                match = shortNameChecksum(name11) == partsChecksum;
            }
            if (match) name = lfnName(lfn);
        }
        if (name.empty()) name = shortName(e, deleted);
        OrphanEntry o;
        o.name = name;
        o.firstCluster = (uint64_t(le16(e + 20)) << 16) | le16(e + 26);
        o.size = le32(e + 28);
        o.deleted = deleted;
        o.directoryCluster = clusterNumber;
        if (o.firstCluster >= 2 && o.size > 0) out.push_back(std::move(o));
    }
    return out;
}

std::vector<OrphanEntry> OrphanDirectory::parseExfat(const uint8_t* c, size_t size, uint64_t clusterNumber) {
    std::vector<OrphanEntry> out;
    for (size_t off = 0; off + 32 <= size; off += 32) {
        const uint8_t* e = c + off;
        uint8_t type = e[0];
        if (type != 0x85 && type != 0x05) continue;
        uint8_t secondary = e[1];
        // One stream entry plus at most 17 name entries of 15 units (255). A set that runs past
        // the cluster's end is skipped.
        if (secondary < 2 || secondary > 18 || off + 32 * (size_t(secondary) + 1) > size) continue;
        if (e[4] & 0x10) continue;  // directory
        const uint8_t* s = e + 32;
        // The mask ignores the in-use bit, which deletion clears.
        if ((s[0] & 0x7F) != 0x40) continue;
        uint8_t nameLength = s[3];
        std::vector<uint16_t> units;
        bool ok = true;
        for (uint8_t i = 1; i < secondary && ok; ++i) {
            const uint8_t* n = e + 32 * (size_t(i) + 1);
            if ((n[0] & 0x7F) != 0x41) break;
            for (int k = 0; k < 15; ++k) units.push_back(le16(n + 2 + 2 * k));
        }
        if (units.size() < nameLength || nameLength == 0) continue;
        units.resize(nameLength);
        OrphanEntry o;
        o.name = fs::utf16ToUtf8(units.data(), units.size(), fs::NulUnit::isCharacter);
        o.contiguous = (s[1] & 0x02) != 0;
        o.firstCluster = le32(s + 20);
        o.size = le64(s + 24);
        o.deleted = type == 0x05;
        o.directoryCluster = clusterNumber;
        if (o.firstCluster >= 2 && o.size > 0) out.push_back(std::move(o));
        // Steps over the secondaries, and the loop adds the head's 32 bytes. Rejected sets advance
        // one slot only, so a set starting inside them is still found.
        off += 32 * size_t(secondary);
    }
    return out;
}

}  // namespace quintrel::scan
