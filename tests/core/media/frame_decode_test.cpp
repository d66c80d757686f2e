// Clips made by ffmpeg whose frames were overwritten where the NAL framing cannot see it: random
// bytes inside a slice, every length and header left right. Only decoding every frame tells them
// from whole ones.
#include <gtest/gtest.h>

#include <map>

#include "frame_damage.h"
#include "media_fixtures.h"
#include "mp4/byte_source.h"
#include "mp4/clip_validator.h"
#include "proof/frame_proof.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
namespace fsys = std::filesystem;

namespace fd = testing::frame_damage;

// Noise keeps the frames large: a cluster fits inside one slice of a frame that is not the first.
fsys::path noisyClip(bool hevc) {
    const std::string source = "-f lavfi -i testsrc2=size=320x240:rate=20,noise=alls=30:allf=t -t 2 ";
    return hevc ? fx::ffmpegClip("noisy-hevc.mp4",
                                 source +
                                     "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 "
                                     "-x265-params log-level=none:keyint=20")
                : fx::ffmpegClip("noisy-h264.mp4",
                                 source + "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 20 -bf 2");
}

struct DamageCase {
    const char* name;
    bool hevc;
    // Answers the first sample it damaged, or none.
    std::function<std::optional<uint32_t>(std::vector<uint8_t>&, const mp4::VideoIndex&)> damage;
};

std::optional<uint32_t> untouched(std::vector<uint8_t>&, const mp4::VideoIndex&) { return std::nullopt; }

// One cluster of random bytes inside a slice, where ffmpeg reports errors.
std::optional<uint32_t> oneCluster(std::vector<uint8_t>& b, bool hevc) {
    static std::map<bool, fd::Cluster> found;  // the search runs ffmpeg: once per clip
    if (!found.count(hevc))
        found[hevc] = fd::findCluster(b, hevc, fx::dir() / (hevc ? "cluster-hevc.mp4" : "cluster-h264.mp4"));
    const fd::Cluster& c = found[hevc];
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin() + long(c.offset));
    return c.frame;
}

// Every slice of every frame random past its first bytes: the damage is everywhere.
std::optional<uint32_t> everySlice(std::vector<uint8_t>& b, const mp4::VideoIndex& index, bool hevc) {
    unsigned seed = 1;
    for (const auto& s : index.samples)
        fd::forEachSlicePayload(b, s, hevc,
                                [&](size_t from, size_t to) { fd::randomize(b, from, to, seed++); });
    return static_cast<uint32_t>(index.samples.size());
}

TEST(FrameDecode, OnlyFramesThatDecodeWithoutErrorCountAsIntact) {
    std::vector<DamageCase> cases;
    for (bool hevc : {false, true}) {
        cases.push_back({hevc ? "hevc unchanged" : "h264 unchanged", hevc, untouched});
        cases.push_back({hevc ? "hevc one cluster in a frame" : "h264 one cluster in a frame", hevc,
                         [hevc](auto& b, const auto&) { return oneCluster(b, hevc); }});
        cases.push_back({hevc ? "hevc every slice random" : "h264 every slice random", hevc,
                         [hevc](auto& b, const auto& i) { return everySlice(b, i, hevc); }});
    }
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = fx::readFile(noisyClip(c.hevc));
        const mp4::VideoIndex index = fd::videoIndexOf(bytes);
        const std::optional<uint32_t> damaged = c.damage(bytes, index);
        mp4::MemoryByteSource clip(bytes);

        // The framing check cannot see the damage.
        mp4::ValidateOptions full;
        full.check = mp4::SampleCheck::full;
        ASSERT_EQ(mp4::ClipValidator::validate(clip, full).verdict, mp4::ClipVerdict::intact);

        const FrameDecode decoded = decodeFrames(clip);
        EXPECT_EQ(decoded.samples, index.samples.size());
        const mp4::ClipValidation v = validateDecoded(clip, full);
        if (!damaged) {
            EXPECT_TRUE(decoded.everyFrameDecoded()) << decoded.problem;
            EXPECT_EQ(v.verdict, mp4::ClipVerdict::intact);
            EXPECT_EQ(v.framesDecoded, index.samples.size());
            continue;
        }
        EXPECT_FALSE(decoded.everyFrameDecoded());
        EXPECT_FALSE(decoded.problem.empty());
        ASSERT_TRUE(decoded.firstDamaged);
        EXPECT_LT(decoded.framesDecoded, index.samples.size());
        EXPECT_NE(v.verdict, mp4::ClipVerdict::intact);
        if (*damaged < index.samples.size()) {
            // What plays before the damage is kept.
            EXPECT_EQ(v.verdict, mp4::ClipVerdict::partial);
            EXPECT_EQ(*decoded.firstDamaged, *damaged) << decoded.problem;
            EXPECT_EQ(v.playableSamples, *damaged);
        }
    }
}

