#include "media/classifier_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "media/camera_classifier.h"
#include "media/thumbnail_features.h"
#include "store/project_store.h"

namespace quintrel::media {
namespace {

constexpr const char* kUncertainKey = "ml_uncertain_clips";
constexpr const char* kBasisKey = "ml_known_thumbnails";
constexpr const char* kByPicture = "ml_centroid";
constexpr const char* kByElimination = "ml_elimination";

std::optional<std::string> eventKeyOf(const store::ClipRecord& c) {
    std::string time;
    if (c.facts.timestampText && !c.facts.timestampText->empty())
        time = *c.facts.timestampText;
    else if (c.timestamp > 0)
        time = std::to_string(c.timestamp);
    if (time.empty()) return std::nullopt;
    return c.folder.value_or("") + "|" + c.eventName.value_or("") + "|" + time;
}

struct Snapshot {
    std::vector<store::ClipRecord> clips;
    std::set<std::string> unknownWithThumbnail;
    int64_t knownWithThumbnail = 0;
    std::set<std::string> leftUncertain;  // by the last run, when nothing known changed since
};

// Reads only the thumbnails of clips of unknown camera; those of known clips are counted.
Snapshot snapshotOf(store::ProjectStore& db) {
    Snapshot s;
    s.clips = db.loadClips();
    std::vector<std::string> unknown;
    for (const auto& c : s.clips)
        if (c.camera == store::CameraPosition::unknown) unknown.push_back(c.id);
    for (size_t i = 0; i < unknown.size(); i += 64) {
        const std::vector<std::string> part(unknown.begin() + long(i),
                                            unknown.begin() + long(std::min(unknown.size(), i + 64)));
        for (const auto& t : db.loadThumbnails(part)) s.unknownWithThumbnail.insert(t.clipId);
    }
    s.knownWithThumbnail = std::max<int64_t>(0, db.thumbnailCount() - int64_t(s.unknownWithThumbnail.size()));
    const auto basis = db.meta(kBasisKey);
    if (basis && *basis == std::to_string(s.knownWithThumbnail)) {
        if (auto list = db.meta(kUncertainKey)) {
            const auto parsed = nlohmann::json::parse(*list, nullptr, false);
            if (parsed.is_array())
                for (const auto& id : parsed)
                    if (id.is_string()) s.leftUncertain.insert(id.get<std::string>());
        }
    }
    return s;
}

bool eligible(const Snapshot& s, const store::ClipRecord& c) {
    return c.camera == store::CameraPosition::unknown && s.unknownWithThumbnail.count(c.id) &&
           !s.leftUncertain.count(c.id);
}

}  // namespace

ClassifierService& ClassifierService::instance() {
    static auto* service = new ClassifierService;
    return *service;
}

std::string ClassifierService::nextRunId() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return "ml-run-" + std::to_string(now.count()) + "-" + std::to_string(_nextRun.fetch_add(1));
}

void ClassifierService::runNow(const std::string& projectId, const CancelFlag& cancel,
                               const std::function<void(int64_t, int64_t)>& onProgress,
                               ClassificationProgress& result) {
    auto db = store::ProjectStore::open(projectId);
    const Snapshot s = snapshotOf(db);
    std::set<std::string> targets;
    for (const auto& c : s.clips)
        if (eligible(s, c)) targets.insert(c.id);
    result.total = int64_t(targets.size());
    result.attempted = 0;
    if (onProgress) onProgress(0, result.total);

    std::vector<std::string> needFeatures;
    for (const auto& c : s.clips)
        if (c.camera != store::CameraPosition::unknown || targets.count(c.id)) needFeatures.push_back(c.id);
    std::map<std::string, std::vector<float>> features;
    for (size_t i = 0; i < needFeatures.size(); i += 64) {
        if (cancel.cancelled()) throw std::runtime_error("operation cancelled");
        const std::vector<std::string> part(
            needFeatures.begin() + long(i),
            needFeatures.begin() + long(std::min(needFeatures.size(), i + 64)));
        for (const auto& t : db.loadThumbnails(part))
            if (auto f = ThumbnailFeatures::fromJpeg(t.jpeg)) features.emplace(t.clipId, std::move(*f));
    }

    std::vector<ClassifierClip> input;
    for (const auto& c : s.clips) {
        const bool known = c.camera != store::CameraPosition::unknown && int(c.camera) < kCameraCount;
        if (!known && !targets.count(c.id) && !eventKeyOf(c)) continue;
        // Clips left unknown earlier still count as members of their event.
        ClassifierClip clip;
        clip.id = c.id;
        if (known) clip.camera = int(c.camera);
        if (auto it = features.find(c.id); it != features.end()) clip.features = it->second;
        clip.eventKey = eventKeyOf(c);
        input.push_back(std::move(clip));
    }
    const auto outcome = CameraClassifier().classify(
        input, [&] { return cancel.cancelled(); },
        [&](const std::string& id) {
            if (!targets.count(id)) return;
            ++result.attempted;
            if (onProgress) onProgress(result.attempted, result.total);
        });
    if (cancel.cancelled()) throw std::runtime_error("operation cancelled");

    std::vector<std::pair<std::string, store::ClipUpdate>> updates;
    for (const auto& d : outcome.labelled) {
        store::ClipUpdate u;
        u.camera = store::CameraPosition(d.camera);
        u.nameSource = d.method;
        updates.emplace_back(d.clipId, u);
        if (d.method == kByElimination)
            ++result.labelledByElimination;
        else
            ++result.labelledByPicture;
    }
    if (!updates.empty()) db.updateClips(updates);
    nlohmann::json uncertain = nlohmann::json::array();
    for (const auto& id : outcome.uncertain)
        if (targets.count(id)) uncertain.push_back(id);
    result.leftUnknown = int64_t(uncertain.size());
    // Labels change what is known: the next run starts from the new count.
    int64_t basis = s.knownWithThumbnail;
    for (const auto& d : outcome.labelled)
        if (s.unknownWithThumbnail.count(d.clipId)) ++basis;
    db.setMeta(kUncertainKey, uncertain.dump());
    db.setMeta(kBasisKey, std::to_string(basis));
    result.attempted = result.total;
}

