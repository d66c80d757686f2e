#include <gtest/gtest.h>

#include <random>

#include "export/clip_exporter.h"
#include "media/approximate_preview_maker.h"
#include "media/playable_section_analyzer.h"
#include "media/thumbnail_maker.h"
#include "media_fixtures.h"
#include "source/memory_block_source.h"

// Clips cut anywhere or with bytes flipped give an answer or an error, never a crash or a hang.
namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;

std::vector<std::vector<uint8_t>> damagedVariants(const std::vector<uint8_t>& clip) {
    std::vector<std::vector<uint8_t>> out;
    for (int cut = 1; cut < 16; ++cut)
        out.emplace_back(clip.begin(), clip.begin() + long(clip.size() * cut / 16));
    std::mt19937 rng(11);
    for (int round = 0; round < 12; ++round) {
        auto bytes = clip;
        for (int flips = 0; flips < 40; ++flips) bytes[rng() % bytes.size()] ^= uint8_t(1 + rng() % 255);
        out.push_back(std::move(bytes));
    }
    return out;
}

TEST(DamagedInput, EveryEngineAnswersOrFailsCleanly) {
    for (const auto& path : {fx::h264Clip(), fx::hevcClip(), fx::moovlessH264Clip()}) {
        for (const auto& bytes : damagedVariants(fx::readFile(path))) {
            auto clip = std::make_shared<source::MemoryBlockSource>(bytes);
            ThumbnailJob job;
            job.clipId = "d";
            job.bytes = clip;
            job.references = [] {
                return std::vector<ReferenceClip>{
                    {"s", std::make_shared<source::MemoryBlockSource>(fx::readFile(fx::siblingH264Clip()))}};
            };
            const auto outcome = ThumbnailMaker(320, 180).make(job);
            EXPECT_TRUE(outcome.jpeg.has_value() != outcome.error.has_value());
            try {
                const auto report = PlayableSectionAnalyzer::analyze(*clip, job.references);
                EXPECT_LE(report.playableFrames, report.intendedFrames);
                EXPECT_GT(report.ticksPerSecond, 0);
            } catch (const std::runtime_error&) {
            }
            try {
                const auto preview = ApproximatePreviewMaker::make(*clip, job.references);
                EXPECT_GE(preview.reconstructedFraction, 0.0);
                EXPECT_LE(preview.reconstructedFraction, 1.0);
            } catch (const std::runtime_error&) {
            }
        }
    }
}

}  // namespace
}  // namespace quintrel::media
