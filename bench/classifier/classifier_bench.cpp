// Accuracy of the camera classifier on fixture clips: clips of six camera looks with varied light,
// colour, noise and motion; some of each camera known, the others to be labelled, and pictures of
// scenes no camera shows that must stay unknown. Prints accuracy (correct of labelled), coverage
// (labelled of labellable) and false labels.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "media/camera_classifier.h"
#include "media/clip_source.h"
#include "media/thumbnail_features.h"
#include "media/thumbnail_maker.h"
#include "media_fixtures.h"
#include "source/file_block_source.h"

namespace fx = quintrel::testing::fixtures;
using namespace quintrel;

namespace {

// Takes a clip the whole way from file to features: all its bytes, a 320 by 180 thumbnail, then
// the features of that JPEG. A clip without a picture, or a picture without features, gives an
// empty vector.
std::vector<float> featuresOf(const std::filesystem::path& clip) {
    auto file = source::FileBlockSource::open(clip.string());
    // Read before file is moved into the clip bytes below.
    const uint64_t size = file->size();
    media::ThumbnailJob job;
    job.clipId = clip.filename().string();
    job.bytes = std::make_shared<media::ClipBytes>(std::move(file), 0, size);
    const auto outcome = media::ThumbnailMaker(320, 180).make(job);
    if (!outcome.jpeg) return {};
    return media::ThumbnailFeatures::fromJpeg(*outcome.jpeg).value_or(std::vector<float>{});
}

}  // namespace

int main(int argc, char** argv) {
    // At least 4, and 10 without an argument; text that is no number reads as 0 and so becomes 4.
    // The minimum keeps two known and two unknown clips per camera, so the coverage below never
    // divides by zero.
    const int variants = argc > 1 ? std::max(4, std::atoi(argv[1])) : 10;
    // Rounds down: 7 variants give 3 known and 4 to label.
    const int known = variants / 2;
    std::printf("preparing %d clips per camera...\n", variants);
    std::vector<std::vector<std::vector<float>>> features(media::kCameraCount);
    for (int cam = 0; cam < media::kCameraCount; ++cam)
        for (int v = 0; v < variants; ++v) features[cam].push_back(featuresOf(fx::cameraClip(cam, v)));
    // Names of ffmpeg's generated test sources, each rendered as a one-second clip.
    const char* foreignScenes[] = {"testsrc2",   "mandelbrot", "smptebars",
                                   "rgbtestsrc", "cellauto",   "yuvtestsrc"};
    std::vector<std::vector<float>> foreign;
    for (const char* scene : foreignScenes) {
        foreign.push_back(featuresOf(fx::ffmpegClip(std::string("foreign-") + scene + ".mp4",
                                                    std::string("-f lavfi -i ") + scene +
                                                        "=size=160x120:rate=10 -t 1 "
                                                        "-c:v libx264 -preset veryfast -pix_fmt yuv420p")));
    }

    std::vector<media::ClassifierClip> clips;
    for (int cam = 0; cam < media::kCameraCount; ++cam) {
        for (int v = 0; v < variants; ++v) {
            media::ClassifierClip c;
            // The id carries the true camera for the scoring below. With 10 variants, "3:7" is
            // camera 3 and goes in without a label, because 7 is not below the 5 known ones.
            c.id = std::to_string(cam) + ":" + std::to_string(v);
            if (v < known) c.camera = cam;
            c.features = features[cam][v];
            clips.push_back(std::move(c));
        }
    }
    // These go in without a camera too, so a label given to one of them is false whichever camera
    // it names.
    for (size_t i = 0; i < foreign.size(); ++i)
        clips.push_back({"foreign:" + std::to_string(i), std::nullopt, foreign[i], std::nullopt});

    const auto start = std::chrono::steady_clock::now();
    const auto outcome = media::CameraClassifier().classify(clips);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    int correct = 0, wrong = 0, falseLabels = 0;
    // The true camera is read back from the first character of the id, which works for camera
    // numbers of one digit. Foreign ids are sorted out first, as theirs starts with a letter.
    for (const auto& d : outcome.labelled) {
        if (d.clipId.rfind("foreign:", 0) == 0) {
            ++falseLabels;
            continue;
        }
        (d.camera == d.clipId[0] - '0' ? correct : wrong)++;
    }
    const int labellable = media::kCameraCount * (variants - known);
    const int labelled = correct + wrong;
    std::printf("known clips: %d per camera, to label: %d, foreign scenes: %zu\n", known, labellable,
                foreign.size());
    std::printf("labelled: %d, correct: %d, wrong: %d, foreign scenes labelled: %d\n", labelled, correct,
                wrong, falseLabels);
    // Prints 0 when nothing was labelled, which avoids dividing by zero.
    std::printf("accuracy: %.1f %% (correct of labelled)\n", labelled ? 100.0 * correct / labelled : 0.0);
    std::printf("coverage: %.1f %% (labelled of labellable)\n", 100.0 * labelled / labellable);
    std::printf("classification time: %.2f ms for %zu clips\n", ms, clips.size());
    // Only wrong or false labels make the run fail; low coverage is printed but leaves the exit
    // code at 0.
    return wrong == 0 && falseLabels == 0 ? 0 : 1;
}
