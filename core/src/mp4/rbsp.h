#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The bits of an H.264 or H.265 NAL unit once its emulation prevention bytes are taken out: one
// reader for both codecs, under the picture cap, the parameter sets and the slice walks.
namespace quintrel::mp4 {

// A unit's bytes without their emulation prevention bytes.
struct Rbsp {
    std::vector<uint8_t> bytes;     // the unescaped bytes, then the padding asked for
    size_t size = 0;                // without the padding
    std::vector<uint32_t> escapes;  // for each byte taken out, the index of the byte that followed it
    // The first way the escapes differ from the standard's: a start code inside the unit, or an
    // escape not followed by 0 to 3 (bytes of other data written into it); trailing zero bytes are
    // allowed, as some writers leave them. Every escape is taken out all the same.
    const char* fault = nullptr;

    // `padding` zero bytes follow the unit, so that a reader of words can read anywhere in it.
    void assign(const uint8_t* unit, size_t n, size_t padding = 0) {
        bytes.resize(n + padding);
        escapes.clear();
        fault = nullptr;
        size_t lastNonZero = n;
        for (size_t i = n; i > 0; --i) {
            if (unit[i - 1] != 0) {
                lastNonZero = i - 1;
                break;
            }
        }
        size_t out = 0;
        int zeros = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = unit[i];
            if (zeros >= 2) {
                if (b == 3) {
                    if (!fault && i + 1 < n && unit[i + 1] > 3)
                        fault = "an emulation prevention byte is followed by a byte above 3";
                    escapes.push_back(static_cast<uint32_t>(out));
                    zeros = 0;
                    continue;
                }
                if (!fault && b < 3 && (b != 0 || (lastNonZero != n && i < lastNonZero)))
                    fault = "a start code lies inside the unit";
            }
            zeros = b == 0 ? zeros + 1 : 0;
            bytes[out++] = b;
        }
        size = out;
        bytes.resize(out + padding);
        if (padding) std::memset(bytes.data() + out, 0, padding);
    }

    // The offset in the stored unit of an unescaped byte.
    size_t storedOffset(size_t index) const {
        return index +
               size_t(std::upper_bound(escapes.begin(), escapes.end(), uint32_t(index)) - escapes.begin());
    }
};

// Fixed-length and Exp-Golomb reads. A read past the end gives zeros and marks the reader over, as
// does a code longer than 32 bits (`longCode` then tells it apart).
class BitReader {
  public:
    BitReader() = default;
    BitReader(const uint8_t* data, size_t size) : _d(data), _end(size * 8) {}
    explicit BitReader(const Rbsp& rbsp) : BitReader(rbsp.bytes.data(), rbsp.size) {}

    uint32_t bit() {
        if (_pos >= _end) {
            _over = true;
            ++_pos;
            return 0;
        }
        const uint32_t b = (_d[_pos >> 3] >> (7 - (_pos & 7))) & 1u;
        ++_pos;
        return b;
    }
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0) {
            if (_over) return 0;
            if (++zeros > 31) {
                _over = _longCode = true;
                return 0;
            }
        }
        return uint32_t((uint64_t{1} << zeros) - 1 + u(zeros));
    }
    int64_t se() {
        const uint32_t k = ue();
        return (k & 1) ? int64_t(k / 2) + 1 : -int64_t(k / 2);
    }
    void skip(size_t n) {
        _pos += n;
        if (_pos > _end) _over = true;
    }
    // A bit anywhere in the unit, without moving; past the end, 0.
    uint32_t bitAt(size_t p) const { return p < _end ? (_d[p >> 3] >> (7 - (p & 7))) & 1u : 0; }
    // Whether syntax remains before the trailing bits (the last 1 bit and the zeros after it).
    bool moreData() const {
        size_t last = _end;
        while (last > 0 && bitAt(last - 1) == 0) --last;
        return last > 0 && _pos < last - 1;
    }
    bool aligned() const { return (_pos & 7) == 0; }
    bool over() const { return _over; }
    bool longCode() const { return _longCode; }
    size_t pos() const { return _pos; }
    size_t sizeInBits() const { return _end; }

  private:
    const uint8_t* _d = nullptr;
    size_t _end = 0;
    size_t _pos = 0;
    bool _over = false;
    bool _longCode = false;
};

// A header's named elements, each checked against its range as the standard has it: the first
// element that cannot hold is kept as the problem (`unsupported` when it is one the readers do not
// follow rather than damage), and the reads go on, so that a reader that asks less of the header
// can still take the rest.
class FieldReader {
  public:
    explicit FieldReader(BitReader& bits) : _b(bits) {}

    uint32_t u(int n) {
        const bool was = _b.over();
        const uint32_t v = _b.u(n);
        if (!was && _b.over()) pastEnd(nullptr);
        return v;
    }
    bool flag() { return u(1) != 0; }
    uint32_t ue(const char* what) {
        const bool was = _b.over();
        const uint32_t v = _b.ue();
        if (!was && _b.over()) pastEnd(what);
        return v;
    }
    uint32_t ue(const char* what, uint32_t max) {
        const uint32_t v = ue(what);
        if (v > max) outOfRange(what, v, 0, max, false);
        return v;
    }
    int64_t se(const char* what, int64_t min, int64_t max) {
        const uint32_t k = ue(what);
        const int64_t v = (k & 1) ? (int64_t(k) + 1) / 2 : -(int64_t(k) / 2);
        if (v < min || v > max) outOfRange(what, v, min, max, true);
        return v;
    }

    void damaged(std::string why) { note(std::move(why), false); }
    void unsupported(std::string why) { note(std::move(why), true); }
    // The first problem; empty when every element held.
    const std::string& problem() const { return _problem; }
    bool isUnsupported() const { return _unsupported; }

  private:
    // Said out of line: the readers' hot paths stay small, and GCC does not inline the strings
    // into them (where it warns of bounds it cannot see).
    [[gnu::noinline, gnu::cold]] void pastEnd(const char* what) {
        if (what && _b.longCode())
            note(std::string(what) + " has a code longer than 32 bits", false);
        else
            note("a header runs past the end of its unit", false);
    }
    [[gnu::noinline, gnu::cold]] void outOfRange(const char* what, int64_t v, int64_t min, int64_t max,
                                                 bool withMin) {
        if (!_problem.empty()) return;
        note(std::string(what) + " is " + std::to_string(v) +
                 (withMin ? ", outside " + std::to_string(min) + " to " + std::to_string(max)
                          : ", past " + std::to_string(max)),
             false);
    }
    void note(std::string why, bool unsupported) {
        if (!_problem.empty()) return;
        _problem = std::move(why);
        _unsupported = unsupported;
    }
    BitReader& _b;
    std::string _problem;
    bool _unsupported = false;
};

}  // namespace quintrel::mp4
