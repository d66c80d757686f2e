// The H.265 slice walk against clips made by ffmpeg with libx265: every intact encoding is whole in
// every sample, bytes that are not a slice's own inside it are found, and hostile units end the
// walk as damaged or unsupported.
#include <gtest/gtest.h>

#include <random>

#include "frame_damage.h"
#include "media/slice_syntax.h"
#include "media_fixtures.h"
#include "mp4/clip_validator.h"
#include "mp4/picture_size.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
namespace fd = testing::frame_damage;

struct Encoding {
    const char* name;
    const char* size;
    const char* params;  // x265 parameters after the common ones
    const char* extra;   // further ffmpeg arguments
};

// One encoding thread: the bytes must be the same on every machine.
const Encoding kIntact[] = {
    {"ultrafast", "320x240", "", "-preset ultrafast"},
    {"veryfast", "320x240", "", "-preset veryfast"},
    {"medium", "320x240", "", "-preset medium"},
    {"slow", "320x240", "", "-preset slow"},
    {"wpp", "320x240", ":wpp=1", "-preset veryfast"},
    {"no-wpp", "320x240", ":no-wpp=1", "-preset veryfast"},
    {"slices", "320x240", ":slices=3", "-preset veryfast"},
    {"wpp-slices", "320x240", ":wpp=1:slices=3", "-preset medium"},
    {"bframes", "320x240", ":bframes=4:b-adapt=2:ref=3", "-preset medium"},
    {"weightp", "320x240", ":weightp=1:weightb=1", "-preset medium"},
    {"amp-rect", "320x240", ":amp=1:rect=1", "-preset medium"},
    {"no-sao", "320x240", ":no-sao=1", "-preset veryfast"},
    {"sign-hiding", "320x240", ":signhide=1", "-preset medium"},
    {"no-sign-hiding", "320x240", ":no-signhide=1", "-preset medium"},
    {"tskip", "320x240", ":tskip=1", "-preset slow"},
    {"lossless", "320x240", ":cu-lossless=1", "-preset medium"},
    {"ten-bit", "320x240", "", "-preset medium -pix_fmt yuv420p10le"},
    {"odd-size", "1000x562", "", "-preset veryfast"},
    {"small-ctu", "328x184", ":ctu=16:min-cu-size=8", "-preset medium"},
    {"qp-delta", "320x240", ":aq-mode=2:rd=4", "-preset medium"},
    {"wpp-two-slices", "320x240", ":wpp=1:slices=2", "-preset veryfast"},
    {"monochrome", "320x240", "", "-preset medium -pix_fmt gray"},
    {"tu-depth", "320x240", ":tu-intra-depth=4:tu-inter-depth=4:max-tu-size=16:limit-tu=0", "-preset medium"},
    {"min-cu-16", "320x240", ":min-cu-size=16:ctu=32", "-preset medium"},
    {"temporal-layers", "320x240", ":temporal-layers=1:bframes=3", "-preset medium"},
    {"in-band-headers", "320x240", ":repeat-headers=1", "-preset veryfast"},
    {"hrd", "320x240", ":hrd=1:vbv-bufsize=800:vbv-maxrate=400", "-preset veryfast"},
    {"scaling-list", "320x240", ":scaling-list=default", "-preset medium"},
    {"lossless-all", "320x240", ":lossless=1", "-preset veryfast"},
    {"one-merge-candidate", "320x240", ":max-merge=1", "-preset medium"},
    {"fade-weighted", "320x240,fade=in:0:20", ":weightp=1:weightb=1:bframes=3", "-preset medium"},
    {"qp-groups-8", "320x240", ":aq-mode=3:qg-size=8:ctu=64", "-preset medium"},
    {"intra-refresh", "320x240", ":intra-refresh=1:bframes=0", "-preset veryfast"},
    {"all-intra", "320x240", ":keyint=1", "-preset medium"},
    {"deblock-offsets", "320x240", ":deblock=-3,2", "-preset veryfast"},
    {"no-deblock", "320x240", ":no-deblock=1", "-preset veryfast"},
    {"pps-options", "320x240", ":opt-qp-pps=1:opt-ref-list-length-pps=1:multi-pass-opt-rps=1",
     "-preset medium"},
    {"constrained-intra", "320x240", ":constrained-intra=1", "-preset medium"},
    {"rd-6", "320x240", ":rd=6:rdoq-level=2:psy-rdoq=4", "-preset slow"},
    {"many-refs", "320x240", ":ref=6:bframes=8:b-pyramid=1", "-preset slow"},
    {"wpp-four-slices-small", "328x184", ":wpp=1:slices=4:ctu=16", "-preset medium"},
    {"radl", "320x240", ":radl=2:bframes=3:no-open-gop=1", "-preset medium"},
};

