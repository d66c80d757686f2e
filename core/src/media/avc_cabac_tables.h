#pragma once
#include <cstdint>

#include "media/cabac_tables.h"

// The fixed tables of H.264's arithmetic decoder.
namespace quintrel::media::avc_walk {

// The contexts a frame picture of 4:2:0 or 4:0:0 uses: ctxIdx 0 to 459.
constexpr int kContextCount = 460;

// The (m, n) pairs of each context: column 0 for I slices, 1 to 3 for cabac_init_idc 0 to 2.
// Contexts no frame picture uses read (0, 0).
struct ContextInit {
    int8_t m;
    int8_t n;
};
const ContextInit* contextInitColumn(int column);

}  // namespace quintrel::media::avc_walk
