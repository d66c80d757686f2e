#include "mp4/picture_size.h"

#include <algorithm>
#include <iterator>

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

uint32_t clampSide(uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); }

std::optional<SpsInfo> h264Sps(BitReader& r) {
    SpsInfo info;
    const uint32_t profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    info.id = r.ue();
    uint32_t chroma = 1;
    if (h264ProfileHasChromaFields(profile)) {
        chroma = r.ue();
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
    const uint32_t refs = r.ue();  // max_num_ref_frames
    r.skip(1);                     // gaps_in_frame_num_value_allowed_flag
    const uint64_t widthMbs = uint64_t{r.ue()} + 1;
    const uint64_t heightUnits = uint64_t{r.ue()} + 1;
    const uint32_t frameMbsOnly = r.bit();
    if (r.failed()) return std::nullopt;
    const uint64_t width = widthMbs * 16, height = heightUnits * 16 * (frameMbsOnly ? 1 : 2);
    info.coded = {clampSide(width), clampSide(height)};
    info.shown = info.coded;
    // The current picture and one held for output beside the references.
    info.pictures = std::min<uint32_t>(refs, 16) + 2;
    if (!frameMbsOnly) r.skip(1);  // mb_adaptive_frame_field_flag
    r.skip(1);                     // direct_8x8_inference_flag
    if (r.bit()) {
        const uint64_t unitX = chroma == 1 || chroma == 2 ? 2 : 1;
        const uint64_t unitY = (chroma == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
        const uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        if (r.failed()) return info;
        const uint64_t cropX = (left + right) * unitX, cropY = (top + bottom) * unitY;
        if (cropX < width && cropY < height)
            info.shown = {clampSide(width - cropX), clampSide(height - cropY)};
    }
    return info;
}

std::optional<SpsInfo> hevcSps(BitReader& r) {
    SpsInfo info;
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
    info.id = r.ue();
    const uint32_t chroma = r.ue();
    if (chroma == 3) r.skip(1);
    const uint32_t width = r.ue();
    const uint32_t height = r.ue();
    if (r.failed()) return std::nullopt;
    info.coded = {width, height};
    info.shown = info.coded;
    info.pictures = 17;  // the most a decoder may hold, unless the SPS says fewer
    if (r.bit()) {
        const uint64_t unitX = chroma == 1 || chroma == 2 ? 2 : 1, unitY = chroma == 1 ? 2 : 1;
        const uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
        const uint64_t cropX = (left + right) * unitX, cropY = (top + bottom) * unitY;
        if (!r.failed() && cropX < width && cropY < height)
            info.shown = {clampSide(width - cropX), clampSide(height - cropY)};
    }
    r.ue();  // bit depths
    r.ue();
    r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    const bool everyLayer = r.bit();
    uint32_t most = 0;
    for (uint32_t i = everyLayer ? 0 : subLayers; i <= subLayers && !r.failed(); ++i) {
        most = std::max(most, r.ue());  // sps_max_dec_pic_buffering_minus1
        r.ue();
        r.ue();
    }
    if (!r.failed()) info.pictures = std::min<uint32_t>(most, 15) + 2;
    return info;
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

bool h264ProfileHasChromaFields(uint32_t profile) {
    static constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44,  83,  86,
                                             118, 128, 138, 139, 134, 135, 144};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

std::vector<std::vector<uint8_t>> parameterSetsOfRecord(bool hevc, const uint8_t* data, size_t size,
                                                        bool* whole) {
    std::vector<std::vector<uint8_t>> out;
    if (whole) *whole = false;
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
        if (whole) *whole = true;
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
        if (whole) *whole = true;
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
    if (whole) *whole = true;
    return out;
}

bool isPictureTooLarge(const std::string& reason) { return reason.rfind(kTooLarge, 0) == 0; }

std::optional<SpsInfo> readSps(bool hevc, const uint8_t* nal, size_t size) {
    const size_t header = hevc ? 2 : 1;
    if (!nal || size <= header) return std::nullopt;
    const bool sps = hevc ? ((nal[0] >> 1) & 0x3f) == 33 : (nal[0] & 0x1f) == 7;
    if (!sps) return std::nullopt;
    BitReader r(nal + header, size - header);
    return hevc ? hevcSps(r) : h264Sps(r);
}

std::optional<PictureSize> spsPictureSize(bool hevc, const uint8_t* nal, size_t size) {
    const auto sps = readSps(hevc, nal, size);
    if (!sps) return std::nullopt;
    return sps->coded;
}

std::optional<std::string> codedTooLarge(PictureSize coded) {
    if (fits(coded)) return std::nullopt;
    return tooLarge(coded);
}

std::optional<std::string> pictureTooLarge(bool hevc,
                                           const std::vector<std::vector<uint8_t>>& parameterSets) {
    ParameterSets sets(hevc);
    sets.addAll(parameterSets);
    return sets.candidateTooLarge();
}

std::optional<std::string> recordPictureTooLarge(bool hevc, const uint8_t* record, size_t size) {
    return pictureTooLarge(hevc, parameterSetsOfRecord(hevc, record, size));
}

int recordNalLengthSize(bool hevc, const uint8_t* record, size_t size) {
    const size_t at = hevc ? 21 : 4;
    if (!record || size <= at || record[0] != 1) return 4;
    return (record[at] & 3) + 1;
}

namespace {

// The PPS id a slice names, and for a PPS the SPS id it names.
std::optional<uint32_t> slicePpsId(bool hevc, const uint8_t* nal, size_t size) {
    const size_t header = hevc ? 2 : 1;
    if (size <= header) return std::nullopt;
    // A slice header's first fields fit in its first bytes; no need to unescape the whole slice.
    BitReader r(nal + header, std::min<size_t>(size - header, 32));
    if (hevc) {
        const uint32_t type = (nal[0] >> 1) & 0x3f;
        r.skip(1);  // first_slice_segment_in_pic_flag
        if (type >= 16 && type <= 23) r.skip(1);
    } else {
        r.ue();  // first_mb_in_slice
        r.ue();  // slice_type
    }
    const uint32_t id = r.ue();
    if (r.failed()) return std::nullopt;
    return id;
}

bool isSlice(bool hevc, const uint8_t* nal) {
    if (hevc) {
        const uint32_t type = (nal[0] >> 1) & 0x3f;
        return type <= 9 || (type >= 16 && type <= 21);
    }
    const uint32_t type = nal[0] & 0x1f;
    return type == 1 || type == 2 || type == 5;
}

bool isPps(bool hevc, const uint8_t* nal) {
    return hevc ? ((nal[0] >> 1) & 0x3f) == 34 : (nal[0] & 0x1f) == 8;
}

}  // namespace

void ParameterSets::addAll(const std::vector<std::vector<uint8_t>>& units) {
    for (const auto& u : units) add(u.data(), u.size());
}

std::optional<SpsInfo> ParameterSets::add(const uint8_t* nal, size_t size) {
    const size_t header = _hevc ? 2 : 1;
    if (!nal || size <= header) return std::nullopt;
    // The ids a decoder accepts; it refuses a set under any other.
    const uint32_t maxSps = _hevc ? 15 : 31, maxPps = _hevc ? 63 : 255;
    if (auto sps = readSps(_hevc, nal, size)) {
        if (sps->id > maxSps) return std::nullopt;
        // A decoder keeps the old set when it refuses the new one for a field read here or not
        // (FFmpeg refuses more than 16 references, or 17 reordered frames): the largest picture any
        // set of the id announced is the one it may decode.
        if (const auto held = _sps.find(sps->id); held != _sps.end()) {
            const SpsInfo& old = held->second;
            sps->coded = {std::max(old.coded.width, sps->coded.width),
                          std::max(old.coded.height, sps->coded.height)};
            sps->pictures = std::max(old.pictures, sps->pictures);
        }
        _sps[sps->id] = *sps;
        return std::nullopt;
    }
    if (isPps(_hevc, nal)) {
        BitReader r(nal + header, std::min<size_t>(size - header, 16));
        const uint32_t ppsId = r.ue(), spsId = r.ue();
        if (!r.failed() && ppsId <= maxPps && spsId <= maxSps) _pps[ppsId] = spsId;
        return std::nullopt;
    }
    if (!isSlice(_hevc, nal)) return std::nullopt;
    const auto ppsId = slicePpsId(_hevc, nal, size);
    if (!ppsId) return std::nullopt;
    const auto pps = _pps.find(*ppsId);
    if (pps == _pps.end()) return std::nullopt;
    const auto sps = _sps.find(pps->second);
    if (sps == _sps.end()) return std::nullopt;
    _active = sps->second;
    _mostActivated = std::max(_mostActivated, _active->heldPixels());
    return _active;
}

std::optional<std::string> ParameterSets::addSample(const uint8_t* data, size_t size, int lengthSize) {
    auto check = [&](const uint8_t* nal, size_t n) -> std::optional<std::string> {
        if (const auto used = add(nal, n); used && !fits(used->coded)) return tooLarge(used->coded);
        return std::nullopt;
    };
    if (lengthSize <= 0) {
        // Start codes: each unit runs to the next one.
        size_t begin = SIZE_MAX;
        for (size_t i = 0; i + 3 <= size; ++i) {
            if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
            if (begin != SIZE_MAX)
                if (auto why = check(data + begin, i - begin)) return why;
            begin = i + 3;
            i += 2;
        }
        if (begin != SIZE_MAX) return check(data + begin, size - begin);
        return std::nullopt;
    }
    for (size_t pos = 0; pos + size_t(lengthSize) <= size;) {
        size_t n = 0;
        for (int i = 0; i < lengthSize; ++i) n = (n << 8) | data[pos + size_t(i)];
        pos += size_t(lengthSize);
        if (n > size - pos) n = size - pos;
        if (auto why = check(data + pos, n)) return why;
        pos += n;
    }
    return std::nullopt;
}

std::vector<SpsInfo> ParameterSets::candidates() const {
    std::vector<SpsInfo> out;
    if (_pps.empty()) {
        for (const auto& [id, sps] : _sps) out.push_back(sps);
        return out;
    }
    for (const auto& [id, spsId] : _pps)
        if (auto it = _sps.find(spsId); it != _sps.end()) out.push_back(it->second);
    return out;
}

std::optional<std::string> ParameterSets::candidateTooLarge() const {
    for (const auto& sps : candidates())
        if (!fits(sps.coded)) return tooLarge(sps.coded);
    return std::nullopt;
}

std::optional<SpsInfo> ParameterSets::current() const {
    if (_active) return _active;
    std::optional<SpsInfo> largest;
    for (const auto& sps : candidates())
        if (!largest || sps.heldPixels() > largest->heldPixels()) largest = sps;
    return largest;
}

uint64_t ParameterSets::heldPixels() const {
    uint64_t most = _mostActivated;
    for (const auto& sps : candidates()) most = std::max(most, sps.heldPixels());
    return most;
}

}  // namespace quintrel::mp4
