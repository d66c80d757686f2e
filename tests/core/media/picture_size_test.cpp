// Clips whose parameter sets claim a huge picture: nothing may open a decoder for them, and a
// batch of them must answer at once instead of taking gigabytes each.
#include "mp4/picture_size.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "media/decode_budget.h"
#include "media/media_walker.h"
#include "media/picture_decoder.h"
#include "media/playable_section_analyzer.h"
#include "media/thumbnail_maker.h"
#include "media/video_codec.h"
#include "media_fixtures.h"
#include "mp4/clip_validator.h"
#include "proof/frame_proof.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
namespace fsys = std::filesystem;

namespace huge_picture {

// Reads an RBSP bit by bit (emulation prevention removed by the caller).
struct BitIn {
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;
    uint32_t bit() {
        if (pos >= bytes.size() * 8) throw std::runtime_error("SPS ends early");
        const uint32_t b = (bytes[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return b;
    }
    bool atEnd() const { return pos >= bytes.size() * 8; }
};

struct BitOut {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    void bit(uint32_t b) {
        if (pos % 8 == 0) bytes.push_back(0);
        if (b) bytes.back() |= uint8_t(0x80 >> (pos % 8));
        ++pos;
    }
    void ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int n = 0;
        while ((x >> (n + 1)) != 0) ++n;
        for (int i = 0; i < n; ++i) bit(0);
        for (int i = n; i >= 0; --i) bit(uint32_t(x >> i) & 1);
    }
};

// Copies an SPS field by field, putting new picture dimensions in place of the old ones.
struct SpsCopy {
    BitIn in;
    BitOut out;
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const uint32_t b = in.bit();
            out.bit(b);
            v = (v << 1) | b;
        }
        return v;
    }
    uint32_t readUe() {
        int zeros = 0;
        while (in.bit() == 0) ++zeros;
        uint32_t rest = 0;
        for (int i = 0; i < zeros; ++i) rest = (rest << 1) | in.bit();
        return (1u << zeros) - 1 + rest;
    }
    uint32_t ue() {
        const uint32_t v = readUe();
        out.ue(v);
        return v;
    }
};

std::vector<uint8_t> unescape(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

// Copies an H.264 SPS up to its frame_mbs_only_flag, with width x height in place of its size
// and `id` in place of its own when given.
void copySpsHead(SpsCopy& c, uint32_t width, uint32_t height, std::optional<uint32_t> id = {}) {
    const uint32_t profile = c.bits(8);
    c.bits(16);
    if (id) {
        c.readUe();
        c.out.ue(*id);
    } else {
        c.ue();
    }
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        if (c.ue() == 3) c.bits(1);
        c.ue();
        c.ue();
        c.bits(1);
        if (c.bits(1)) throw std::runtime_error("scaling matrices are not copied");
    }
    c.ue();
    const uint32_t poc = c.ue();
    if (poc == 0) c.ue();
    if (poc == 1) throw std::runtime_error("picture order type 1 is not copied");
    c.ue();
    c.bits(1);
    c.readUe();
    c.readUe();
    c.out.ue(width / 16 - 1);
    c.out.ue(height / 16 - 1);
    if (!c.bits(1)) throw std::runtime_error("field coding is not copied");
}

std::vector<uint8_t> withHeader(uint8_t header, const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out{header};
    const auto escaped = escape(rbsp);
    out.insert(out.end(), escaped.begin(), escaped.end());
    return out;
}

// An H.264 SPS (with its NAL header) that announces width x height instead.
std::vector<uint8_t> resizedSps(const std::vector<uint8_t>& sps, uint32_t width, uint32_t height,
                                std::optional<uint32_t> id = {}) {
    const auto rbsp = unescape(sps.data() + 1, sps.size() - 1);
    SpsCopy c{BitIn{rbsp}, BitOut{}};
    copySpsHead(c, width, height, id);
    while (!c.in.atEnd()) c.bits(1);
    return withHeader(sps[0], c.out.bytes);
}