std::filesystem::path encode(const Encoding& e, int seconds = 1) {
    // A size may carry further filters after a comma.
    const std::string size = e.size;
    const size_t comma = size.find(',');
    const std::string filters = comma == std::string::npos ? "" : size.substr(comma);
    std::string args = "-f lavfi -i testsrc2=size=" + size.substr(0, comma) +
                       ":rate=24,noise=alls=20:allf=t" + filters + " -t " + std::to_string(seconds) +
                       " -c:v libx265 " + e.extra;
    if (std::string(e.extra).find("pix_fmt") == std::string::npos) args += " -pix_fmt yuv420p";
    args +=
        std::string(" -tag:v hvc1 -x265-params log-level=none:keyint=12:pools=1:frame-threads=1") + e.params;
    return fx::ffmpegClip(std::string("walk-hevc-") + e.name + ".mp4", args);
}

struct Walked {
    size_t samples = 0;
    size_t whole = 0;
    std::string firstProblem;
};

std::unique_ptr<SliceSyntaxWalker> walkerFor(const mp4::VideoIndex& index) {
    auto walker = makeHevcSliceSyntaxWalker();
    for (const auto& unit :
         mp4::parameterSetsOfRecord(true, index.decoderConfig.data(), index.decoderConfig.size()))
        walker->addUnit(unit.data(), unit.size());
    return walker;
}

Walked walkAll(const std::vector<uint8_t>& clip) {
    const mp4::VideoIndex index = fd::videoIndexOf(clip);
    const int lengthSize =
        mp4::recordNalLengthSize(true, index.decoderConfig.data(), index.decoderConfig.size());
    auto walker = walkerFor(index);
    Walked out;
    for (size_t i = 0; i < index.samples.size(); ++i) {
        const auto& s = index.samples[i];
        const SliceSyntax r = walker->walkSample(clip.data() + s.offset, s.size, lengthSize);
        ++out.samples;
        if (r.result == SliceSyntax::Result::whole)
            ++out.whole;
        else if (out.firstProblem.empty())
            out.firstProblem = "frame " + std::to_string(i + 1) +
                               (r.result == SliceSyntax::Result::damaged ? " damaged: " : " unsupported: ") +
                               r.problem;
    }
    return out;
}

TEST(HevcSliceSyntax, EveryIntactEncodingIsWholeInEverySample) {
    for (const Encoding& e : kIntact) {
        const Walked w = walkAll(fx::readFile(encode(e)));
        EXPECT_GT(w.samples, 0u) << e.name;
        EXPECT_EQ(w.whole, w.samples) << e.name << ": " << w.firstProblem;
    }
}

// Coding tools the walk does not follow leave the frame to the decoder, named.
TEST(HevcSliceSyntax, ChromaFormatsItDoesNotFollowAreUnsupported) {
    const Encoding e{"yuv444", "320x240", "", "-preset ultrafast -pix_fmt yuv444p"};
    const std::vector<uint8_t> clip = fx::readFile(encode(e));
    const mp4::VideoIndex index = fd::videoIndexOf(clip);
    auto walker = walkerFor(index);
    const auto& s = index.samples[1];
    const SliceSyntax r = walker->walkSample(clip.data() + s.offset, s.size, 4);
    EXPECT_EQ(r.result, SliceSyntax::Result::unsupported);
    EXPECT_EQ(r.problem, "4:2:2 or 4:4:4 chroma");
}

