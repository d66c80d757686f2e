// The H.264 slice syntax walk against clips made by ffmpeg: every frame of an intact clip walks
// whole, whatever coding tools the encoder used; a cluster of other data inside one slice makes
// it damaged; units made of anything end in an answer, never a hang or a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_damage.h"
#include "media/slice_syntax.h"
#include "media_fixtures.h"
#include "mp4/picture_size.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
namespace fd = testing::frame_damage;
namespace fsys = std::filesystem;

struct Counts {
    size_t whole = 0;
    size_t damaged = 0;
    size_t unsupported = 0;
    std::string firstProblem;
};

std::unique_ptr<SliceSyntaxWalker> walkerFor(const mp4::VideoIndex& index) {
    auto walker = makeAvcSliceSyntaxWalker();
    for (const auto& unit :
         mp4::parameterSetsOfRecord(false, index.decoderConfig.data(), index.decoderConfig.size()))
        walker->addUnit(unit.data(), unit.size());
    return walker;
}

SliceSyntax walkFrame(SliceSyntaxWalker& walker, const std::vector<uint8_t>& clip,
                      const mp4::VideoIndex& index, uint32_t frame) {
    const auto& s = index.samples[frame];
    const int lengthSize =
        mp4::recordNalLengthSize(false, index.decoderConfig.data(), index.decoderConfig.size());
    return walker.walkSample(clip.data() + s.offset, size_t(s.size), lengthSize);
}

Counts walkAll(const std::vector<uint8_t>& clip) {
    const mp4::VideoIndex index = fd::videoIndexOf(clip);
    auto walker = walkerFor(index);
    Counts c;
    for (uint32_t frame = 0; frame < index.samples.size(); ++frame) {
        const SliceSyntax r = walkFrame(*walker, clip, index, frame);
        if (r.result == SliceSyntax::Result::whole) {
            ++c.whole;
            continue;
        }
        ++(r.result == SliceSyntax::Result::damaged ? c.damaged : c.unsupported);
        if (c.firstProblem.empty()) c.firstProblem = "frame " + std::to_string(frame) + ": " + r.problem;
    }
    return c;
}

// A noisy moving scene, so that every kind of macroblock and block occurs.
std::string scene(const std::string& size, int seconds = 1, int rate = 24) {
    return "-f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(rate) +
           ",noise=alls=18:allf=t -t " + std::to_string(seconds) + " ";
}

const std::string kX264 = "-c:v libx264 -threads 1 -pix_fmt yuv420p ";

struct IntactCase {
    const char* name;
    std::string arguments;
};

std::vector<IntactCase> intactCases() {
    const std::string vga = scene("640x480");
    return {
        {"veryfast", vga + kX264 + "-preset veryfast"},
        {"medium", vga + kX264 + "-preset medium"},
        {"slow", vga + kX264 + "-preset slow"},
        {"veryslow", vga + kX264 + "-preset veryslow"},
        {"no-b-frames", vga + kX264 + "-preset medium -bf 0"},
        {"b-pyramid", vga + kX264 + "-preset medium -bf 3 -x264-params b-pyramid=normal"},
        {"weightp-2", vga + kX264 + "-preset medium -x264-params weightp=2:weightb=1"},
        {"four-slices", vga + kX264 + "-preset medium -x264-params slices=4"},
        {"no-8x8dct", vga + kX264 + "-preset medium -x264-params 8x8dct=0"},
        {"zerolatency", vga + kX264 + "-preset medium -tune zerolatency"},
        {"main-profile", vga + kX264 + "-preset medium -profile:v main"},
        {"high-profile", vga + kX264 + "-preset slow -profile:v high"},
        {"constrained-intra", vga + kX264 + "-preset medium -x264-params constrained-intra=1"},
        {"odd-size", scene("1000x562") + kX264 + "-preset medium"},
        {"crf-10", vga + kX264 + "-preset medium -crf 10"},
        {"eight-references", vga + kX264 + "-preset medium -refs 8 -bf 3"},
        {"temporal-direct", vga + kX264 + "-preset medium -x264-params direct=temporal:b-adapt=2"},
        {"all-intra", vga + kX264 + "-preset medium -g 1"},
        {"lossless", scene("320x240") + kX264 + "-preset medium -qp 0"},
        {"monochrome", vga + "-c:v libx264 -threads 1 -pix_fmt gray -preset medium"},
        {"ten-bit", vga + "-c:v libx264 -threads 1 -pix_fmt yuv420p10le -preset medium"},
        {"placebo", scene("320x240") + kX264 + "-preset placebo"},
        {"sixteen-b-frames", vga + kX264 + "-preset medium -bf 16 -x264-params b-adapt=2:open-gop=1"},
        {"cbr-hrd",
         vga + kX264 + "-preset medium -b:v 1M -minrate 1M -maxrate 1M -bufsize 1M -x264-params nal-hrd=cbr"},
        {"intra-refresh", vga + kX264 + "-preset medium -bf 0 -x264-params intra-refresh=1:keyint=24"},
        {"film", vga + kX264 + "-preset slow -tune film -x264-params slices=3"},
        {"car-front", scene("1280x960", 1, 12) + kX264 + "-preset veryfast -b:v 4M"},
        {"car-wide", scene("2896x1876", 1, 4) + kX264 + "-preset superfast -crf 26"},
    };
}