// An H.264 SPS that codes width x height and crops it to shownWidth x shownHeight, without VUI.
std::vector<uint8_t> croppedSps(const std::vector<uint8_t>& sps, uint32_t width, uint32_t height,
                                uint32_t shownWidth, uint32_t shownHeight) {
    const auto rbsp = unescape(sps.data() + 1, sps.size() - 1);
    SpsCopy c{BitIn{rbsp}, BitOut{}};
    copySpsHead(c, width, height);
    c.bits(1);  // direct_8x8_inference_flag
    if (c.in.bit())
        for (int i = 0; i < 4; ++i) c.readUe();
    c.out.bit(1);  // a cropping window in 4:2:0 units of two samples
    c.out.ue(0);
    c.out.ue((width - shownWidth) / 2);
    c.out.ue(0);
    c.out.ue((height - shownHeight) / 2);
    c.out.bit(0);  // no VUI
    c.out.bit(1);  // rbsp_stop_one_bit
    while (c.out.pos % 8) c.out.bit(0);
    return withHeader(sps[0], c.out.bytes);
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
void putBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * (3 - i)));
}

// Adds delta to the size of every box on the way from the top level down to the box at target.
void growBoxesAround(std::vector<uint8_t>& b, size_t begin, size_t end, size_t target, int64_t delta) {
    for (size_t at = begin; at + 8 <= end;) {
        const size_t size = be32(b, at);
        if (size < 8) return;
        if (target >= at && target < at + size) {
            putBe32(b, at, uint32_t(int64_t(size) + delta));
            if (target == at) return;
            const std::string type(b.begin() + long(at + 4), b.begin() + long(at + 8));
            const size_t children = type == "stsd" ? 16 : type == "avc1" ? 8 + 78 : 8;
            growBoxesAround(b, at + children, at + size, target, delta);
            return;
        }
        at += size;
    }
}

size_t avcCOf(const std::vector<uint8_t>& bytes) {
    for (size_t i = 4; i + 4 <= bytes.size(); ++i)
        if (std::equal(bytes.begin() + long(i), bytes.begin() + long(i + 4), "avcC")) return i - 4;
    throw std::runtime_error("no avcC box");
}

// h264Clip (its index at the end, so no chunk offset moves) with its SPS claiming another size.
fsys::path hugePictureClip(uint32_t width, uint32_t height) {
    const fsys::path path =
        fx::dir() / ("huge-" + std::to_string(width) + "x" + std::to_string(height) + ".mp4");
    if (fsys::exists(path)) return path;
    auto bytes = fx::readFile(fx::h264Clip());
    const size_t avcC = avcCOf(bytes);
    const size_t spsAt = avcC + 8 + 8;  // header, 5 fixed bytes, count, 16-bit length
    const size_t spsLength = (size_t(bytes[spsAt - 2]) << 8) | bytes[spsAt - 1];
    const std::vector<uint8_t> sps(bytes.begin() + long(spsAt), bytes.begin() + long(spsAt + spsLength));
    const auto resized = resizedSps(sps, width, height);
    const int64_t delta = int64_t(resized.size()) - int64_t(sps.size());
    bytes.erase(bytes.begin() + long(spsAt), bytes.begin() + long(spsAt + spsLength));
    bytes.insert(bytes.begin() + long(spsAt), resized.begin(), resized.end());
    bytes[spsAt - 2] = uint8_t(resized.size() >> 8);
    bytes[spsAt - 1] = uint8_t(resized.size());
    growBoxesAround(bytes, 0, bytes.size(), avcC, delta);
    fx::writeFile(path, bytes);
    return path;
}

