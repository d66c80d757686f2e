#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Reading the bits of an H.264 NAL unit once its emulation prevention bytes are taken out.
namespace quintrel::media::avc_walk {

// Why a walk stopped early: the unit is damaged, or uses what the walk does not follow.
struct WalkStop {
    bool unsupported = false;
    std::string problem;
};
[[noreturn]] inline void damagedBy(std::string problem) { throw WalkStop{false, std::move(problem)}; }
[[noreturn]] inline void unsupportedBy(std::string problem) { throw WalkStop{true, std::move(problem)}; }
// A header element that cannot hold, said out of line: the walk's hot paths stay small, and GCC
// does not inline the strings into them (where it warns of bounds it cannot see).
[[noreturn, gnu::noinline, gnu::cold]] inline void damagedElement(const char* what, const char* why) {
    damagedBy(std::string(what) + why);
}
[[noreturn, gnu::noinline, gnu::cold]] inline void damagedValue(const char* what, int64_t v, int64_t min,
                                                                int64_t max, bool withMin) {
    damagedBy(std::string(what) + " is " + std::to_string(v) +
              (withMin ? ", outside " + std::to_string(min) + " to " + std::to_string(max)
                       : ", past " + std::to_string(max)));
}

// The payload of a NAL unit (after its header byte) without its emulation prevention bytes, and
// whether the escapes were as the standard has them.
struct Rbsp {
    std::vector<uint8_t> bytes;  // followed by 8 zero bytes, so that a word can be read anywhere
    size_t size = 0;             // without the padding
};

// Takes the escapes out. A start code inside the unit, or an escape not followed by 0 to 3, says
// that bytes of other data were written into it; trailing zero bytes are allowed, as some writers
// leave them.
inline const char* unescapeNal(const uint8_t* payload, size_t size, Rbsp& out) {
    out.bytes.resize(size + 8);
    size_t lastNonZero = size;
    for (size_t i = size; i > 0; --i) {
        if (payload[i - 1] != 0) {
            lastNonZero = i - 1;
            break;
        }
    }
    size_t n = 0;
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
        uint8_t b = payload[i];
        if (zeros >= 2) {
            if (b == 3) {
                if (i + 1 < size && payload[i + 1] > 3)
                    return "an emulation prevention byte is followed by a byte above 3";
                zeros = 0;
                continue;
            }
            if (b < 3 && (b != 0 || (lastNonZero != size && i < lastNonZero))) {
                return "a start code lies inside the unit";
            }
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.bytes[n++] = b;
    }
    out.size = n;
    std::memset(out.bytes.data() + n, 0, out.bytes.size() - n);
    return nullptr;
}

// Fixed and Exp-Golomb codes of the headers; a read past the end stops the walk.
class HeaderReader {
  public:
    HeaderReader(const uint8_t* data, size_t size) : _data(data), _bits(size * 8) {}

    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    bool flag() { return bit() != 0; }
    uint32_t ue(const char* what) {
        int zeros = 0;
        while (bit() == 0) {
            if (++zeros > 31) damagedElement(what, " has a code longer than 32 bits");
        }
        if (zeros == 0) return 0;
        uint64_t v = (uint64_t{1} << zeros) - 1 + u(zeros);
        if (v > 0xFFFFFFFEu) damagedElement(what, " is past its range");
        return uint32_t(v);
    }
    uint32_t ue(const char* what, uint32_t max) {
        uint32_t v = ue(what);
        if (v > max) damagedValue(what, v, 0, max, false);
        return v;
    }
    int32_t se(const char* what, int32_t min, int32_t max) {
        uint32_t k = ue(what);
        int64_t v = (k & 1) ? (int64_t(k) + 1) / 2 : -(int64_t(k) / 2);
        if (v < min || v > max) damagedValue(what, v, min, max, true);
        return int32_t(v);
    }
    size_t position() const { return _pos; }
    size_t sizeInBits() const { return _bits; }
    // Whether syntax remains before the trailing bits (the last 1 bit and the zeros after it).
    bool moreData() const {
        size_t last = _bits;
        while (last > 0 && bitAt(last - 1) == 0) --last;
        return last > 0 && _pos < last - 1;
    }

  private:
    uint32_t bitAt(size_t p) const { return (_data[p >> 3] >> (7 - (p & 7))) & 1; }
    uint32_t bit() {
        if (_pos >= _bits) damagedBy("a header runs past the end of its unit");
        return bitAt(_pos++);
    }
    const uint8_t* _data;
    size_t _bits;
    size_t _pos = 0;
};

// The bits of a slice as its end is checked.
class SliceBits {
  public:
    void reset(const Rbsp& rbsp) {
        _data = rbsp.bytes.data();
        _bits = rbsp.size * 8;
    }
    uint32_t bitAt(size_t p) const { return p < _bits ? (_data[p >> 3] >> (7 - (p & 7))) & 1 : 0; }
    size_t sizeInBits() const { return _bits; }

  private:
    const uint8_t* _data = nullptr;
    size_t _bits = 0;
};

}  // namespace quintrel::media::avc_walk