std::string fileName(const std::string& name) { return "avc-walk-" + name + ".mp4"; }

TEST(AvcSliceSyntax, EveryFrameOfAnIntactClipWalksWhole) {
    size_t frames = 0;
    for (const auto& c : intactCases()) {
        const fsys::path clip = fx::ffmpegClip(fileName(c.name), c.arguments);
        const Counts n = walkAll(fx::readFile(clip));
        std::printf("%-18s %zu whole, %zu damaged, %zu unsupported %s\n", c.name, n.whole, n.damaged,
                    n.unsupported, n.firstProblem.c_str());
        EXPECT_EQ(n.damaged + n.unsupported, 0u) << c.name << ": " << n.firstProblem;
        EXPECT_GT(n.whole, 0u) << c.name;
        frames += n.whole;
    }
    EXPECT_GT(frames, 300u);
}

TEST(AvcSliceSyntax, EveryFrameOfTheFixtureClipsWalksWhole) {
    std::vector<fsys::path> clips = {fx::h264Clip(),       fx::wideClip(),  fx::tallClip(),
                                     fx::faststartClip(),  fx::intraClip(), fx::inbandHeadersClip(),
                                     fx::siblingH264Clip()};
    for (int camera = 0; camera < 6; ++camera) clips.push_back(fx::cameraClip(camera, camera));
    for (const auto& clip : clips) {
        const Counts n = walkAll(fx::readFile(clip));
        EXPECT_EQ(n.damaged + n.unsupported, 0u) << clip.filename() << ": " << n.firstProblem;
        EXPECT_GT(n.whole, 0u) << clip.filename();
    }
}

TEST(AvcSliceSyntax, EveryProfileWithChromaFieldsIsReadAsTheDecoderReadsIt) {
    // profile_idc 144 (the old High 4:4:4) carries the chroma format, the bit depths and the
    // scaling matrices as High does: a High clip marked so decodes the same.
    const auto cases = intactCases();
    const auto high = std::find_if(cases.begin(), cases.end(),
                                   [](const IntactCase& c) { return std::string(c.name) == "high-profile"; });
    ASSERT_NE(high, cases.end());
    const fsys::path path = fx::ffmpegClip(fileName(high->name), high->arguments);
    const std::vector<uint8_t> clip = fx::readFile(path);
    for (const uint8_t profile : {uint8_t{100}, uint8_t{110}, uint8_t{122}, uint8_t{244}, uint8_t{144}}) {
        mp4::VideoIndex index = fd::videoIndexOf(clip);
        ASSERT_GT(index.decoderConfig.size(), 9u);
        ASSERT_EQ(index.decoderConfig[8] & 0x1F, 7);  // the record's first SPS
        index.decoderConfig[1] = profile;
        index.decoderConfig[9] = profile;
        auto walker = walkerFor(index);
        size_t whole = 0;
        std::string problem;
        for (uint32_t frame = 0; frame < index.samples.size(); ++frame) {
            const SliceSyntax r = walkFrame(*walker, clip, index, frame);
            if (r.result == SliceSyntax::Result::whole)
                ++whole;
            else if (problem.empty())
                problem = r.problem;
        }
        EXPECT_EQ(whole, index.samples.size()) << int(profile) << ": " << problem;
        // The picture cap reads the same fields: the size it finds is the clip's.
        const auto sets =
            mp4::parameterSetsOfRecord(false, index.decoderConfig.data(), index.decoderConfig.size());
        const auto size = mp4::spsPictureSize(false, sets.front().data(), sets.front().size());
        ASSERT_TRUE(size) << int(profile);
        EXPECT_EQ(size->width, 640u) << int(profile);
        EXPECT_EQ(size->height, 480u) << int(profile);
    }
}

TEST(AvcSliceSyntax, InterlacedCodingIsNamedUnsupported) {
    const fsys::path clip =
        fx::ffmpegClip(fileName("interlaced"),
                       scene("320x240") + kX264 + "-preset medium -flags +ildct+ilme -x264-params tff=1");
    const Counts n = walkAll(fx::readFile(clip));
    EXPECT_EQ(n.whole + n.damaged, 0u) << n.firstProblem;
    EXPECT_GT(n.unsupported, 0u);
    EXPECT_NE(n.firstProblem.find("macroblock-adaptive"), std::string::npos) << n.firstProblem;
}