// The clip with in-band parameter sets (the record says 160x120) whose first sample carries its own
// SPS of a coded width x height picture cropped to 160x120, as long as the old one.
fsys::path inbandHugeClip(uint32_t width, uint32_t height) {
    const fsys::path path =
        fx::dir() / ("inband-huge-" + std::to_string(width) + "x" + std::to_string(height) + ".mp4");
    if (fsys::exists(path)) return path;
    auto bytes = fx::readFile(fx::inbandHeadersClip());
    mp4::MemoryByteSource source(bytes);
    mp4::VideoIndex index;
    mp4::ClipValidator::validate(source, {}, &index);
    if (index.samples.empty()) throw std::runtime_error("no samples");
    const auto first = index.samples.front();
    for (size_t at = first.offset; at + 4 < first.offset + first.size;) {
        const size_t n = be32(bytes, at);
        if ((bytes[at + 4] & 0x1f) == 7) {
            const std::vector<uint8_t> sps(bytes.begin() + long(at + 4), bytes.begin() + long(at + 4 + n));
            const auto huge = croppedSps(sps, width, height, 160, 120);
            if (huge.size() > n) throw std::runtime_error("the new SPS is longer than the old");
            // Zeros after the stop bit, as a decoder reads them.
            std::fill(bytes.begin() + long(at + 4), bytes.begin() + long(at + 4 + n), 0);
            std::copy(huge.begin(), huge.end(), bytes.begin() + long(at + 4));
            fx::writeFile(path, bytes);
            return path;
        }
        at += 4 + n;
    }
    throw std::runtime_error("no SPS in the first sample");
}

// The first box of the type that starts at or after `from` (a brand of ftyp can read as one).
size_t boxOf(const std::vector<uint8_t>& bytes, const char* type, size_t from = 0) {
    for (size_t i = from + 4; i + 4 <= bytes.size(); ++i)
        if (std::equal(bytes.begin() + long(i), bytes.begin() + long(i + 4), type)) return i - 4;
    throw std::runtime_error(std::string("no box ") + type);
}

// h264Clip whose sample entry (stsd's avc1) claims 16000x16000.
fsys::path hugeEntryClip() {
    const fsys::path path = fx::dir() / "huge-entry.mp4";
    if (fsys::exists(path)) return path;
    auto bytes = fx::readFile(fx::h264Clip());
    const size_t entry = boxOf(bytes, "avc1", boxOf(bytes, "stsd")) + 8 + 24;
    for (size_t i = 0; i < 4; i += 2) {
        bytes[entry + i] = uint8_t(16000 >> 8);
        bytes[entry + i + 1] = uint8_t(16000 & 0xff);
    }
    fx::writeFile(path, bytes);
    return path;
}

// h264Clip whose avcC holds a second SPS, under an id that no PPS names, claiming 16000x16000.
fsys::path unusedHugeSpsClip() {
    const fsys::path path = fx::dir() / "unused-huge-sps.mp4";
    if (fsys::exists(path)) return path;
    auto bytes = fx::readFile(fx::h264Clip());
    const size_t avcC = avcCOf(bytes);
    const size_t spsAt = avcC + 8 + 8;
    const size_t spsLength = (size_t(bytes[spsAt - 2]) << 8) | bytes[spsAt - 1];
    const std::vector<uint8_t> sps(bytes.begin() + long(spsAt), bytes.begin() + long(spsAt + spsLength));
    const auto unused = resizedSps(sps, 16000, 16000, 1);
    std::vector<uint8_t> entry{uint8_t(unused.size() >> 8), uint8_t(unused.size())};
    entry.insert(entry.end(), unused.begin(), unused.end());
    bytes.insert(bytes.begin() + long(spsAt + spsLength), entry.begin(), entry.end());
    bytes[spsAt - 3] = uint8_t((bytes[spsAt - 3] & 0xe0) | 2);
    growBoxesAround(bytes, 0, bytes.size(), avcC, int64_t(entry.size()));
    fx::writeFile(path, bytes);
    return path;
}

