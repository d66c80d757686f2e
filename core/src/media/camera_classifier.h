#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quintrel::media {

// Camera indices as the store and the wire number them: 0 front .. 5 right pillar.
constexpr int kCameraCount = 6;

struct ClassifierClip {
    std::string id;
    std::optional<int> camera;                   // known camera, or none for the clips to label
    std::optional<std::vector<float>> features;  // of its thumbnail
    std::optional<std::string> eventKey;         // clips recorded together share one
};

struct CameraDecision {
    std::string clipId;
    int camera = 0;
    std::string method;  // "ml_elimination" or "ml_centroid"
    float score = 0;     // 0..1, higher is surer
};

struct ClassifierOutcome {
    std::vector<CameraDecision> labelled;
    std::vector<std::string> uncertain;  // attempted and left unknown
};

// Labels clips of unknown camera only where the evidence is strong:
//  - elimination: an event that has every camera of the car but one, and one clip of unknown
//    camera, gives that clip the missing camera (unless its picture clearly says otherwise);
//  - nearest centroid: the thumbnail is much nearer to one camera's known clips than to any other's
//    and no farther from them than those clips are from each other.
class CameraClassifier {
  public:
    struct Options {
        size_t minExamples = 2;     // known clips a camera needs before it has a centroid
        float marginRatio = 1.45f;  // second-nearest distance over nearest at least this
        float spreadFactor = 3.0f;  // nearest distance within this many times the camera's spread
    };

    explicit CameraClassifier(Options options) : _options(options) {}
    CameraClassifier() : CameraClassifier(Options{}) {}

    // onAttempt is called with the id of each clip of unknown camera as it is settled.
    ClassifierOutcome classify(const std::vector<ClassifierClip>& clips,
                               const std::function<bool()>& cancelled = {},
                               const std::function<void(const std::string&)>& onAttempt = {}) const;

  private:
    Options _options;
};

}  // namespace quintrel::media