void ClassifierService::start(const std::string& projectId, const std::string& runId) {
    if (runId.empty()) throw std::runtime_error("no run id");
    if (!store::ProjectStore::exists(projectId)) throw std::runtime_error("No stored results for project");
    auto run = std::make_shared<Run>();
    run->runId = runId;
    run->started = std::chrono::steady_clock::now();
    run->progress.done = false;
    {
        std::lock_guard lock(_mutex);
        if (auto it = _runs.find(projectId); it != _runs.end()) {
            std::lock_guard runLock(it->second->mutex);
            if (!it->second->progress.done) throw std::runtime_error("camera classification already running");
        }
        _runs[projectId] = run;
    }
    std::thread([projectId, run] {
        ClassificationProgress result;
        std::optional<std::string> error;
        try {
            runNow(
                projectId, run->cancel,
                [&](int64_t attempted, int64_t total) {
                    std::lock_guard lock(run->mutex);
                    run->progress.attempted = attempted;
                    run->progress.total = total;
                },
                result);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            // A thread of its own: a failure left uncaught would end the process.
            error = "camera classification failed";
        }
        std::lock_guard lock(run->mutex);
        const auto elapsed = std::chrono::steady_clock::now() - run->started;
        result.elapsedMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        result.error = error;
        if (error) {
            result.attempted = run->progress.attempted;
            result.total = run->progress.total;
        }
        result.done = true;
        run->progress = result;
    }).detach();
}

ClassificationProgress ClassifierService::progress(const std::string& projectId) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(_mutex);
        if (auto it = _runs.find(projectId); it != _runs.end()) run = it->second;
    }
    if (!run) return ClassificationProgress{};
    std::lock_guard lock(run->mutex);
    ClassificationProgress p = run->progress;
    if (!p.done) {
        p.elapsedMs = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - run->started)
                                   .count());
    }
    return p;
}

bool ClassifierService::cancel(const std::string& projectId, const std::string& runId) {
    std::lock_guard lock(_mutex);
    const auto it = _runs.find(projectId);
    if (it == _runs.end() || it->second->runId != runId) return false;
    it->second->cancel.cancel();
    return true;
}

ClassificationStats ClassifierService::stats(const std::string& projectId) {
    if (!store::ProjectStore::exists(projectId)) throw std::runtime_error("No stored results for project");
    auto db = store::ProjectStore::open(projectId);
    const Snapshot s = snapshotOf(db);
    ClassificationStats stats;
    for (const auto& c : s.clips) {
        if (c.facts.nameSource == kByPicture)
            ++stats.labelledHighConf;
        else if (c.facts.nameSource == kByElimination)
            ++stats.labelledElim;
        if (c.camera != store::CameraPosition::unknown) continue;
        if (!s.unknownWithThumbnail.count(c.id))
            ++stats.noThumbnailUnknown;
        else if (!s.leftUncertain.count(c.id))
            ++stats.remainingEligible;
    }
    return stats;
}

}  // namespace quintrel::media
