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

}  // namespace
}  // namespace quintrel::media