TEST(HevcSliceSyntax, TheCommittedHevcFixturesAreWhole) {
    for (const auto& path : {fx::hevcClip(), fx::siblingHevcClip()}) {
        const Walked w = walkAll(fx::readFile(path));
        EXPECT_EQ(w.whole, w.samples) << path << ": " << w.firstProblem;
    }
}

// Damage inside one slice's data, the unit's framing and slice header left as they were.
enum class Kind { random, zeros, ones, otherClip, truncated };

TEST(HevcSliceSyntax, BytesThatAreNotTheSlicesOwnAreFound) {
    const std::vector<uint8_t> clip = fx::readFile(encode(kIntact[0], 1));
    const std::vector<uint8_t> other = fx::readFile(encode(kIntact[1], 1));
    const mp4::VideoIndex index = fd::videoIndexOf(clip);
    const int lengthSize =
        mp4::recordNalLengthSize(true, index.decoderConfig.data(), index.decoderConfig.size());
    size_t cases = 0, found = 0;
    std::string missed;
    for (Kind kind : {Kind::random, Kind::zeros, Kind::ones, Kind::otherClip, Kind::truncated}) {
        for (size_t frame = 0; frame < index.samples.size(); frame += 3) {
            std::vector<uint8_t> bytes = clip;
            const auto& s = index.samples[frame];
            bool placed = false;
            fd::forEachSlicePayload(bytes, s, true, [&](size_t begin, size_t end) {
                if (placed || end - begin < 96) return;
                // A run of 64 bytes in the slice data, past its header.
                const size_t at = begin + (end - begin) / 3;
                const size_t n = std::min<size_t>(64, end - at - 1);
                std::mt19937 rng(unsigned(frame * 7 + size_t(kind)));
                for (size_t k = 0; k < n; ++k) {
                    uint8_t& b = bytes[at + k];
                    switch (kind) {
                        case Kind::random:
                            b = uint8_t(rng());
                            break;
                        case Kind::zeros:
                            b = 0x00;
                            break;
                        case Kind::ones:
                            b = 0xFF;
                            break;
                        case Kind::otherClip:
                            b = other[std::min(other.size() - 1, at + k)];
                            break;
                        case Kind::truncated:
                            break;
                    }
                }
                if (kind == Kind::truncated) {
                    // The unit's last bytes taken away, the length kept: the sample is shorter by them
                    // and its last unit is cut, as if its slice had ended early.
                    const size_t cut = std::min<size_t>(32, end - at);
                    bytes.erase(bytes.begin() + long(end - cut), bytes.begin() + long(end));
                    const size_t lengthAt = begin - 8 - 4;
                    const size_t unit = end - cut - (begin - 8);
                    for (int k = 0; k < 4; ++k) bytes[lengthAt + size_t(k)] = uint8_t(unit >> (24 - 8 * k));
                }
                placed = true;
            });
            if (!placed) continue;
            const size_t size = kind == Kind::truncated ? s.size - std::min<size_t>(32, s.size) : s.size;
            // The walk of every sample up to this one, so the parameter sets are those of the stream.
            auto walker = walkerFor(index);
            const SliceSyntax r = walker->walkSample(bytes.data() + s.offset, size, lengthSize);
            if (std::equal(bytes.begin() + long(s.offset), bytes.begin() + long(s.offset + size),
                           clip.begin() + long(s.offset)))
                continue;
            ++cases;
            if (r.result == SliceSyntax::Result::damaged)
                ++found;
            else if (missed.empty())
                missed = "frame " + std::to_string(frame + 1) + " kind " + std::to_string(int(kind));
            EXPECT_NE(r.result, SliceSyntax::Result::whole) << "frame " << frame + 1 << " kind " << int(kind);
        }
    }
    EXPECT_GT(cases, 20u);
    EXPECT_EQ(found, cases) << missed;
}