// An H.264 SPS with max_num_ref_frames set to refs: past 16, a decoder refuses it and keeps the
// set it held under the id.
std::vector<uint8_t> withReferenceCount(const std::vector<uint8_t>& sps, uint32_t refs) {
    const auto rbsp = unescape(sps.data() + 1, sps.size() - 1);
    SpsCopy c{BitIn{rbsp}, BitOut{}};
    const uint32_t profile = c.bits(8);
    c.bits(16);
    c.ue();
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        if (c.ue() == 3) c.bits(1);
        c.ue();
        c.ue();
        c.bits(1);
        if (c.bits(1)) throw std::runtime_error("scaling matrices are not copied");
    }
    c.ue();
    const uint32_t poc = c.ue();
    if (poc == 0) c.ue();
    if (poc == 1) throw std::runtime_error("picture order type 1 is not copied");
    c.readUe();
    c.out.ue(refs);
    // The rest up to its stop bit, then a stop bit of its own: no zero byte ends the unit.
    size_t stop = rbsp.size() * 8;
    while (stop > 0 && !((rbsp[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1)) --stop;
    while (c.in.pos + 1 < stop) c.bits(1);
    c.out.bit(1);
    while (c.out.pos % 8) c.out.bit(0);
    return withHeader(sps[0], c.out.bytes);
}

// An H.265 SPS (with its two-byte NAL header) that announces width x height instead.
std::vector<uint8_t> resizedHevcSps(const std::vector<uint8_t>& sps, uint32_t width, uint32_t height) {
    const auto rbsp = unescape(sps.data() + 2, sps.size() - 2);
    SpsCopy c{BitIn{rbsp}, BitOut{}};
    c.bits(4);
    if (c.bits(3) != 0) throw std::runtime_error("sub-layers are not copied");
    c.bits(1);
    for (int i = 0; i < 96; i += 16) c.bits(16);  // general profile, tier and level
    c.ue();                                       // sps_seq_parameter_set_id
    if (c.ue() == 3) c.bits(1);
    c.readUe();
    c.readUe();
    c.out.ue(width);
    c.out.ue(height);
    while (!c.in.atEnd()) c.bits(1);
    std::vector<uint8_t> out{sps[0], sps[1]};
    const auto escaped = escape(c.out.bytes);
    out.insert(out.end(), escaped.begin(), escaped.end());
    return out;
}

// The clip with in-band parameter sets whose first sample, after its own SPS and PPS, defines SPS 0
// again for a 16000x8000 picture cropped to 160x120, its PPS again, then SPS 0 once more at its own
// size but with 17 references. A decoder refuses the last and decodes the huge one; a reader that
// keeps the last set of an id sees 160x120. They take the place of the x264 SEI, so nothing moves.
fsys::path redefinedSpsClip(const fsys::path& from = fx::inbandHeadersClip(),
                            const fsys::path& path = fx::dir() / "redefined-sps.mp4") {
    if (fsys::exists(path)) return path;
    auto bytes = fx::readFile(from);
    mp4::MemoryByteSource source(bytes);
    mp4::VideoIndex index;
    mp4::ClipValidator::validate(source, {}, &index);
    if (index.samples.empty()) throw std::runtime_error("no samples");
    const auto first = index.samples.front();
    std::vector<uint8_t> sps, pps;
    std::optional<size_t> sei;
    for (size_t at = first.offset; at + 4 < first.offset + first.size; at += 4 + be32(bytes, at)) {
        const size_t n = be32(bytes, at);
        const std::vector<uint8_t> unit(bytes.begin() + long(at + 4), bytes.begin() + long(at + 4 + n));
        const int type = bytes[at + 4] & 0x1f;
        if (type == 7 && sps.empty()) sps = unit;
        if (type == 8 && pps.empty()) pps = unit;
        if (type == 6 && !sei && !sps.empty() && !pps.empty()) sei = at;
    }
    if (sps.empty() || pps.empty() || !sei)
        throw std::runtime_error("no SPS, PPS and SEI in the first sample");
    const size_t slot = be32(bytes, *sei);
    std::vector<uint8_t> units;
    for (const auto& unit : {croppedSps(sps, 16000, 8000, 160, 120), pps, withReferenceCount(sps, 17)}) {
        for (int k = 3; k >= 0; --k) units.push_back(uint8_t(unit.size() >> (8 * k)));
        units.insert(units.end(), unit.begin(), unit.end());
    }
    if (units.size() + 2 > slot) throw std::runtime_error("the SEI is too short to replace");
    // Filler data for the rest of the slot (the SEI's length and bytes), ending in its stop bit.
    const size_t filler = slot - units.size();
    for (int k = 3; k >= 0; --k) units.push_back(uint8_t(filler >> (8 * k)));
    units.push_back(0x0C);
    units.insert(units.end(), filler - 2, 0xFF);
    units.push_back(0x80);
    std::copy(units.begin(), units.end(), bytes.begin() + long(*sei));
    fx::writeFile(path, bytes);
    return path;
}

}  // namespace huge_picture
using namespace huge_picture;

