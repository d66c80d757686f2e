#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media/cancel_flag.h"

namespace quintrel::media {

// One begun preview or playable-section analysis, run once by its handle.
struct MediaJob {
    std::string projectId;
    std::string clipId;
    std::string imagePath;
    CancelFlag cancel;
};

// Handles of begun jobs. Beginning only records the job (it answers at once); the run takes it,
// and a cancel sets its flag whether it runs yet or not.
class MediaJobRegistry {
  public:
    static constexpr size_t kMaxWaiting = 256;

    explicit MediaJobRegistry(std::string prefix) : _prefix(std::move(prefix)) {}

    // Throws std::invalid_argument when the project or clip id is empty.
    std::string begin(const std::string& projectId, const std::string& clipId, const std::string& imagePath);

    // The job for its run; throws std::runtime_error for an unknown handle or a second run.
    std::shared_ptr<MediaJob> startRun(const std::string& handle);
    void finish(const std::string& handle);

    // Answers true when the handle was known.
    bool cancel(const std::string& handle);

  private:
    struct Entry {
        std::shared_ptr<MediaJob> job;
        bool running = false;
    };
    std::string _prefix;
    std::mutex _mutex;
    uint64_t _next = 1;
    std::map<std::string, Entry> _jobs;
    std::deque<std::string> _order;
};

}  // namespace quintrel::media