TEST(FrameDecode, ADecoderSharedAfterADamagedClipJudgesTheNextOneAfresh) {
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "hevc" : "h264");
        const std::vector<uint8_t> whole = fx::readFile(noisyClip(hevc));
        std::vector<uint8_t> damaged = whole;
        oneCluster(damaged, hevc);
        mp4::MemoryByteSource bad(damaged), good(whole);
        // Same set-up, decoded in turn: the decoder of one is handed to the next.
        for (int round = 0; round < 2; ++round) {
            EXPECT_FALSE(decodeFrames(bad).everyFrameDecoded());
            const FrameDecode next = decodeFrames(good);
            EXPECT_TRUE(next.everyFrameDecoded()) << next.problem;
        }
    }
}

// The decoder allocates what the SPS says, not what the sample entry declares: a healthy clip
// whose entry claims a huge size decodes (the SPS past the cap is refused in PictureSize.*).
TEST(FrameDecode, ADeclaredPictureSizeAloneRefusesNothing) {
    std::vector<uint8_t> bytes = fx::readFile(noisyClip(false));
    mp4::VideoIndex index = fd::videoIndexOf(bytes);
    index.width = 16000;
    index.height = 16000;
    mp4::MemoryByteSource clip(bytes);
    const FrameDecode d = decodeFrames(clip, index);
    EXPECT_TRUE(d.everyFrameDecoded()) << d.problem;
}

}  // namespace
}  // namespace quintrel::media