std::vector<uint8_t> firstSps(const fsys::path& clip, VideoCodec codec) {
    std::string error;
    const auto config = DecoderConfig::fromClip(*fx::wholeFile(clip), error);
    if (!config) throw std::runtime_error(error);
    for (const auto& ps : config->parameterSets)
        if (mp4::spsPictureSize(codec == VideoCodec::hevc, ps.data(), ps.size())) return ps;
    throw std::runtime_error("no SPS");
}

TEST(PictureSize, ReadsTheSizeOfRealParameterSets) {
    // The coded size: whole macroblocks or coding blocks of 16 (120 rows take 128), as ffmpeg's
    // trace_headers reads the same parameter sets.
    const struct {
        fsys::path clip;
        VideoCodec codec;
        uint32_t width, height;
    } cases[] = {{fx::h264Clip(), VideoCodec::h264, 160, 128},
                 {fx::hevcClip(), VideoCodec::hevc, 160, 128},
                 {fx::wideClip(), VideoCodec::h264, 256, 96}};
    for (const auto& c : cases) {
        const auto sps = firstSps(c.clip, c.codec);
        const auto size = mp4::spsPictureSize(c.codec == VideoCodec::hevc, sps.data(), sps.size());
        ASSERT_TRUE(size) << c.clip;
        EXPECT_EQ(size->width, c.width) << c.clip;
        EXPECT_EQ(size->height, c.height) << c.clip;
    }
    // A truncated SPS reads as nothing rather than as some size.
    const auto sps = firstSps(fx::h264Clip(), VideoCodec::h264);
    EXPECT_FALSE(mp4::spsPictureSize(false, sps.data(), 4));
}

TEST(PictureSize, TheRewrittenClipsClaimTheirSize) {
    const auto bytes = fx::readFile(hugePictureClip(16000, 16000));
    const size_t spsAt = avcCOf(bytes) + 16;
    const size_t spsLength = (size_t(bytes[spsAt - 2]) << 8) | bytes[spsAt - 1];
    const auto size = mp4::spsPictureSize(false, bytes.data() + spsAt, spsLength);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 16000u);
    EXPECT_EQ(size->height, 16000u);
}

struct Huge {
    uint32_t width;
    uint32_t height;
    const char* reason;
};
const Huge kHuge[] = {
    {16000, 16000, "the picture is too large: 16000x16000 (at most 4096x4096)"},
    {65536, 65536, "the picture is too large: 65536x65536 (at most 4096x4096)"},
    {4112, 1872, "the picture is too large: 4112x1872 (at most 4096x4096)"},
};

TEST(PictureSize, ValidationRefusesAHugePictureWithItsReason) {
    for (const auto& h : kHuge) {
        const auto clip = fx::wholeFile(hugePictureClip(h.width, h.height));
        const auto v = validateForPlayback(*clip);
        EXPECT_EQ(v.verdict, mp4::ClipVerdict::contentFailure) << h.reason;
        EXPECT_NE(std::find(v.notes.begin(), v.notes.end(), h.reason), v.notes.end()) << h.reason;
        EXPECT_EQ(v.samplesChecked, 0u) << "no frame is looked at";
        const auto check = checkPlayback(*clip);
        EXPECT_FALSE(check.plays);
        EXPECT_NE(check.problem.find(h.reason), std::string::npos) << check.problem;
    }
    // The car's own largest picture passes.
    const auto clip = fx::wholeFile(hugePictureClip(2896, 1888));
    EXPECT_EQ(mp4::ClipValidator::validate(*clip).verdict, mp4::ClipVerdict::intact);
}

