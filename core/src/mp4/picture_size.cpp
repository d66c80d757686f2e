#include "mp4/picture_size.h"

#include <algorithm>

#include "mp4/endian.h"

namespace quintrel::mp4 {

namespace {

// Reads an RBSP bit by bit, dropping emulation prevention bytes; reads past the end give zeros
// and mark the reader failed.
class BitReader {
  public:
    BitReader(const uint8_t* data, size_t size) {
        _bytes.reserve(size);
        int zeros = 0;
        for (size_t i = 0; i < size; ++i) {
            if (zeros >= 2 && data[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = data[i] == 0 ? zeros + 1 : 0;
            _bytes.push_back(data[i]);
        }
    }
    bool failed() const { return _failed; }
    uint32_t bit() {
        if (_pos >= _bytes.size() * 8) {
            _failed = true;
            return 0;
        }
        const uint32_t b = (_bytes[_pos / 8] >> (7 - _pos % 8)) & 1;
        ++_pos;
        return b;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    void skip(size_t n) {
        _pos += n;
        if (_pos > _bytes.size() * 8) _failed = true;
    }
    // Exp-Golomb; values past 32 bits fail.
    uint32_t ue() {
        int zeros = 0;
        while (!_failed && bit() == 0)
            if (++zeros > 31) {
                _failed = true;
                return 0;
            }
        if (_failed) return 0;
        return uint32_t((uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    int64_t se() {
        const uint32_t k = ue();
        return (k & 1) ? int64_t{k / 2} + 1 : -int64_t{k / 2};
    }

  private:
    std::vector<uint8_t> _bytes;
    size_t _pos = 0;
    bool _failed = false;
};

void skipScalingList(BitReader& r, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        if (next != 0) next = ((last + r.se()) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

std::optional<PictureSize> h264Size(BitReader& r) {
    const uint32_t profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    static constexpr uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                                 118, 128, 138, 139, 134, 135};
    bool high = false;
    for (uint32_t p : kHighProfiles) high = high || p == profile;
    if (high) {
        const uint32_t chroma = r.ue();
        if (chroma == 3) r.skip(1);
        r.ue();  // bit depths
        r.ue();
        r.skip(1);
        if (r.bit()) {
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.failed(); ++i)
                if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
    }
    r.ue();     // max_num_ref_frames
    r.skip(1);  // gaps_in_frame_num_value_allowed_flag
    const uint64_t widthMbs = uint64_t{r.ue()} + 1;
    const uint64_t heightUnits = uint64_t{r.ue()} + 1;
    const uint32_t frameMbsOnly = r.bit();
    if (r.failed()) return std::nullopt;
    const uint64_t width = widthMbs * 16, height = heightUnits * 16 * (frameMbsOnly ? 1 : 2);
    return PictureSize{uint32_t(std::min<uint64_t>(width, UINT32_MAX)),
                       uint32_t(std::min<uint64_t>(height, UINT32_MAX))};
}

std::optional<PictureSize> hevcSize(BitReader& r) {
    r.skip(4);  // sps_video_parameter_set_id
    const uint32_t subLayers = r.bits(3);
    r.skip(1);
    r.skip(96);  // general profile, tier and level
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = r.bit();
        levelPresent[i] = r.bit();
    }
    if (subLayers > 0)
        for (uint32_t i = subLayers; i < 8; ++i) r.skip(2);
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    if (r.ue() == 3) r.skip(1);
    const uint32_t width = r.ue();
    const uint32_t height = r.ue();
    if (r.failed()) return std::nullopt;
    return PictureSize{width, height};
}

bool fits(PictureSize s) {
    return s.width <= kMaxPictureSide && s.height <= kMaxPictureSide &&
           uint64_t{s.width} * s.height <= kMaxPicturePixels;
}

constexpr const char* kTooLarge = "the picture is too large: ";

std::string tooLarge(PictureSize s) {
    return kTooLarge + std::to_string(s.width) + "x" + std::to_string(s.height) + " (at most " +
           std::to_string(kMaxPictureSide) + "x" + std::to_string(kMaxPictureSide) + ")";
}

}  // namespace

std::vector<std::vector<uint8_t>> parameterSetsOfRecord(bool hevc, const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> out;
    if (!data || size < 4) return out;
    // Extradata that is already a byte stream: split it at its start codes.
    if (data[0] == 0 && data[1] == 0 && (data[2] == 1 || (data[2] == 0 && size > 4 && data[3] == 1))) {
        size_t i = 0;
        std::vector<size_t> starts;
        while (i + 3 <= size) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                starts.push_back(i + 3);
                i += 3;
            } else {
                ++i;
            }
        }
        for (size_t k = 0; k < starts.size(); ++k) {
            size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : size;
            while (end > starts[k] && data[end - 1] == 0) --end;
            if (end > starts[k]) out.emplace_back(data + starts[k], data + end);
        }
        return out;
    }
    size_t pos = 0;
    auto take = [&](size_t n) -> bool { return pos + n <= size; };
    // `count` units, each a 16-bit length and its bytes; false when the record ends early.
    auto readUnits = [&](unsigned count) -> bool {
        for (unsigned i = 0; i < count; ++i) {
            if (!take(2)) return false;
            const size_t len = be16(data + pos);
            pos += 2;
            if (!take(len)) return false;
            if (len) out.emplace_back(data + pos, data + pos + len);
            pos += len;
        }
        return true;
    };
    if (!hevc) {
        if (size < 7 || data[0] != 1) return out;
        pos = 5;
        for (int list = 0; list < 2; ++list) {
            if (!take(1)) return out;
            const unsigned count = list == 0 ? (data[pos] & 0x1f) : data[pos];
            ++pos;
            if (!readUnits(count)) return out;
        }
        return out;
    }
    if (size < 23) return out;
    pos = 22;
    const unsigned arrays = data[pos++];
    for (unsigned a = 0; a < arrays; ++a) {
        if (!take(3)) return out;
        const unsigned count = be16(data + pos + 1);
        pos += 3;
        if (!readUnits(count)) return out;
    }
    return out;
}

bool isPictureTooLarge(const std::string& reason) { return reason.rfind(kTooLarge, 0) == 0; }

std::optional<PictureSize> spsPictureSize(bool hevc, const uint8_t* nal, size_t size) {
    const size_t header = hevc ? 2 : 1;
    if (!nal || size <= header) return std::nullopt;
    const bool sps = hevc ? ((nal[0] >> 1) & 0x3f) == 33 : (nal[0] & 0x1f) == 7;
    if (!sps) return std::nullopt;
    BitReader r(nal + header, size - header);
    return hevc ? hevcSize(r) : h264Size(r);
}

std::optional<std::string> pictureTooLarge(bool hevc, const std::vector<std::vector<uint8_t>>& parameterSets,
                                           PictureSize declared) {
    if (!fits(declared)) return tooLarge(declared);
    for (const auto& ps : parameterSets) {
        const auto size = spsPictureSize(hevc, ps.data(), ps.size());
        if (size && !fits(*size)) return tooLarge(*size);
    }
    return std::nullopt;
}

std::optional<std::string> recordPictureTooLarge(bool hevc, const uint8_t* record, size_t size,
                                                 PictureSize declared) {
    return pictureTooLarge(hevc, parameterSetsOfRecord(hevc, record, size), declared);
}

}  // namespace quintrel::mp4
