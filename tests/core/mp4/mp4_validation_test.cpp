#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>

#include "clip_fixtures.h"
#include "mp4/box_walker.h"
#include "mp4/clip_validator.h"
#include "mp4/movie_parser.h"

using namespace quintrel::mp4;
using clip_fixtures::Codec;

namespace {

std::vector<uint8_t> clipBytes(Codec codec) {
    auto path = clip_fixtures::makeClip("mp4", codec == Codec::h264 ? "h264.mp4" : "hevc.mp4", codec);
    return clip_fixtures::readFile(path);
}

ClipValidation validateBytes(const std::vector<uint8_t>& bytes, ValidateOptions o = {}) {
    MemoryByteSource src(bytes);
    return ClipValidator::validate(src, o);
}

void scramble(std::vector<uint8_t>& bytes, size_t offset, size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = offset; i < offset + length && i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(rng());
}

struct CodecCase {
    Codec codec;
    const char* name;
};

class CodecTest : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecTest, IntactClipReportsItsVideo) {
    auto bytes = clipBytes(GetParam().codec);
    for (SampleCheck check : {SampleCheck::sampled, SampleCheck::full}) {
        ValidateOptions o;
        o.check = check;
        auto v = validateBytes(bytes, o);
        EXPECT_EQ(v.verdict, ClipVerdict::intact) << (v.notes.empty() ? "" : v.notes.front());
        EXPECT_EQ(v.codec, GetParam().name);
        EXPECT_EQ(v.width, 160);
        EXPECT_EQ(v.height, 120);
        ASSERT_TRUE(v.durationMs);
        EXPECT_NEAR(*v.durationMs, 2000, 150);
        EXPECT_EQ(v.length, bytes.size());
        EXPECT_EQ(v.sampleCount, 20u);
        EXPECT_EQ(v.samplesBad, 0u);
        EXPECT_TRUE(v.sawKeyframe);
    }
}

TEST_P(CodecTest, ClipCutBeforeItsIndexIsMediaIncomplete) {
    auto bytes = clipBytes(GetParam().codec);
    size_t moov = clip_fixtures::topLevelBox(bytes, "moov");
    ASSERT_NE(moov, std::string::npos);
    bytes.resize(moov);
    auto v = validateBytes(bytes);
    EXPECT_EQ(v.verdict, ClipVerdict::mediaIncomplete);
    EXPECT_EQ(v.codec, GetParam().name);
    EXPECT_TRUE(v.sawKeyframe);
    EXPECT_GT(v.nalUnitsWalked, 10u);
    EXPECT_EQ(v.mediaEnd, moov);

    // Cut in the middle of the media: the walk stops at the last whole NAL unit.
    bytes.resize(moov / 2);
    auto half = validateBytes(bytes);
    EXPECT_EQ(half.verdict, ClipVerdict::mediaIncomplete);
    EXPECT_LE(half.mediaEnd, moov / 2);
    EXPECT_GT(half.mediaEnd, moov / 4);
}

TEST_P(CodecTest, DamageInsideTheMediaIsPartialFromThatFrame) {
    auto bytes = clipBytes(GetParam().codec);
    size_t mdat = clip_fixtures::topLevelBox(bytes, "mdat");
    size_t moov = clip_fixtures::topLevelBox(bytes, "moov");
    size_t at = mdat + (moov - mdat) * 6 / 10;
    scramble(bytes, at, moov - at - 8, 7);
    ValidateOptions o;
    o.check = SampleCheck::full;
    auto v = validateBytes(bytes, o);
    EXPECT_EQ(v.verdict, ClipVerdict::partial);
    ASSERT_TRUE(v.playableSamples);
    EXPECT_GT(*v.playableSamples, 3u);
    EXPECT_LT(*v.playableSamples, 20u);
    EXPECT_EQ(validateBytes(bytes).verdict, ClipVerdict::partial);
}

TEST_P(CodecTest, DamagedFirstFrameIsAContentFailure) {
    auto bytes = clipBytes(GetParam().codec);
    size_t mdat = clip_fixtures::topLevelBox(bytes, "mdat");
    scramble(bytes, mdat + 8, 64, 3);
    EXPECT_EQ(validateBytes(bytes).verdict, ClipVerdict::contentFailure);
}

