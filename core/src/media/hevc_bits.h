#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Reading the bits of an H.265 NAL unit once its emulation prevention bytes are taken out.
namespace quintrel::media::hevc_walk {

// A unit's payload with its emulation prevention bytes taken out; escapes holds, for each byte
// taken out, the payload index of the byte that followed it, to map back to stored offsets.
struct Rbsp {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> escapes;
    void assign(const uint8_t* nal, size_t n) {
        bytes.clear();
        escapes.clear();
        bytes.reserve(n);
        int zeros = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = nal[i];
            if (zeros >= 2 && b == 3) {
                escapes.push_back(static_cast<uint32_t>(bytes.size()));
                zeros = 0;
                continue;
            }
            bytes.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
    }
    size_t storedOffset(size_t index) const {
        return index +
               size_t(std::upper_bound(escapes.begin(), escapes.end(), uint32_t(index)) - escapes.begin());
    }
};

// Exp-Golomb and fixed-length reads; reading past the end gives zeros and marks the reader.
class Bits {
  public:
    Bits(const uint8_t* data, size_t size) : _d(data), _end(size * 8) {}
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
            if (++zeros > 31 || _over) {
                _over = true;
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
    bool aligned() const { return (_pos & 7) == 0; }
    bool over() const { return _over; }
    size_t pos() const { return _pos; }

  private:
    const uint8_t* _d;
    size_t _end;
    size_t _pos = 0;
    bool _over = false;
};

}  // namespace quintrel::media::hevc_walk
