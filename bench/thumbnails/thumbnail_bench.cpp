// Thumbnails per second of one batch against the ffmpeg command line run once per clip for the
// same first frames, measured in the same run. Prints the ratio (target: at least 5).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/clip_source.h"
#include "media/thumbnail_maker.h"
#include "media_fixtures.h"
#include "source/file_block_source.h"

namespace fx = quintrel::testing::fixtures;
namespace fsys = std::filesystem;
using namespace quintrel;

namespace {

// Seconds as a double, so that batches finishing in a fraction of a second keep their decimals.
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Gives 16 clips, H.264 and H.265 in turn. The seek of i * 0.1 s shifts where each of the eight
// starts, so their first frames differ. A key frame interval of 36 at 36 frames per second puts at
// most one second between key frames.
std::vector<fsys::path> benchClips() {
    // Dashcam-like shapes: the older 1280x960 in H.264 and the newer side cameras' 1448x938 in H.265.
    std::vector<fsys::path> clips;
    for (int i = 0; i < 8; ++i) {
        clips.push_back(fx::ffmpegClip("bench-h264-" + std::to_string(i) + ".mp4",
                                       "-f lavfi -i testsrc2=size=1280x960:rate=36 -ss " +
                                           std::to_string(i * 0.1) +
                                           " -t 2 -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 36"));
        clips.push_back(
            fx::ffmpegClip("bench-hevc-" + std::to_string(i) + ".mp4",
                           "-f lavfi -i testsrc2=size=1448x938:rate=36 -ss " + std::to_string(i * 0.1) +
                               " -t 2 -c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 "
                               "-x265-params log-level=none:keyint=36"));
    }
    return clips;
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument three rounds run. Text that is no number reads as 0 and is raised to 1,
    // because without a round the times below would keep their starting values.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("preparing fixture clips...\n");
    const auto clips = benchClips();
    const fsys::path out = fx::dir() / "bench-thumbs";
    fsys::create_directories(out);

    std::vector<media::ThumbnailJob> jobs;
    for (const auto& c : clips) {
        auto file = source::FileBlockSource::open(c.string());
        // The size is taken before the file is moved into the job, since the pointer can't be used
        // afterwards.
        const uint64_t size = file->size();
        media::ThumbnailJob job;
        job.clipId = c.filename().string();
        job.bytes = std::make_shared<media::ClipBytes>(std::move(file), 0, size);
        jobs.push_back(std::move(job));
    }
    // Warm the page cache and the decoders once, for both sides alike.
    media::ThumbnailMaker(320, 180).makeAll(jobs);

    // Both times start far above any real round, so the first one replaces them. The fastest round
    // of each side is kept, which leaves out rounds slowed by other work on the machine.
    double core = 1e9, cli = 1e9;
    size_t made = 0;
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        // The maker is built inside the timed part, so its set-up counts just as starting a
        // process counts for ffmpeg.
        media::ThumbnailMaker maker(320, 180);
        const auto outcomes = maker.makeAll(jobs);
        core = std::min(core, seconds(std::chrono::steady_clock::now() - start));
        // Reset each round, so the count printed and the exit code speak for the last round.
        made = 0;
        for (const auto& o : outcomes) made += o.jpeg ? 1 : 0;

        start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < clips.size(); ++i) {
            // The filter fits the picture inside 320x180 and centres it on black: 1280x960 becomes
            // 240x180 with 40 pixels added on each side.
            fx::run(
                "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + clips[i].string() +
                "' -frames:v 1 -vf 'scale=320:180:force_original_aspect_ratio=decrease:force_divisible_by=2,"
                "pad=320:180:(ow-iw)/2:(oh-ih)/2' -q:v 3 '" +
                (out / (std::to_string(i) + ".jpg")).string() + "'");
        }
        cli = std::min(cli, seconds(std::chrono::steady_clock::now() - start));
    }
    // With 16 clips, 0.4 s against 4 s gives 40 and 4 thumbnails per second, a ratio of 10.
    const double coreRate = double(clips.size()) / core;
    const double cliRate = double(clips.size()) / cli;
    std::printf("clips: %zu, thumbnails made: %zu\n", clips.size(), made);
    std::printf("core batch:      %.3f s  (%.1f thumbnails/s)\n", core, coreRate);
    std::printf("ffmpeg per clip: %.3f s  (%.1f thumbnails/s)\n", cli, cliRate);
    std::printf("ratio: %.2f (target >= 5)\n", coreRate / cliRate);
    // Success depends on every clip giving a picture; a ratio below the target is printed but does
    // not fail the run.
    return made == clips.size() ? 0 : 1;
}