TEST_P(CodecTest, ZeroedMediaIsNotClaimed) {
    auto bytes = clipBytes(GetParam().codec);
    size_t mdat = clip_fixtures::topLevelBox(bytes, "mdat");
    size_t moov = clip_fixtures::topLevelBox(bytes, "moov");
    std::fill(bytes.begin() + static_cast<long>(mdat) + 8, bytes.begin() + static_cast<long>(moov), 0);
    EXPECT_EQ(validateBytes(bytes).verdict, ClipVerdict::contentFailure);
    bytes.resize(moov);
    EXPECT_EQ(validateBytes(bytes).verdict, ClipVerdict::contentFailure);
}

// The full check asks its stop before each sample: one that stops has proven nothing and says so,
// while damage it found before the stop still counts.
TEST_P(CodecTest, AStoppedFullCheckIsNotIntact) {
    const auto whole = clipBytes(GetParam().codec);
    auto damaged = whole;
    const size_t mdat = clip_fixtures::topLevelBox(damaged, "mdat");
    const size_t moov = clip_fixtures::topLevelBox(damaged, "moov");
    const size_t at = mdat + (moov - mdat) * 6 / 10;
    scramble(damaged, at, moov - at - 8, 7);
    struct Case {
        const char* name;
        bool damage;
        uint32_t answeredNo;  // asks answered "go on" before the first "stop"
        std::optional<std::string> unproven;
    };
    const Case cases[] = {
        {"stopped before the first frame", false, 0, "the framing check was cancelled after 0 of 20 frames"},
        {"stopped midway", false, 7, "the framing check was cancelled after 7 of 20 frames"},
        {"never stopped", false, 100, std::nullopt},
        {"stopped after the damage", true, 19, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t asked = 0;
        ValidateOptions o;
        o.check = SampleCheck::full;
        o.stopRequested = [&] { return asked++ >= k.answeredNo; };
        const auto v = validateBytes(k.damage ? damaged : whole, o);
        EXPECT_EQ(v.unproven, k.unproven);
        EXPECT_EQ(v.samplesChecked, std::min(k.answeredNo, 20u));
        if (k.unproven) {
            EXPECT_EQ(v.verdict, ClipVerdict::partial);
            EXPECT_FALSE(v.playableSamples);
            EXPECT_EQ(v.notes, std::vector<std::string>{*k.unproven});
        } else if (k.damage) {
            EXPECT_EQ(v.verdict, ClipVerdict::partial);
            ASSERT_TRUE(v.playableSamples);
            EXPECT_GT(*v.playableSamples, 3u);
            EXPECT_LT(*v.playableSamples, 19u);
        } else {
            EXPECT_EQ(v.verdict, ClipVerdict::intact);
            EXPECT_EQ(asked, 20u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest,
                         ::testing::Values(CodecCase{Codec::h264, "h264"}, CodecCase{Codec::hevc, "hevc"}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST(Mp4Validation, KnownLengthBoundsTheClipInsideLargerData) {
    auto clip = clipBytes(Codec::h264);
    std::vector<uint8_t> disk(clip);
    std::vector<uint8_t> tail(65536);
    scramble(tail, 0, tail.size(), 11);
    disk.insert(disk.end(), tail.begin(), tail.end());
    auto v = validateBytes(disk);
    EXPECT_EQ(v.verdict, ClipVerdict::intact);
    EXPECT_EQ(v.length, clip.size());
    EXPECT_TRUE(v.layout.strayBytes);

    ValidateOptions o;
    o.knownLength = clip.size() - 100;  // the moov no longer fits
    EXPECT_EQ(validateBytes(disk, o).verdict, ClipVerdict::mediaIncomplete);
}

TEST(Mp4Validation, FragmentedClipValidatesOnlyThroughItsExtents) {
    auto clip = clipBytes(Codec::h264);
    const uint64_t cut1 = 4096, cut2 = 12288;
    std::vector<uint8_t> junk(8192);
    scramble(junk, 0, junk.size(), 5);
    std::vector<uint8_t> disk;
    disk.insert(disk.end(), clip.begin(), clip.begin() + cut1);
    disk.insert(disk.end(), junk.begin(), junk.end());
    disk.insert(disk.end(), clip.begin() + cut1, clip.begin() + cut2);
    disk.insert(disk.end(), junk.begin(), junk.end());
    disk.insert(disk.end(), clip.begin() + cut2, clip.end());

    MemoryByteSource base(disk);
    ExtentByteSource view(base, {{0, cut1}, {cut1 + 8192, cut2 - cut1}, {cut2 + 16384, clip.size() - cut2}});
    ASSERT_EQ(view.size(), clip.size());
    std::vector<uint8_t> back(clip.size());
    ASSERT_TRUE(view.readExact(0, back.data(), back.size()));
    EXPECT_EQ(back, clip);

    ValidateOptions full;
    full.check = SampleCheck::full;
    EXPECT_EQ(ClipValidator::validate(view, full).verdict, ClipVerdict::intact);
    ValidateOptions contiguous;
    contiguous.check = SampleCheck::full;
    contiguous.knownLength = clip.size();
    EXPECT_NE(ClipValidator::validate(base, contiguous).verdict, ClipVerdict::intact);
}

TEST(Mp4Validation, ForeignDataIsNotVideo) {
    std::vector<uint8_t> random(200000);
    scramble(random, 0, random.size(), 1);
    EXPECT_EQ(validateBytes(random).verdict, ClipVerdict::notVideo);

    auto audio = clip_fixtures::readFile(clip_fixtures::makeAudioOnly("mp4"));
    auto v = validateBytes(audio);
    EXPECT_EQ(v.verdict, ClipVerdict::notVideo);
    EXPECT_TRUE(v.layout.hasFtyp);

    std::vector<uint8_t> empty;
    EXPECT_EQ(validateBytes(empty).verdict, ClipVerdict::notVideo);
}

TEST(Mp4BoxWalker, ReadsLargeSizesAndBoxesToTheEnd) {
    // ftyp, an mdat with a 64-bit size, then a box whose size field is 0.
    std::vector<uint8_t> f = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                              0, 0, 0, 1,  'm', 'd', 'a', 't', 0,   0,   0,   0,   0, 0, 0, 24};
    f.resize(f.size() + 8, 0xab);
    std::vector<uint8_t> tail = {0, 0, 0, 0, 'f', 'r', 'e', 'e', 1, 2, 3, 4};
    f.insert(f.end(), tail.begin(), tail.end());
    MemoryByteSource src(f);
    auto l = BoxWalker::walkTopLevel(src, f.size());
    ASSERT_EQ(l.boxes.size(), 3u);
    EXPECT_EQ(l.boxes[1].headerSize, 16u);
    EXPECT_EQ(l.boxes[1].size, 24u);
    EXPECT_TRUE(l.boxes[2].toEnd);
    EXPECT_EQ(l.structuralEnd, f.size());
    EXPECT_FALSE(l.truncated);

    // The same mdat claiming more than there is.
    f[31] = 200;
    auto cut = BoxWalker::walkTopLevel(src, f.size());
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.structuralEnd, 16u);
}

TEST(Mp4BoxWalker, AnFtypWithALargeSizeAndNoBrandIsNotAFileHeader) {
    // A 64-bit size of 16: the header alone, no major brand to read.
    std::vector<uint8_t> f = {0, 0, 0,  1, 'f', 't', 'y', 'p', 0, 0, 0,    0, 0,
                              0, 0, 16, 0, 0,   0,   0,   0,   0, 0, 0xf8, 0, 0x0a};
    MemoryByteSource src(f);
    auto l = BoxWalker::walkTopLevel(src, f.size());
    EXPECT_FALSE(l.hasFtyp);
    EXPECT_TRUE(l.boxes.empty());
}

TEST(Mp4Validation, MutatedIndexesNeverCrashOrClaimTooMuch) {
    for (Codec codec : {Codec::h264, Codec::hevc}) {
        auto clean = clipBytes(codec);
        size_t moov = clip_fixtures::topLevelBox(clean, "moov");
        std::mt19937 rng(42);
        for (int round = 0; round < 400; ++round) {
            auto bytes = clean;
            int flips = 1 + static_cast<int>(rng() % 8);
            for (int i = 0; i < flips; ++i) {
                size_t at = moov + rng() % (bytes.size() - moov);
                bytes[at] = static_cast<uint8_t>(rng());
            }
            ValidateOptions o;
            o.check = (round % 2) ? SampleCheck::full : SampleCheck::sampled;
            auto v = validateBytes(bytes, o);
            EXPECT_LE(v.length, bytes.size());
            if (v.verdict == ClipVerdict::intact) {
                EXPECT_FALSE(v.codec.empty());
            }
        }
    }
}

TEST(Mp4MovieParser, HostileTableCountsAreRefused) {
    auto bytes = clipBytes(Codec::h264);
    size_t moov = clip_fixtures::topLevelBox(bytes, "moov");
    std::vector<uint8_t> payload(bytes.begin() + static_cast<long>(moov) + 8, bytes.end());
    // Every "stsz"/"stco"/"stsc"/"stts" count set to 0xffffffff.
    for (const char* box : {"stsz", "stco", "stsc", "stts"}) {
        auto p = payload;
        for (size_t i = 0; i + 16 < p.size(); ++i) {
            if (std::equal(box, box + 4, p.begin() + static_cast<long>(i))) {
                size_t countAt = i + 4 + 4 + (std::string(box) == "stsz" ? 4 : 0);
                std::fill(p.begin() + static_cast<long>(countAt), p.begin() + static_cast<long>(countAt) + 4,
                          0xff);
            }
        }
        auto movie = MovieParser::parse(p.data(), p.size());
        ASSERT_TRUE(movie) << box;
        EXPECT_FALSE(movie->problems.empty()) << box;
        const TrackInfo* t = movie->videoTrack();
        ASSERT_NE(t, nullptr);
        std::vector<SampleRange> samples;
        std::string problem;
        EXPECT_FALSE(t->resolveSamples(samples, problem, bytes.size())) << box;
    }
}

TEST(Mp4MovieParser, ASampleTableIsRefusedWhereItsRoomCannotHoldIt) {
    auto bytes = clipBytes(Codec::h264);
    size_t moov = clip_fixtures::topLevelBox(bytes, "moov");
    auto movie = MovieParser::parse(bytes.data() + moov + 8, bytes.size() - moov - 8);
    ASSERT_TRUE(movie && movie->videoTrack());
    const TrackInfo& t = *movie->videoTrack();
    std::vector<SampleRange> samples;
    std::string problem;
    EXPECT_TRUE(t.resolveSamples(samples, problem, bytes.size())) << problem;
    EXPECT_EQ(samples.size(), t.sampleCount);
    // Each sample takes at least its 4-byte NAL length and a NAL header.
    const uint64_t least = uint64_t{t.sampleCount} * 5;
    EXPECT_TRUE(t.resolveSamples(samples, problem, least)) << problem;
    EXPECT_FALSE(t.resolveSamples(samples, problem, least - 1));
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(problem, "the index lists " + std::to_string(t.sampleCount) + " samples, more than its " +
                           std::to_string(least - 1) + " bytes can hold");
}

}  // namespace

namespace {

size_t findType(const std::vector<uint8_t>& b, const char* type, size_t from = 0) {
    for (size_t i = from; i + 4 <= b.size(); ++i)
        if (std::equal(type, type + 4, b.begin() + static_cast<long>(i))) return i - 4;
    return std::string::npos;
}

void putBe(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// The clip with its movie header rewritten as a version 1 box carrying a 64-bit duration; the
// index sits after the media, so no chunk offset moves.
std::vector<uint8_t> withVersion1MovieHeader(std::vector<uint8_t> bytes, uint64_t duration) {
    size_t moov = clip_fixtures::topLevelBox(bytes, "moov");
    size_t mvhd = findType(bytes, "mvhd", moov);
    std::vector<uint8_t> box(120, 0);
    putBe(box, 0, 120, 4);
    std::copy_n("mvhd", 4, box.begin() + 4);
    box[8] = 1;
    putBe(box, 28, 1000, 4);
    putBe(box, 32, duration, 8);
    std::copy(bytes.begin() + static_cast<long>(mvhd) + 28, bytes.begin() + static_cast<long>(mvhd) + 108,
              box.begin() + 40);
    bytes.erase(bytes.begin() + static_cast<long>(mvhd), bytes.begin() + static_cast<long>(mvhd) + 108);
    bytes.insert(bytes.begin() + static_cast<long>(mvhd), box.begin(), box.end());
    putBe(bytes, moov, bytes.size() - moov, 4);
    return bytes;
}

}  // namespace

TEST(Mp4Validation, DurationComesFromTheSampleTablesAndALyingHeaderIsDamage) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
        ClipVerdict verdict;
    };
    auto patchDuration = [](const char* box, uint32_t value) {
        return [box, value](std::vector<uint8_t> b) {
            size_t at = findType(b, box, clip_fixtures::topLevelBox(b, "moov"));
            putBe(b, at + 8 + 4 + 12, value, 4);  // version 0: after the two times and the timescale
            return b;
        };
    };
    const std::vector<Case> cases = {
        {"unchanged", [](std::vector<uint8_t> b) { return b; }, ClipVerdict::intact},
        {"movie header claims 116 hours", patchDuration("mvhd", 1000u * 3600u * 116u), ClipVerdict::partial},
        {"track header claims days", patchDuration("mdhd", 0xFFFFFFF0u), ClipVerdict::partial},
        {"64-bit movie header near the limit",
         [](std::vector<uint8_t> b) { return withVersion1MovieHeader(std::move(b), UINT64_MAX - 7); },
         ClipVerdict::partial},
        {"64-bit movie header that agrees",
         [](std::vector<uint8_t> b) { return withVersion1MovieHeader(std::move(b), 2000); },
         ClipVerdict::intact},
    };
    for (Codec codec : {Codec::h264, Codec::hevc}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto bytes = c.damage(clipBytes(codec));
            for (SampleCheck check : {SampleCheck::sampled, SampleCheck::full}) {
                ValidateOptions o;
                o.check = check;
                auto v = validateBytes(bytes, o);
                EXPECT_EQ(v.verdict, c.verdict) << (v.notes.empty() ? "" : v.notes.front());
                ASSERT_TRUE(v.durationMs);
                EXPECT_NEAR(*v.durationMs, 2000, 150);
                EXPECT_EQ(v.samplesBad, 0u);
            }
        }
    }
}

// A time table of ten million one-tick frames in a clip of a few kilobytes: its duration is
// bounded by the frames its bytes can hold, and the clip is not intact.
TEST(Mp4Validation, ADurationIsBoundedByTheFramesTheClipCanHold) {
    for (Codec codec : {Codec::h264, Codec::hevc}) {
        auto bytes = clipBytes(codec);
        const size_t stts = findType(bytes, "stts", clip_fixtures::topLevelBox(bytes, "moov"));
        putBe(bytes, stts + 12, 1, 4);
        putBe(bytes, stts + 16, 10'000'000, 4);
        putBe(bytes, stts + 20, 1, 4);
        const auto v = validateBytes(bytes);
        ASSERT_TRUE(v.durationMs);
        const uint64_t framesThatFit = bytes.size() / 6;
        EXPECT_LE(uint64_t(*v.durationMs), 2000 * framesThatFit / 20) << "no longer than its bytes allow";
        EXPECT_LT(*v.durationMs, 60'000);
        EXPECT_NE(v.verdict, ClipVerdict::intact);
        EXPECT_NE(std::find(v.notes.begin(), v.notes.end(),
                            "the sample tables list more frames than the clip's bytes can hold"),
                  v.notes.end());
    }
}

// Readers on one thread hand their windows on to the next: each reads only its own source, also
// where the next one's reads are shorter than the window or past the source's end.
TEST(BufferedReaders, AReaderAfterAnotherReadsOnlyItsOwnSource) {
    std::vector<uint8_t> first(300000, 0xAA), second(1000);
    for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t(i * 7);
    {
        MemoryByteSource a(first);
        BufferedReader reader(a);
        uint8_t byte = 0;
        ASSERT_TRUE(reader.read(1000, &byte, 1));
        EXPECT_EQ(byte, 0xAA);
    }
    MemoryByteSource b(second);
    BufferedReader reader(b);
    uint8_t got[16] = {};
    ASSERT_TRUE(reader.read(990, got, 10));
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], uint8_t((990 + i) * 7)) << i;
    EXPECT_FALSE(reader.read(995, got, 16)) << "bytes past the source's end were answered";
    EXPECT_FALSE(reader.read(2000, got, 1));
}
