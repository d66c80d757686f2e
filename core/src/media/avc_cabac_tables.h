#pragma once
#include <cstdint>

// The fixed tables of H.264's arithmetic decoder.
namespace quintrel::media::avc_walk {

// The contexts a frame picture of 4:2:0 or 4:0:0 uses: ctxIdx 0 to 459.
constexpr int kContextCount = 460;

// rangeTabLPS by pStateIdx and qCodIRangeIdx.
extern const uint8_t kRangeLps[64][4];
constexpr uint8_t kNextStateLpsTable[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

// The (m, n) pairs of each context: column 0 for I slices, 1 to 3 for cabac_init_idc 0 to 2.
// Contexts no frame picture uses read (0, 0).
struct ContextInit {
    int8_t m;
    int8_t n;
};
const ContextInit* contextInitColumn(int column);

}  // namespace quintrel::media::avc_walk