namespace quintrel::media {
namespace {

// The time limit is a safety net against a hang: where it fires, the clip is not checked.
TEST(FrameDecode, ACheckOutOfTimeProvesNothingEitherWay) {
    const auto bytes = fx::wholeFile(noisyClip(false));
    FrameDecodeOptions out;
    out.timeLimit = std::chrono::milliseconds(0);
    const FrameDecode d = decodeFrames(*bytes, out);
    EXPECT_TRUE(d.stopped);
    EXPECT_FALSE(d.everyFrameDecoded());
    mp4::ValidateOptions full;
    full.check = mp4::SampleCheck::full;
    const mp4::ClipValidation v = validateDecoded(*bytes, full, out);
    // Neither intact nor damaged: not called intact, and it says why.
    EXPECT_NE(v.verdict, mp4::ClipVerdict::intact);
    EXPECT_NE(v.verdict, mp4::ClipVerdict::contentFailure);
    EXPECT_FALSE(v.framesDecoded);
    ASSERT_TRUE(v.unproven);
    EXPECT_EQ(*v.unproven, "not checked: the check ran out of time");
}

// One budget for every proof of a phase: once it is spent, the clips left are not proven, each
// counted, and a cancel asked of the job stops a decode between frames.
TEST(FrameDecode, ASpentSharedBudgetOrAStopRequestLeavesTheClipUnproven) {
    const auto bytes = fx::wholeFile(noisyClip(false));
    mp4::ValidateOptions full;
    full.check = mp4::SampleCheck::full;
    struct BudgetCase {
        const char* name;
        uint64_t pixels;
        bool stop;
        const char* says;
    };
    const BudgetCase cases[] = {
        {"pixels spent", 320 * 240 * 3, false, "decoded pictures ran out"},
        {"stop asked", UINT64_MAX, true, "cancelled"},
    };
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecodeOptions o;
        o.shared = std::make_shared<ProofBudget>(c.pixels);
        int asked = 0;
        if (c.stop) o.stopRequested = [&asked] { return ++asked > 2; };
        const mp4::ClipValidation v = validateDecoded(*bytes, full, o);
        EXPECT_NE(v.verdict, mp4::ClipVerdict::intact);
        ASSERT_TRUE(v.unproven);
        EXPECT_NE(v.unproven->find(c.says), std::string::npos) << *v.unproven;
        EXPECT_EQ(o.shared->unproven(), 1u);
    }
    // With room left, the same clip is proven.
    FrameDecodeOptions room;
    room.shared = std::make_shared<ProofBudget>(UINT64_MAX);
    EXPECT_EQ(validateDecoded(*bytes, full, room).verdict, mp4::ClipVerdict::intact);
    EXPECT_EQ(room.shared->unproven(), 0u);
}

// Proofs in slots: one fits while its pixels and those of every slot before it are within the
// limit, whichever ran first, so the clips a budget leaves are the same on any machine.
TEST(FrameDecode, ASlottedBudgetLeavesTheSameClipsWhateverRanFirst) {
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "last slot charged first" : "first slot charged first");
        ProofBudget budget(100, 3);
        const uint64_t costs[] = {40, 50, 30};
        for (size_t k = 0; k < 3; ++k) {
            const size_t slot = reversed ? 2 - k : k;
            budget.charge(costs[slot], slot);
        }
        EXPECT_TRUE(budget.fits(0));
        EXPECT_TRUE(budget.fits(1));
        EXPECT_FALSE(budget.fits(2));
        EXPECT_EQ(budget.pixelsCharged(), 120u);
    }
}

}  // namespace
}  // namespace quintrel::media

namespace quintrel::media {
namespace {

// A clip whose sound track's tables are broken and whose video is whole: FFmpeg's mov demuxer
// refuses the whole file for them, while the core reads the video track alone. Its proof runs on
// no demuxer: the clip is proven by its frames.
TEST(FrameDecode, AClipTheDemuxerRefusesForItsSoundTrackIsProvenByItsFrames) {
    const fsys::path base = fx::ffmpegClip(
        "with-sound.mp4",
        "-f lavfi -i testsrc2=size=320x240:rate=20 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 20 -threads 1 -c:a aac -shortest");
    struct BrokenTable {
        const char* name;
        const char* box;
        uint32_t count;  // put in the full box's entry count
    };
    const BrokenTable cases[] = {
        {"no sample description", "stsd", 0},
        {"more sample-to-chunk entries than its box holds", "stsc", 0x0FFFFFFF},
        {"more chunk offsets than its box holds", "stco", 0x0FFFFFFF},
    };
    for (const BrokenTable& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = fx::readFile(base);
        fd::setSoundTrackCount(bytes, c.box, c.count);
        mp4::MemoryByteSource clip(bytes);
        const PlaybackCheck demuxed = checkPlayback(clip);
        EXPECT_FALSE(demuxed.plays) << "the demuxer took it";
        mp4::ValidateOptions full;
        full.check = mp4::SampleCheck::full;
        const mp4::ClipValidation v = validateDecoded(clip, full);
        EXPECT_EQ(v.verdict, mp4::ClipVerdict::intact) << ::testing::PrintToString(v.notes);
        EXPECT_EQ(v.framesDecoded.value_or(0), 40u);
        EXPECT_FALSE(v.unproven);
    }
}

}  // namespace
}  // namespace quintrel::media

