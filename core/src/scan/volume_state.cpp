#include "scan/volume_state.h"

#include <cstdint>

#include "fs/byte_order.h"

namespace quintrel::scan {

using fs::le16;
using fs::le32;

VolumeState readVolumeState(const fs::FileSystem& volume) {
    VolumeState s;
    const auto& g = volume.geometry();
    s.fingerprint = std::string(volume.typeName()) + ":" + std::to_string(g.volumeSerial) + ":" +
                    std::to_string(g.clusterSize) + ":" + std::to_string(g.clusterCount);
    uint8_t boot[512];
    const auto& src = volume.source();
    if (!src.readExact(g.volumeOffset, boot, sizeof boot)) return s;
    switch (volume.type()) {
        case fs::FsType::exfat:
            s.dirty = (le16(boot + 106) & 0x0002) != 0;
            break;
        case fs::FsType::fat32:
        case fs::FsType::fat16: {
            uint16_t bytesPerSector = le16(boot + 11);
            uint16_t reserved = le16(boot + 14);
            if (bytesPerSector == 0 || reserved == 0) break;
            uint64_t fat = g.volumeOffset + uint64_t(reserved) * bytesPerSector;
            uint8_t entries[8];
            if (volume.type() == fs::FsType::fat32) {
                if (src.readExact(fat, entries, 8)) s.dirty = (le32(entries + 4) & 0x08000000u) == 0;
            } else if (src.readExact(fat, entries, 4)) {
                s.dirty = (le16(entries + 2) & 0x8000u) == 0;
            }
            break;
        }
        case fs::FsType::fat12:
        case fs::FsType::none:
            break;
    }
    return s;
}

}  // namespace quintrel::scan
