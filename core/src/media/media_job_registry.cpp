/*
 * Keeps begun jobs under generated handles until they are finished or dropped. begin files a job,
 * startRun marks it running and shares it, and finish removes it, while cancel can reach it at any
 * point between. One mutex guards the job map and the queue of handles in order of beginning.
 */
#include "media/media_job_registry.h"

#include <algorithm>
#include <stdexcept>

namespace quintrel::media {

std::string MediaJobRegistry::begin(const std::string& projectId, const std::string& clipId,
                                    const std::string& imagePath) {
    if (projectId.empty()) throw std::invalid_argument("no project id");
    if (clipId.empty()) throw std::invalid_argument("no clip id");
    std::lock_guard lock(_mutex);
    // Handles that were begun and never run are dropped, oldest first.
    while (_order.size() >= kMaxWaiting) {
        const auto it = _jobs.find(_order.front());
        // A running job stays in the map so cancel still finds it; only its place in the queue
        // goes. With 256 handles queued, the next begin drops the first.
        if (it != _jobs.end() && !it->second.running) _jobs.erase(it);
        _order.pop_front();
    }
    const std::string handle = _prefix + std::to_string(_next++);
    auto job = std::make_shared<MediaJob>();
    job->projectId = projectId;
    job->clipId = clipId;
    job->imagePath = imagePath;
    _jobs.emplace(handle, Entry{std::move(job), false});
    _order.push_back(handle);
    return handle;
}

std::shared_ptr<MediaJob> MediaJobRegistry::startRun(const std::string& handle) {
    std::lock_guard lock(_mutex);
    const auto it = _jobs.find(handle);
    if (it == _jobs.end()) throw std::runtime_error("unknown handle: " + handle);
    if (it->second.running) throw std::runtime_error("this job is already running: " + handle);
    it->second.running = true;
    // The handle stays queued, so a running job still counts towards kMaxWaiting until finish.
    return it->second.job;
}

void MediaJobRegistry::finish(const std::string& handle) {
    std::lock_guard lock(_mutex);
    _jobs.erase(handle);
    // The handle may already have left the queue in begin; removing it then does nothing.
    _order.erase(std::remove(_order.begin(), _order.end(), handle), _order.end());
}

bool MediaJobRegistry::cancel(const std::string& handle) {
    std::lock_guard lock(_mutex);
    const auto it = _jobs.find(handle);
    if (it == _jobs.end()) return false;
    it->second.job->cancel.cancel();
    return true;
}

}  // namespace quintrel::media