namespace quintrel::media {
namespace {

// The shared budget counts the pictures the decoder makes, sized by the SPS: a sample entry that
// declares a tiny picture does not stretch it.
TEST(FrameDecode, TheSharedBudgetCountsThePicturesTheSpsCodes) {
    std::vector<uint8_t> bytes = fx::readFile(noisyClip(false));
    const std::string stsd = "stsd", avc1 = "avc1";
    const auto entry = std::search(std::search(bytes.begin(), bytes.end(), stsd.begin(), stsd.end()),
                                   bytes.end(), avc1.begin(), avc1.end());
    ASSERT_NE(entry, bytes.end());
    // The visual sample entry's width and height, 28 bytes past its type: 16x16.
    const size_t at = size_t(entry - bytes.begin()) + 28;
    for (size_t i : {at, at + 2}) {
        bytes[i] = 0;
        bytes[i + 1] = 16;
    }
    ASSERT_EQ(fd::videoIndexOf(bytes).width, 16u);
    mp4::MemoryByteSource clip(bytes);
    mp4::ValidateOptions full;
    full.check = mp4::SampleCheck::full;
    FrameDecodeOptions o;
    o.shared = std::make_shared<ProofBudget>(320 * 240 * 3);
    const mp4::ClipValidation v = validateDecoded(clip, full, o);
    EXPECT_NE(v.verdict, mp4::ClipVerdict::intact);
    ASSERT_TRUE(v.unproven);
    EXPECT_NE(v.unproven->find("decoded pictures ran out"), std::string::npos) << *v.unproven;
    EXPECT_EQ(o.shared->unproven(), 1u);
}

// With the volume's clusters known, a frame that could hide a cluster is proven by the walk of its
// slices and not decoded; the first frame still is. Other data inside such a frame's slice is found
// by the walk and named.
TEST(FrameDecode, FramesThatCouldHideAClusterAreWalkedWhereTheCodecHasAWalk) {
    for (bool hevc : {true, false}) {
        SCOPED_TRACE(hevc ? "hevc" : "h264");
        const std::vector<uint8_t> whole = fx::readFile(noisyClip(hevc));
        const mp4::VideoIndex index = fd::videoIndexOf(whole);
        FrameDecodeOptions options;
        options.layout = ClusterLayout{uint32_t(fd::kCluster), 0, {}};
        mp4::MemoryByteSource source(whole);
        const FrameDecode intact = decodeFrames(source, index, options);
        EXPECT_TRUE(intact.proven()) << intact.problem;
        ASSERT_GT(intact.framesAtRisk, 2u);
        EXPECT_EQ(intact.framesWalked, intact.framesAtRisk - 1);
        EXPECT_EQ(intact.framesDecoded, 1u);

        // Random bytes over the first whole cluster inside a slice of a later frame.
        std::vector<uint8_t> bytes = whole;
        std::optional<uint32_t> hit;
        for (uint32_t f = 1; f < index.samples.size() && !hit; ++f)
            fd::forEachSlicePayload(bytes, index.samples[f], hevc, [&](size_t begin, size_t end) {
                const size_t at = (begin + fd::kCluster - 1) / fd::kCluster * fd::kCluster;
                if (hit || at + fd::kCluster > end) return;
                fd::randomize(bytes, at, at + fd::kCluster, 11);
                hit = f;
            });
        ASSERT_TRUE(hit);
        mp4::MemoryByteSource damagedSource(bytes);
        const FrameDecode damaged = decodeFrames(damagedSource, index, options);
        EXPECT_FALSE(damaged.proven());
        EXPECT_EQ(damaged.firstDamaged, hit);
        EXPECT_EQ(damaged.problem.rfind("the coded data of frame " + std::to_string(*hit + 1) + " ", 0), 0u)
            << damaged.problem;
    }
}

// Inside a unit an encoder escapes every 00 00 0x and ends on its stop bit: bytes written there that
// break either are other data, wherever in the unit they lie and whatever bytes lie around them.
TEST(FrameDecode, BytesNoEncoderLeavesInAUnitDamageItsFrame) {
    const std::string zeros = "a video unit of frame 4 holds a run of zeros that an encoder always escapes";
    const std::string escape = "a video unit of frame 4 holds an escape that an encoder never writes";
    struct Written {
        const char* name;
        std::vector<uint8_t> bytes;  // written into the middle of the frame's first slice
        bool atEnd;                  // written over the unit's last bytes instead
        std::string problem;         // empty: no word on the unit's bytes
    };
    const std::vector<Written> cases = {
        {"three zeros", {0, 0, 0}, false, zeros},
        {"a start code", {0, 0, 1}, false, zeros},
        {"zeros and a two", {0, 0, 2}, false, zeros},
        {"a lone zero, then a start code", {0, 7, 0, 0, 1}, false, zeros},
        {"an escape, then a start code", {0, 0, 3, 0, 0, 1}, false, zeros},
        {"an escape before a four", {0, 0, 3, 4}, false, escape},
        {"an escape the standard allows", {0, 0, 3, 1}, false, ""},
        {"a zero last byte", {0}, true, "a video unit of frame 4 ends in zero bytes past where its bits end"},
    };
    for (bool hevc : {false, true}) {
        const std::vector<uint8_t> whole = fx::readFile(noisyClip(hevc));
        const mp4::VideoIndex index = fd::videoIndexOf(whole);
        ASSERT_GT(index.samples.size(), 3u);
        for (const Written& c : cases) {
            SCOPED_TRACE(std::string(hevc ? "hevc: " : "h264: ") + c.name);
            std::vector<uint8_t> bytes = whole;
            bool written = false;
            fd::forEachSlicePayload(bytes, index.samples[3], hevc, [&](size_t begin, size_t end) {
                if (written) return;
                const size_t at = c.atEnd ? end - c.bytes.size() : begin + (end - begin) / 2;
                std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + long(at));
                written = true;
            });
            ASSERT_TRUE(written);
            mp4::MemoryByteSource clip(bytes);
            const FrameDecode d = decodeFrames(clip, index);
            if (c.problem.empty()) {
                EXPECT_EQ(d.problem.find("a video unit of"), std::string::npos) << d.problem;
                continue;
            }
            EXPECT_EQ(d.firstDamaged, std::optional<uint32_t>(3));
            EXPECT_EQ(d.problem, c.problem);
        }
    }
}

// A frame the walk does not follow (4:4:4 chroma here) is decoded with the frames it depends on, as
// every frame at risk was before there was a walk.
TEST(FrameDecode, FramesTheWalkDoesNotFollowAreDecoded) {
    const std::vector<uint8_t> whole = fx::readFile(fx::ffmpegClip(
        "noisy-hevc-444.mp4",
        "-f lavfi -i testsrc2=size=320x240:rate=20,noise=alls=30:allf=t -t 1 -c:v libx265 -preset "
        "ultrafast -pix_fmt yuv444p -tag:v hvc1 "
        "-x265-params log-level=none:keyint=10:pools=1:frame-threads=1"));
    const mp4::VideoIndex index = fd::videoIndexOf(whole);
    FrameDecodeOptions options;
    options.layout = ClusterLayout{uint32_t(fd::kCluster), 0, {}};
    mp4::MemoryByteSource source(whole);
    const FrameDecode d = decodeFrames(source, index, options);
    EXPECT_TRUE(d.proven()) << d.problem;
    ASSERT_GT(d.framesAtRisk, 2u);
    EXPECT_EQ(d.framesWalked, 0u);
    EXPECT_GE(d.framesDecoded, d.framesAtRisk);
}

}  // namespace
}  // namespace quintrel::media