TEST(AvcSliceSyntax, CavlcIsNamedUnsupported) {
    const fsys::path clip =
        fx::ffmpegClip(fileName("cavlc"), scene("320x240") + kX264 + "-preset medium -x264-params cabac=0");
    const Counts n = walkAll(fx::readFile(clip));
    EXPECT_EQ(n.whole + n.damaged, 0u);
    EXPECT_GT(n.unsupported, 0u);
    EXPECT_NE(n.firstProblem.find("CAVLC"), std::string::npos) << n.firstProblem;
}

// The clip the damage table breaks, as the car records it, and another recording of the same set-up
// whose bytes stand for a cluster of other data.
fsys::path damageClip(int seed) {
    return fx::ffmpegClip(
        "avc-walk-damage-" + std::to_string(seed) + ".mp4",
        "-f lavfi -i testsrc2=size=1280x960:rate=12,noise=alls=" + std::to_string(30 + seed) +
            ":allf=t -t 2 " + kX264 + "-preset veryfast -b:v 8M -g 12 -bf 2");
}

enum class Fill { random, ones, zeros, otherRecording };

const char* fillName(Fill f) {
    switch (f) {
        case Fill::random:
            return "random";
        case Fill::ones:
            return "0xFF";
        case Fill::zeros:
            return "zeros";
        case Fill::otherRecording:
            return "other recording";
    }
    return "";
}

TEST(AvcSliceSyntax, AClusterOfOtherDataInsideASliceIsDamaged) {
    const std::vector<uint8_t> clip = fx::readFile(damageClip(0));
    const std::vector<uint8_t> other = fx::readFile(damageClip(1));
    const mp4::VideoIndex index = fd::videoIndexOf(clip);
    size_t cases = 0;
    size_t missed = 0;
    for (size_t cluster : {size_t{4096}, size_t{32768}}) {
        for (Fill fill : {Fill::random, Fill::ones, Fill::zeros, Fill::otherRecording}) {
            size_t cell = 0;
            size_t cellMissed = 0;
            for (uint32_t frame = 0; frame < index.samples.size(); ++frame) {
                // Every cluster-aligned place wholly inside a slice of the frame, up to four a frame.
                std::vector<size_t> places;
                fd::forEachSlicePayload(clip, index.samples[frame], false, [&](size_t begin, size_t end) {
                    for (size_t at = (begin + cluster - 1) / cluster * cluster;
                         at + cluster <= end && places.size() < 4; at += cluster)
                        places.push_back(at);
                });
                for (size_t at : places) {
                    std::vector<uint8_t> broken = clip;
                    switch (fill) {
                        case Fill::random:
                            fd::randomize(broken, at, at + cluster, unsigned(at));
                            break;
                        case Fill::ones:
                            std::fill(broken.begin() + long(at), broken.begin() + long(at + cluster), 0xFF);
                            break;
                        case Fill::zeros:
                            std::fill(broken.begin() + long(at), broken.begin() + long(at + cluster), 0);
                            break;
                        case Fill::otherRecording: {
                            const size_t from = std::min(at, other.size() - cluster);
                            std::copy(other.begin() + long(from), other.begin() + long(from + cluster),
                                      broken.begin() + long(at));
                            break;
                        }
                    }
                    auto walker = walkerFor(index);
                    const SliceSyntax r = walkFrame(*walker, broken, index, frame);
                    ++cell;
                    if (r.result != SliceSyntax::Result::damaged) ++cellMissed;
                }
            }
            std::printf("%5zu KiB of %-15s inside a slice: %zu of %zu missed\n", cluster / 1024,
                        fillName(fill), cellMissed, cell);
            EXPECT_GT(cell, 10u);
            cases += cell;
            missed += cellMissed;
        }
    }
    EXPECT_EQ(missed, 0u) << "of " << cases;
}

// The parameter sets of a small intact clip, for units that come after them.
struct HeldSets {
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> clip;
    mp4::VideoIndex index;
};

HeldSets heldSets() {
    HeldSets h;
    h.clip = fx::readFile(fx::h264Clip());
    h.index = fd::videoIndexOf(h.clip);
    h.units = mp4::parameterSetsOfRecord(false, h.index.decoderConfig.data(), h.index.decoderConfig.size());
    return h;
}