TEST(PictureSize, NoPictureIsDecodedOfAHugeClip) {
    for (const auto& h : kHuge) {
        const auto clip = fx::wholeFile(hugePictureClip(h.width, h.height));
        std::string error;
        EXPECT_FALSE(PictureDecoder::fromIndexedClip(*clip, {}, error));
        EXPECT_EQ(error, h.reason);
        error.clear();
        EXPECT_FALSE(DecoderConfig::fromClip(*clip, error));
        EXPECT_EQ(error, h.reason);
    }
    // Parameter sets borrowed for walked media are refused the same way.
    std::string error;
    auto config = DecoderConfig::fromClip(*fx::wholeFile(fx::h264Clip()), error);
    ASSERT_TRUE(config) << error;
    for (auto& ps : config->parameterSets)
        if (mp4::spsPictureSize(false, ps.data(), ps.size())) ps = resizedSps(ps, 16000, 16000);
    const auto clip = fx::wholeFile(fx::moovlessH264Clip());
    std::string walkError;
    const auto walk = MediaWalker::walk(*clip, walkError);
    ASSERT_TRUE(walk) << walkError;
    EXPECT_FALSE(PictureDecoder::fromWalk(*clip, *walk, *config, {}, error));
    EXPECT_EQ(error, kHuge[0].reason);
}

TEST(PictureSize, AThumbnailBatchOfHugeClipsAnswersEachWithTheReason) {
    std::vector<ThumbnailJob> jobs;
    for (int i = 0; i < 8; ++i) {
        const auto& h = kHuge[i % 2];
        ThumbnailJob job;
        job.clipId = "huge-" + std::to_string(i);
        job.bytes = fx::wholeFile(hugePictureClip(h.width, h.height));
        // A healthy sibling to borrow from must not turn the refusal into a picture.
        job.references = [] {
            return std::vector<ReferenceClip>{{"sibling", fx::wholeFile(fx::siblingH264Clip())}};
        };
        jobs.push_back(std::move(job));
    }
    ThumbnailMaker maker{320, 180};
    const auto out = maker.makeAll(jobs);
    ASSERT_EQ(out.size(), jobs.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_FALSE(out[i].jpeg) << out[i].clipId;
        EXPECT_EQ(out[i].error.value_or(""), kHuge[i % 2].reason) << out[i].clipId;
    }
    EXPECT_EQ(DecodeBudget::instance().inUse(), 0u);
}

TEST(DecodeBudget, PicturesInFlightStayWithinTheBudget) {
    std::atomic<uint64_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                DecodeBudget::Lease lease(DecodeBudget::instance(), mp4::kMaxPicturePixels);
                const uint64_t now = DecodeBudget::instance().inUse();
                uint64_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), DecodeBudget::kPixels);
    EXPECT_GE(most.load(), mp4::kMaxPicturePixels);
    EXPECT_EQ(DecodeBudget::instance().inUse(), 0u);
}

// Every profile whose SPS carries chroma format, bit depths and scaling lists is read with them,
// as FFmpeg reads it; a reader that skips them reads other bits as the size.
TEST(PictureSize, EveryHighProfileIsReadWithItsHighFields) {
    const auto sps = resizedSps(firstSps(fx::h264Clip(), VideoCodec::h264), 16000, 16000);
    for (uint8_t profile : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135, 144}) {
        auto claimed = sps;
        claimed[1] = profile;
        const auto size = mp4::spsPictureSize(false, claimed.data(), claimed.size());
        ASSERT_TRUE(size) << int(profile);
        EXPECT_EQ(size->width, 16000u) << int(profile);
        EXPECT_EQ(size->height, 16000u) << int(profile);
        EXPECT_TRUE(mp4::pictureTooLarge(false, {claimed})) << int(profile);
    }
}

