#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "media/cabac_tables.h"

// The arithmetic decoder H.264 and H.265 share, for the walks of their slices.
namespace quintrel::media {

// A context's state, pStateIdx << 1 | valMPS: not a character type, so that storing one does not
// make the compiler reload the decoder's registers.
enum class CabacState : uint8_t {};

namespace cabac_detail {
constexpr std::array<uint8_t, 256> nextState() {
    std::array<uint8_t, 256> t{};
    for (int s = 0; s < 128; ++s) {
        const int state = s >> 1;
        t[size_t(s) << 1] = uint8_t((std::min(state, 61) + 1) << 1 | (s & 1));
        const int mps = (s & 1) ^ (state == 0 ? 1 : 0);
        t[size_t(s) << 1 | 1] = uint8_t(kCabacNextStateLps[size_t(state)] << 1 | mps);
    }
    return t;
}
constexpr std::array<uint8_t, 512> renormShift() {
    std::array<uint8_t, 512> t{};
    for (int r = 1; r < 512; ++r) {
        int n = 0;
        while ((r << n) < 256) ++n;
        t[size_t(r)] = uint8_t(n);
    }
    return t;
}
}  // namespace cabac_detail
// The shift that renormalises a range below 256, by the range: one load, where a bit scan takes
// several cycles on some processors that lack a fast one.
inline constexpr std::array<uint8_t, 512> kCabacRenormShift = cabac_detail::renormShift();

// A context's next state, by state << 1 | whether the least probable symbol came.
inline constexpr std::array<uint8_t, 256> kCabacNextState = cabac_detail::nextState();

// The decoder's offset is the top of value, above k bits read ahead, so that renormalising shifts
// no bits in: it takes them from the ones read ahead. A walk copies it into a local where it
// decodes many bins, so that its fields stay in registers. Past the data it reads zeros.
struct CabacEngine {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t next = 0;  // the byte after those read ahead
    uint64_t value = 0;
    int k = 0;
    uint32_t range = 0;

    [[gnu::always_inline]] void load() {
        uint32_t w = 0;
        if (next + 4 <= size) {
            std::memcpy(&w, data + next, 4);
            w = __builtin_bswap32(w);
        } else {
            for (size_t i = 0; i < 4; ++i) w = w << 8 | (next + i < size ? data[next + i] : 0u);
        }
        value = (value << 32) | w;
        next += 4;
        k += 32;
    }
    // Starts the decoder at a byte: false where the offset is 510 or 511, which no encoder writes.
    bool start(size_t byte) {
        next = byte;
        value = 0;
        k = 0;
        load();
        k -= 9;
        range = 510;
        return (value >> k) < 510;
    }
    // The bits the standard's decoder has read, from the unit's first.
    size_t position() const { return next * 8 - size_t(k); }
    // Without a branch on the symbol: which one comes is what a branch cannot predict.
    [[gnu::always_inline]] uint32_t decide(CabacState& state) {
        if (k < 8) load();
        const uint32_t s = uint32_t(state);
        const uint32_t lps = kCabacRangeLps[s >> 1][(range >> 6) & 3];
        const uint32_t mpsRange = range - lps;
        const uint64_t scaled = uint64_t{mpsRange} << k;
        const uint32_t isLps = value >= scaled;
        value -= scaled & (uint64_t{0} - isLps);
        const uint32_t chosen = isLps ? lps : mpsRange;
        const int n = kCabacRenormShift[chosen];
        range = chosen << n;
        k -= n;
        state = CabacState(kCabacNextState[s << 1 | isLps]);
        return (s & 1) ^ isLps;
    }
    [[gnu::always_inline]] uint32_t bypass() {
        if (k < 8) load();
        --k;
        // Without a branch too: signs and suffixes come as a coin falls.
        const uint64_t scaled = uint64_t{range} << k;
        const uint32_t bit = value >= scaled;
        value -= scaled & (uint64_t{0} - bit);
        return bit;
    }
    [[gnu::always_inline]] uint32_t terminate() {
        if (k < 8) load();
        range -= 2;
        if (value >= uint64_t{range} << k) return 1;
        if (range < 256) {
            range <<= 1;
            --k;
        }
        return 0;
    }
};

}  // namespace quintrel::media
