// Broken clips made from a real ffmpeg clip: "intact" must mean that ffmpeg (the libraries the
// core links) opens the clip and decodes its frames, and the playable-section analysis must say
// the same of it.
#include <gtest/gtest.h>

#include <functional>

#include "media/playable_section_analyzer.h"
#include "media_fixtures.h"
#include "mp4/byte_source.h"
#include "proof/frame_proof.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
namespace fsys = std::filesystem;

size_t findType(const std::vector<uint8_t>& b, const char* type) {
    for (size_t i = 4; i + 4 <= b.size(); ++i)
        if (std::equal(type, type + 4, b.begin() + static_cast<long>(i))) return i - 4;
    throw std::runtime_error(std::string("no ") + type + " box");
}

uint32_t getBe32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

void putBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// Full-box count field: after the 8-byte header and version/flags.
void setCount(std::vector<uint8_t>& b, const char* box, uint32_t value) {
    putBe32(b, findType(b, box) + 12, value);
}

// A million empty media boxes between the file header and the clip's own media; the chunk
// offsets move with them.
std::vector<uint8_t> withEmptyMediaBoxes(const std::vector<uint8_t>& b, size_t count) {
    const size_t ftypEnd = getBe32(b, 0);
    std::vector<uint8_t> filler(count * 8);
    for (size_t i = 0; i < count; ++i) {
        putBe32(filler, i * 8, 8);
        std::copy_n("mdat", 4, filler.begin() + static_cast<long>(i * 8 + 4));
    }
    std::vector<uint8_t> out(b.begin(), b.begin() + static_cast<long>(ftypEnd));
    out.insert(out.end(), filler.begin(), filler.end());
    out.insert(out.end(), b.begin() + static_cast<long>(ftypEnd), b.end());
    const size_t stco = findType(out, "stco");
    for (uint32_t k = 0, n = getBe32(out, stco + 12); k < n; ++k) {
        const size_t at = stco + 16 + 4 * size_t{k};
        putBe32(out, at, static_cast<uint32_t>(getBe32(out, at) + filler.size()));
    }
    return out;
}

struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
    bool plays;
};

TEST(PlaybackCheck, IntactMeansTheDecoderPlaysItAndThePlayableSectionAgrees) {
    // B-frames, so that the clip has a composition offset table.
    const fsys::path base = fx::h264Clip();
    const std::vector<Case> cases = {
        {"unchanged", [](std::vector<uint8_t> b) { return b; }, true},
        {"sample description count 0xFFFFFFFF",
         [](std::vector<uint8_t> b) {
             setCount(b, "stsd", 0xFFFFFFFFu);
             return b;
         },
         false},
        {"composition offset count past its box",
         [](std::vector<uint8_t> b) {
             setCount(b, "ctts", 0xFFFFFFFFu);
             return b;
         },
         false},
        {"SPS length 0xFFFF",
         [](std::vector<uint8_t> b) {
             const size_t avcC = findType(b, "avcC");
             b[avcC + 8 + 6] = 0xFF;
             b[avcC + 8 + 7] = 0xFF;
             return b;
         },
         false},
        {"every sync sample entry past the samples",
         [](std::vector<uint8_t> b) {
             const size_t stss = findType(b, "stss");
             for (uint32_t k = 0, n = getBe32(b, stss + 12); k < n; ++k)
                 putBe32(b, stss + 16 + 4 * size_t{k}, 100'000 + k);
             return b;
         },
         true},
        {"a million empty media boxes before the real one",
         [](std::vector<uint8_t> b) { return withEmptyMediaBoxes(b, 1'000'000); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fsys::path file =
            fx::dir() / (std::string("playback-") + std::to_string(&c - cases.data()) + ".mp4");
        fx::writeFile(file, c.damage(fx::readFile(base)));
        // ffmpeg's own tools are the judge of what plays.
        EXPECT_EQ(fx::decodedFrameCount(file) == 20, c.plays) << fx::decodedFrameCount(file);

        const auto bytes = fx::wholeFile(file);
        const PlaybackCheck check = checkPlayback(*bytes);
        EXPECT_EQ(check.plays, c.plays) << check.problem;
        const auto v = validateForPlayback(*bytes);
        if (c.plays) {
            EXPECT_EQ(v.verdict, mp4::ClipVerdict::intact) << (v.notes.empty() ? "" : v.notes.back());
            const auto report = PlayableSectionAnalyzer::analyze(*bytes);
            EXPECT_FALSE(report.partial);
            EXPECT_EQ(report.playableFrames, 20);
        } else {
            EXPECT_NE(v.verdict, mp4::ClipVerdict::intact);
            EXPECT_NE(v.verdict, mp4::ClipVerdict::partial);
        }
    }
}

}  // namespace
}  // namespace quintrel::media