// The record says 160x120 while the first sample's own SPS codes a picture past the cap cropped to
// 160x120: the decoder would allocate the coded one, so every path refuses it by that size.
TEST(PictureSize, AnSpsInsideTheMediaIsCappedByItsCodedSize) {
    const auto clip = fx::wholeFile(inbandHugeClip(4608, 4608));
    const std::string reason = "the picture is too large: 4608x4608 (at most 4096x4096)";
    const auto listed = mp4::ClipValidator::validate(*clip);
    EXPECT_EQ(listed.verdict, mp4::ClipVerdict::contentFailure);
    EXPECT_NE(std::find(listed.notes.begin(), listed.notes.end(), reason), listed.notes.end());
    const auto check = checkPlayback(*clip);
    EXPECT_FALSE(check.plays);
    EXPECT_NE(check.problem.find(reason), std::string::npos) << check.problem;
    DecodeBudget::instance().resetPeak();
    const FrameDecode frames = decodeFrames(*clip);
    EXPECT_EQ(frames.framesDecoded, 0u);
    EXPECT_EQ(frames.problem, reason);
    // A thumbnail comes, if at all, from a later keyframe with its own small SPS.
    std::string error;
    if (const auto picture = PictureDecoder::fromIndexedClip(*clip, {}, error)) {
        EXPECT_EQ(picture->frame->width, 160);
        EXPECT_EQ(picture->frame->height, 120);
    }
    // Nothing was leased for the huge picture: no decoder ever took it.
    EXPECT_LT(DecodeBudget::instance().peak(), mp4::kMaxPicturePixels);
    // The same clip with its own SPS intact decodes.
    EXPECT_TRUE(decodeFrames(*fx::wholeFile(fx::inbandHeadersClip())).everyFrameDecoded());
}

// An SPS id defined again: the decoder keeps the huge set when it refuses the later one, so every
// path counts the largest picture the id announced and decodes nothing of it.
TEST(PictureSize, AnSpsDefinedAgainCountsTheLargestPictureOfItsId) {
    const auto clip = fx::wholeFile(redefinedSpsClip());
    const std::string reason = "the picture is too large: 16000x8000 (at most 4096x4096)";
    const auto listed = mp4::ClipValidator::validate(*clip);
    EXPECT_EQ(listed.verdict, mp4::ClipVerdict::contentFailure);
    EXPECT_NE(std::find(listed.notes.begin(), listed.notes.end(), reason), listed.notes.end())
        << ::testing::PrintToString(listed.notes);
    const auto check = checkPlayback(*clip);
    EXPECT_FALSE(check.plays);
    EXPECT_NE(check.problem.find(reason), std::string::npos) << check.problem;
    DecodeBudget::instance().resetPeak();
    const FrameDecode frames = decodeFrames(*clip);
    EXPECT_EQ(frames.framesDecoded, 0u);
    EXPECT_EQ(frames.problem, reason);
    // A thumbnail comes, if at all, from a later keyframe with only the small SPS.
    std::string error;
    if (const auto picture = PictureDecoder::fromIndexedClip(*clip, {}, error)) {
        EXPECT_EQ(picture->frame->width, 160);
        EXPECT_EQ(picture->frame->height, 120);
    }
    EXPECT_LT(DecodeBudget::instance().peak(), mp4::kMaxPicturePixels);
    EXPECT_LT(idleDecoderPixels(), kMaxIdleDecoderPixels);
    // Read unit by unit, the id's sets answer the largest, in either order, in both codings.
    const auto avc = firstSps(fx::inbandHeadersClip(), VideoCodec::h264);
    const auto hevc = firstSps(fx::hevcClip(), VideoCodec::hevc);
    const struct {
        bool hevc;
        std::vector<uint8_t> small, huge;
    } kCodings[] = {{false, avc, croppedSps(avc, 16000, 8000, 160, 120)},
                    {true, hevc, resizedHevcSps(hevc, 16000, 8000)}};
    for (const auto& k : kCodings) {
        for (const bool hugeFirst : {true, false}) {
            mp4::ParameterSets sets(k.hevc);
            const auto& a = hugeFirst ? k.huge : k.small;
            const auto& b = hugeFirst ? k.small : k.huge;
            sets.add(a.data(), a.size());
            sets.add(b.data(), b.size());
            const auto current = sets.current();
            ASSERT_TRUE(current) << k.hevc;
            EXPECT_EQ(current->coded.width, 16000u) << k.hevc << hugeFirst;
            EXPECT_EQ(current->coded.height, 8000u) << k.hevc << hugeFirst;
            EXPECT_TRUE(sets.candidateTooLarge()) << k.hevc << hugeFirst;
        }
    }
}

