/*
 * Assembles big-endian integers bytewise, so host byte order and alignment don't matter.
 */
#pragma once
#include <cstdint>

namespace quintrel::mp4 {

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    // Without the cast, p[0] >= 0x80 would shift into int's sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

}  // namespace quintrel::mp4