std::vector<uint8_t> sampleOf(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> s;
    for (const auto& u : units) {
        const size_t n = u.size();
        s.insert(s.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        s.insert(s.end(), u.begin(), u.end());
    }
    return s;
}

TEST(AvcSliceSyntax, RandomUnitsEndInDamagedOrUnsupported) {
    const HeldSets held = heldSets();
    std::mt19937 rng(7);
    size_t damaged = 0;
    for (int i = 0; i < 3000; ++i) {
        auto walker = makeAvcSliceSyntaxWalker();
        ASSERT_NE(walker, nullptr);
        for (const auto& u : held.units) walker->addUnit(u.data(), u.size());
        std::vector<uint8_t> unit(1 + rng() % 3000);
        for (auto& b : unit) b = uint8_t(rng());
        // Slices mostly, some parameter sets, other units now and then.
        static const uint8_t kHeaders[] = {0x65, 0x41, 0x01, 0x67, 0x68, 0x06, 0x25, 0x21};
        unit[0] = kHeaders[rng() % sizeof kHeaders];
        if (i % 5 == 0) {
            // A slice of the held sets, the body random after its first bytes.
            const auto& s = held.index.samples[rng() % held.index.samples.size()];
            const size_t keep = std::min({size_t{8}, size_t(s.size) - 4, unit.size()});
            std::copy(held.clip.begin() + long(s.offset + 4), held.clip.begin() + long(s.offset + 4 + keep),
                      unit.begin());
        }
        const std::vector<uint8_t> sample = sampleOf({unit, unit});
        const SliceSyntax r = walker->walkSample(sample.data(), sample.size(), 4);
        EXPECT_NE(r.result, SliceSyntax::Result::whole) << i;
        if (r.result == SliceSyntax::Result::damaged) ++damaged;
        EXPECT_FALSE(r.problem.empty()) << i;
    }
    EXPECT_GT(damaged, 1000u);
}

TEST(AvcSliceSyntax, FramingAndParameterSetsThatCannotHold) {
    const HeldSets held = heldSets();
    const auto& first = held.index.samples[0];
    const std::vector<uint8_t> frame(held.clip.begin() + long(first.offset),
                                     held.clip.begin() + long(first.offset + first.size));
    struct Case {
        const char* name;
        std::vector<uint8_t> sample;
        std::vector<std::vector<uint8_t>> sets;
        SliceSyntax::Result expected;
    };
    std::vector<uint8_t> hugeLength = frame;
    hugeLength[0] = 0x7F;
    std::vector<uint8_t> cut(frame.begin(), frame.begin() + long(frame.size() / 2));
    // An SPS of 65536x65536 macroblocks and one whose sizes overflow 32 bits.
    const std::vector<uint8_t> hugeSps = {0x67, 0x42, 0x00, 0x1e, 0xf4, 0x00, 0x00, 0x80,
                                          0x00, 0x00, 0x03, 0x00, 0x40, 0x00, 0x32};
    const std::vector<uint8_t> wrappingSps = {0x67, 0x42, 0x00, 0x1e, 0xf4, 0x00, 0x00, 0x03,
                                              0x00, 0x01, 0xff, 0xff, 0xff, 0xfe, 0x00, 0x00,
                                              0x03, 0x00, 0x03, 0xff, 0xff, 0xff, 0xff, 0x20};
    std::vector<Case> cases = {
        {"a length past the sample", hugeLength, held.units, SliceSyntax::Result::damaged},
        {"a frame cut in half", cut, held.units, SliceSyntax::Result::damaged},
        {"no parameter sets", frame, {}, SliceSyntax::Result::unsupported},
        {"only the SPS", frame, {held.units[0]}, SliceSyntax::Result::unsupported},
        {"a picture past the cap", frame, {hugeSps, held.units[1]}, SliceSyntax::Result::unsupported},
        {"sizes that wrap", frame, {wrappingSps, held.units[1]}, SliceSyntax::Result::unsupported},
        {"no slice", sampleOf({{0x06, 0x05, 0x01, 0x00, 0x80}}), held.units,
         SliceSyntax::Result::unsupported},
    };
    for (const auto& c : cases) {
        auto walker = makeAvcSliceSyntaxWalker();
        ASSERT_NE(walker, nullptr);
        for (const auto& u : c.sets) walker->addUnit(u.data(), u.size());
        const SliceSyntax r = walker->walkSample(c.sample.data(), c.sample.size(), 4);
        EXPECT_EQ(int(r.result), int(c.expected)) << c.name << ": " << r.problem;
        EXPECT_FALSE(r.problem.empty()) << c.name;
    }
    // And the frame itself, whole with its sets, as a check of the cases above.
    auto walker = makeAvcSliceSyntaxWalker();
    for (const auto& u : held.units) walker->addUnit(u.data(), u.size());
    EXPECT_EQ(int(walker->walkSample(frame.data(), frame.size(), 4).result), int(SliceSyntax::Result::whole));
}

}  // namespace
}  // namespace quintrel::media