// Only the SPS that the slices use (through their PPS) sizes the picture: a sample entry claiming
// a huge size, or an SPS no PPS names, leave a healthy clip healthy and its shown size its own.
TEST(PictureSize, OnlyTheSpsTheSlicesUseCanRefuseAClip) {
    for (const auto& path : {hugeEntryClip(), unusedHugeSpsClip()}) {
        const auto clip = fx::wholeFile(path);
        const auto v = mp4::ClipValidator::validate(*clip);
        EXPECT_EQ(v.verdict, mp4::ClipVerdict::intact) << path << ::testing::PrintToString(v.notes);
        EXPECT_EQ(v.width, 160) << path;
        EXPECT_EQ(v.height, 120) << path;
        mp4::ValidateOptions full;
        full.check = mp4::SampleCheck::full;
        const auto decoded = validateDecoded(*clip, full);
        EXPECT_EQ(decoded.verdict, mp4::ClipVerdict::intact)
            << path << ::testing::PrintToString(decoded.notes);
        EXPECT_EQ(decoded.framesDecoded.value_or(0), 20u) << path;
        std::string error;
        EXPECT_TRUE(PictureDecoder::fromIndexedClip(*clip, {}, error)) << path << ": " << error;
    }
}

namespace {
// The process's peak or present resident memory in KiB.
long residentKiB(const char* field = "VmHWM:") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(6));
    return -1;
}
}  // namespace

// Six proofs of clips at the largest picture at once: the decoders hold no more pictures than the
// one budget allows, and the idle ones kept for reuse stay within their own small bound.
TEST(DecodeBudget, ProofsOfTheLargestPicturesShareTheBudget) {
    std::vector<std::shared_ptr<const mp4::ByteSource>> clips;
    for (int i = 0; i < 6; ++i) {
        // Sizes of their own, so that each is a decoder set-up of its own.
        const std::string size = "4096x" + std::to_string(4096 - 16 * i);
        clips.push_back(fx::wholeFile(
            fx::ffmpegClip("largest-" + size + ".mp4",
                           "-f lavfi -i testsrc2=size=" + size +
                               ":rate=10 -frames:v 3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p")));
    }
    const long before = residentKiB();
    DecodeBudget::instance().resetPeak();
    std::vector<FrameDecode> results(clips.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clips.size(); ++i)
        threads.emplace_back([&, i] { results[i] = decodeFrames(*clips[i]); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r.everyFrameDecoded()) << r.problem;
    const uint64_t peak = DecodeBudget::instance().peak();
    // Each decode counted its pictures (three of 4096x4096 at most), and together no more than the budget.
    EXPECT_GE(peak, 2 * mp4::kMaxPicturePixels);
    EXPECT_LE(peak, DecodeBudget::kPixels);
    EXPECT_EQ(DecodeBudget::instance().inUse(), 0u);
    EXPECT_LE(idleDecoderPixels(), kMaxIdleDecoderPixels);
    std::printf(
        "six decodes at 4096x4096: peak budget %.1f M pixels, idle decoders %.1f M pixels, "
        "peak resident %ld -> %ld MiB, resident after %ld MiB\n",
        double(peak) / 1e6, double(idleDecoderPixels()) / 1e6, before / 1024, residentKiB() / 1024,
        residentKiB("VmRSS:") / 1024);
}

// A clip refused for its picture size has no playable section: none of it is decoded anywhere.
TEST(PictureSize, AHugeClipHasNoPlayableSection) {
    for (const auto& h : kHuge) {
        const auto clip = fx::wholeFile(hugePictureClip(h.width, h.height));
        try {
            const auto report = PlayableSectionAnalyzer::analyze(*clip);
            ADD_FAILURE() << h.reason << ": " << report.playableFrames << " of " << report.intendedFrames
                          << " frames called playable";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), h.reason);
        }
    }
}

}  // namespace
}  // namespace quintrel::media
