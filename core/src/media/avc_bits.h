#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mp4/rbsp.h"

// Reading the bits of an H.264 NAL unit once its emulation prevention bytes are taken out.
namespace quintrel::media::avc_walk {

// Why a walk stopped early: the unit is damaged, or uses what the walk does not follow.
struct WalkStop {
    bool unsupported = false;
    std::string problem;
};
[[noreturn]] inline void damagedBy(std::string problem) { throw WalkStop{false, std::move(problem)}; }
[[noreturn]] inline void unsupportedBy(std::string problem) { throw WalkStop{true, std::move(problem)}; }

// The payload of a NAL unit (after its header byte) without its emulation prevention bytes,
// followed by 8 zero bytes so that a word can be read anywhere.
using Rbsp = mp4::Rbsp;

// Takes the escapes out; why the unit's escapes are not as the standard has them, if they are not.
inline const char* unescapeNal(const uint8_t* payload, size_t size, Rbsp& out) {
    out.assign(payload, size, 8);
    return out.fault;
}

// Fixed and Exp-Golomb codes of the headers, each in its range; the first that is not, or a read
// past the end, stops the walk.
class HeaderReader {
  public:
    HeaderReader(const uint8_t* data, size_t size) : _bits(data, size), _fields(_bits) {}
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    uint32_t u(int n) { return held(_fields.u(n)); }
    bool flag() { return held(_fields.flag()); }
    uint32_t ue(const char* what) { return held(_fields.ue(what)); }
    uint32_t ue(const char* what, uint32_t max) { return held(_fields.ue(what, max)); }
    int32_t se(const char* what, int32_t min, int32_t max) {
        return int32_t(held(_fields.se(what, min, max)));
    }
    size_t position() const { return _bits.pos(); }
    size_t sizeInBits() const { return _bits.sizeInBits(); }
    // Whether syntax remains before the trailing bits (the last 1 bit and the zeros after it).
    bool moreData() const { return _bits.moreData(); }

  private:
    template <typename T>
    T held(T v) {
        if (!_fields.problem().empty()) stop();
        return v;
    }
    [[noreturn, gnu::noinline, gnu::cold]] void stop() {
        throw WalkStop{_fields.isUnsupported(), _fields.problem()};
    }
    mp4::BitReader _bits;
    mp4::FieldReader _fields;
};

// The bits of a slice as its end is checked.
class SliceBits {
  public:
    void reset(const Rbsp& rbsp) { _bits = mp4::BitReader(rbsp); }
    uint32_t bitAt(size_t p) const { return _bits.bitAt(p); }
    size_t sizeInBits() const { return _bits.sizeInBits(); }

  private:
    mp4::BitReader _bits;
};

}  // namespace quintrel::media::avc_walk