TEST(HevcSliceSyntax, HostileUnitsEndTheWalkWithoutHangingOrCrashing) {
    const std::vector<uint8_t> clip = fx::readFile(encode(kIntact[0], 1));
    const mp4::VideoIndex index = fd::videoIndexOf(clip);
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        auto walker = walkerFor(index);
        std::vector<uint8_t> unit(size_t(2 + rng() % 4000));
        for (auto& b : unit) b = uint8_t(rng());
        // Slice headers of every kind, and parameter sets that claim anything.
        unit[0] = uint8_t((rng() % 64) << 1);
        unit[1] = 1;
        if (round % 3 == 0) walker->addUnit(unit.data(), unit.size());
        std::vector<uint8_t> sample = {uint8_t(unit.size() >> 24), uint8_t(unit.size() >> 16),
                                       uint8_t(unit.size() >> 8), uint8_t(unit.size())};
        sample.insert(sample.end(), unit.begin(), unit.end());
        const SliceSyntax r = walker->walkSample(sample.data(), sample.size(), 4);
        EXPECT_NE(r.result, SliceSyntax::Result::whole) << round;
    }
    // A length past the sample, and one of zero.
    auto walker = walkerFor(index);
    const uint8_t huge[] = {0xFF, 0xFF, 0xFF, 0xF0, 0x02, 0x01, 0xAA};
    EXPECT_EQ(walker->walkSample(huge, sizeof huge, 4).result, SliceSyntax::Result::damaged);
    const uint8_t empty[] = {0, 0, 0, 0};
    EXPECT_EQ(walker->walkSample(empty, sizeof empty, 4).result, SliceSyntax::Result::damaged);
    // A picture past the cap (the clip's index refuses it, so its raw units): its slices are not
    // walked.
    const std::vector<uint8_t> raw = fx::readFile(
        fx::ffmpegClip("walk-hevc-8k.hevc",
                       "-f lavfi -i color=size=8192x4320:rate=1 -frames:v 1 -c:v libx265 -preset ultrafast "
                       "-pix_fmt yuv420p -x265-params log-level=none:pools=1:frame-threads=1"));
    auto capped = makeHevcSliceSyntaxWalker();
    std::vector<uint8_t> slices;
    for (size_t at = 0; at + 3 < raw.size();) {
        if (!(raw[at] == 0 && raw[at + 1] == 0 && raw[at + 2] == 1)) {
            ++at;
            continue;
        }
        size_t end = at + 3;
        while (end + 3 <= raw.size() && !(raw[end] == 0 && raw[end + 1] == 0 && raw[end + 2] <= 1)) ++end;
        if (end + 3 > raw.size()) end = raw.size();
        const uint8_t* unit = raw.data() + at + 3;
        const size_t n = end - at - 3;
        if (((unit[0] >> 1) & 0x3F) >= 32) {
            capped->addUnit(unit, n);
        } else {
            for (int k = 3; k >= 0; --k) slices.push_back(uint8_t(n >> (8 * k)));
            slices.insert(slices.end(), unit, unit + n);
        }
        at = end;
    }
    ASSERT_FALSE(slices.empty());
    const SliceSyntax r = capped->walkSample(slices.data(), slices.size(), 4);
    EXPECT_EQ(r.result, SliceSyntax::Result::unsupported);
    EXPECT_EQ(r.problem, "a picture past the size cap");
}

// Writes an RBSP bit by bit, then the NAL unit with its header and escapes.
class UnitWriter {
  public:
    void u(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) _bits.push_back(bool((v >> i) & 1));
    }
    void ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        u(0, len);
        for (int i = len; i >= 0; --i) _bits.push_back(bool((x >> i) & 1));
    }
    std::vector<uint8_t> unit(uint8_t b0, uint8_t b1) {
        _bits.push_back(true);
        while (_bits.size() % 8) _bits.push_back(false);
        std::vector<uint8_t> out = {b0, b1};
        int zeros = 0;
        for (size_t i = 0; i < _bits.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k) byte = uint8_t((byte << 1) | _bits[i + k]);
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

  private:
    std::vector<bool> _bits;
};

