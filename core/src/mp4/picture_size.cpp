#include "mp4/picture_size.h"

#include <algorithm>

#include "mp4/endian.h"
#include "mp4/h264_parameter_sets.h"
#include "mp4/h265_parameter_sets.h"
#include "mp4/rbsp.h"

namespace quintrel::mp4 {

namespace {

uint32_t clampSide(uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); }

std::optional<SpsInfo> h264Sps(const Rbsp& rbsp) {
    const h264::Sps s = h264::readSps(rbsp);
    if (!s.sizeRead) return std::nullopt;
    SpsInfo info;
    info.id = s.id;
    const uint64_t width = uint64_t{s.widthMbs} * 16;
    const uint64_t height = uint64_t{s.heightMapUnits} * 16 * (s.frameMbsOnly ? 1 : 2);
    info.coded = {clampSide(width), clampSide(height)};
    info.shown = info.coded;
    // The current picture and one held for output beside the references.
    info.pictures = std::min<uint32_t>(s.maxNumRefFrames, 16) + 2;
    if (s.cropRead) {
        const uint64_t chroma = s.chromaFormatIdc;
        const uint64_t unitX = chroma == 1 || chroma == 2 ? 2 : 1;
        const uint64_t unitY = (chroma == 1 ? 2 : 1) * (s.frameMbsOnly ? 1 : 2);
        const uint64_t cropX = (uint64_t{s.cropLeft} + s.cropRight) * unitX;
        const uint64_t cropY = (uint64_t{s.cropTop} + s.cropBottom) * unitY;
        if (cropX < width && cropY < height)
            info.shown = {clampSide(width - cropX), clampSide(height - cropY)};
    }
    return info;
}

std::optional<SpsInfo> hevcSps(const Rbsp& rbsp) {
    BitReader bits(rbsp);
    const auto s = h265::readSps(bits);
    if (!s->sizeRead) return std::nullopt;
    SpsInfo info;
    info.id = s->id;
    const uint32_t width = s->codedWidth, height = s->codedHeight;
    info.coded = {width, height};
    info.shown = info.coded;
    info.pictures = 17;  // the most a decoder may hold, unless the SPS says fewer
    if (s->cropRead) {
        const int chroma = s->chromaFormat;
        const uint64_t unitX = chroma == 1 || chroma == 2 ? 2 : 1, unitY = chroma == 1 ? 2 : 1;
        const uint64_t cropX = (uint64_t{s->cropLeft} + s->cropRight) * unitX;
        const uint64_t cropY = (uint64_t{s->cropTop} + s->cropBottom) * unitY;
        if (cropX < width && cropY < height)
            info.shown = {clampSide(width - cropX), clampSide(height - cropY)};
    }
    if (s->picturesRead) info.pictures = std::min<uint32_t>(s->maxDecPicBufferingMinus1, 15) + 2;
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
    Rbsp rbsp;
    rbsp.assign(nal + header, size - header);
    return hevc ? hevcSps(rbsp) : h264Sps(rbsp);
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
    Rbsp rbsp;
    rbsp.assign(nal + header, std::min<size_t>(size - header, 32));
    BitReader r(rbsp);
    if (hevc) {
        const uint32_t type = (nal[0] >> 1) & 0x3f;
        r.skip(1);  // first_slice_segment_in_pic_flag
        if (type >= 16 && type <= 23) r.skip(1);
    } else {
        r.ue();  // first_mb_in_slice
        r.ue();  // slice_type
    }
    const uint32_t id = r.ue();
    if (r.over()) return std::nullopt;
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
        Rbsp rbsp;
        rbsp.assign(nal + header, std::min<size_t>(size - header, 16));
        BitReader r(rbsp);
        const uint32_t ppsId = r.ue(), spsId = r.ue();
        if (!r.over() && ppsId <= maxPps && spsId <= maxSps) _pps[ppsId] = spsId;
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
