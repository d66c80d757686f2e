#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/cancel_flag.h"

namespace quintrel::media {

struct ClassificationStats {
    int64_t labelledHighConf = 0;   // labelled by their picture
    int64_t labelledElim = 0;       // labelled by elimination
    int64_t remainingEligible = 0;  // unknown camera, a thumbnail, not yet tried on what is known now
    int64_t noThumbnailUnknown = 0;
};

struct ClassificationProgress {
    int64_t attempted = 0;
    int64_t total = 0;
    bool done = true;
    std::optional<std::string> error;
    int64_t labelledByPicture = 0;
    int64_t labelledByElimination = 0;
    int64_t leftUnknown = 0;
    uint64_t elapsedMs = 0;
};

// Camera-classifier runs, one at a time per project, in the background. Starting, polling and
// cancelling answer from memory; the run reads and writes the project's store on its own thread.
// Labels are written with a name source "ml_elimination" or "ml_centroid"; clips a run leaves
// unknown are not eligible again until the project has more clips of known camera with thumbnails.
class ClassifierService {
  public:
    static ClassifierService& instance();

    std::string nextRunId();

    // Throws std::runtime_error when the project has no store or a run is going on.
    void start(const std::string& projectId, const std::string& runId);
    ClassificationProgress progress(const std::string& projectId);
    bool cancel(const std::string& projectId, const std::string& runId);
    // Throws std::runtime_error when the project has no store.
    ClassificationStats stats(const std::string& projectId);

    // Runs a classification on the calling thread (the body of a started run).
    static void runNow(const std::string& projectId, const CancelFlag& cancel,
                       const std::function<void(int64_t attempted, int64_t total)>& onProgress,
                       ClassificationProgress& result);

  private:
    struct Run {
        std::string runId;
        CancelFlag cancel;
        std::chrono::steady_clock::time_point started;
        std::mutex mutex;
        ClassificationProgress progress;
    };

    std::mutex _mutex;
    std::map<std::string, std::shared_ptr<Run>> _runs;
    std::atomic<uint64_t> _nextRun{1};
};

}  // namespace quintrel::media