// A 320x240 4:2:0 SPS of id 0 as x265 writes one, with the chroma format and the PCM sizes given.
std::vector<uint8_t> hevcSps(uint32_t chroma, std::optional<std::pair<uint32_t, uint32_t>> pcm) {
    UnitWriter w;
    w.u(0, 4);            // sps_video_parameter_set_id
    w.u(0, 3);            // sps_max_sub_layers_minus1
    w.u(1, 1);            // sps_temporal_id_nesting_flag
    w.u(1, 8);            // general profile space, tier, profile: Main
    w.u(0x60000000, 32);  // compatibility flags
    w.u(0x9000, 16);      // progressive, frame only
    w.u(0, 32);
    w.u(93, 8);  // level 3.1
    w.ue(0);     // sps_seq_parameter_set_id
    w.ue(chroma);
    w.ue(320);
    w.ue(240);
    w.u(0, 1);  // conformance window
    w.ue(0);    // bit depths
    w.ue(0);
    w.ue(4);  // log2_max_pic_order_cnt_lsb_minus4
    w.u(1, 1);
    w.ue(1);
    w.ue(0);
    w.ue(0);
    w.ue(0);  // log2_min_luma_coding_block_size_minus3
    w.ue(1);  // CTB 16
    w.ue(0);  // log2_min_luma_transform_block_size_minus2
    w.ue(2);
    w.ue(0);  // transform depths
    w.ue(0);
    w.u(0, 1);  // scaling lists
    w.u(0, 1);  // amp
    w.u(0, 1);  // sao
    w.u(pcm ? 1 : 0, 1);
    if (pcm) {
        w.u(7, 4);
        w.u(7, 4);
        w.ue(pcm->first);   // log2_min_pcm_luma_coding_block_size_minus3
        w.ue(pcm->second);  // log2_diff_max_min_pcm_luma_coding_block_size
        w.u(0, 1);
    }
    w.ue(0);    // short-term reference picture sets
    w.u(0, 1);  // long-term references
    w.u(0, 1);  // temporal MVP
    w.u(0, 1);  // strong intra smoothing
    w.u(0, 1);  // VUI
    w.u(0, 1);  // extensions
    return w.unit(33 << 1, 1);
}

TEST(HevcSliceSyntax, ParameterSetValuesPastTheirRangeAreRefusedAsRead) {
    const std::vector<uint8_t> clip = fx::readFile(encode(kIntact[0], 1));
    const mp4::VideoIndex index = fd::videoIndexOf(clip);
    const int lengthSize =
        mp4::recordNalLengthSize(true, index.decoderConfig.data(), index.decoderConfig.size());
    const auto& first = index.samples.front();
    const struct {
        uint32_t chroma;
        std::optional<std::pair<uint32_t, uint32_t>> pcm;
        const char* problem;
    } kCases[] = {
        // Past 2^31 a signed chroma format reads as negative, which is neither 4:2:2 nor 4:4:4.
        {0x80000000u, std::nullopt, "a sequence parameter set it cannot read"},
        {0xFFFFFFFEu, std::nullopt, "a sequence parameter set it cannot read"},
        {4, std::nullopt, "a sequence parameter set it cannot read"},
        {2, std::nullopt, "4:2:2 or 4:4:4 chroma"},
        // PCM sizes whose sum would overflow a signed int.
        {1, std::pair{0x7FFFFFFEu, 0u}, "a sequence parameter set it cannot read"},
        {1, std::pair{0u, 0xFFFFFFFEu}, "a sequence parameter set it cannot read"},
        {1, std::pair{0xFFFFFFFEu, 0xFFFFFFFEu}, "a sequence parameter set it cannot read"},
    };
    for (const auto& c : kCases) {
        auto walker = walkerFor(index);
        const std::vector<uint8_t> sps = hevcSps(c.chroma, c.pcm);
        walker->addUnit(sps.data(), sps.size());
        const SliceSyntax r = walker->walkSample(clip.data() + first.offset, first.size, lengthSize);
        EXPECT_EQ(r.result, SliceSyntax::Result::unsupported) << c.chroma;
        EXPECT_EQ(r.problem, c.problem) << c.chroma;
    }
    // The same set read whole is walked: the cases above fail on their values alone.
    auto walker = walkerFor(index);
    const std::vector<uint8_t> sane = hevcSps(1, std::pair{0u, 1u});
    walker->addUnit(sane.data(), sane.size());
    EXPECT_NE(walker->walkSample(clip.data() + first.offset, first.size, lengthSize).problem,
              "a sequence parameter set it cannot read");
}

}  // namespace
}  // namespace quintrel::media
