#include "media/camera_classifier.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "media/thumbnail_features.h"

namespace quintrel::media {
namespace {

struct Centroid {
    std::vector<float> mean;
    float spread = 0;  // root mean square distance of the members to the mean
    size_t members = 0;
};

struct Nearest {
    int camera = -1;
    float distance = INFINITY;
    float second = INFINITY;
    bool confident = false;
};

}  // namespace

ClassifierOutcome CameraClassifier::classify(const std::vector<ClassifierClip>& clips,
                                             const std::function<bool()>& cancelled,
                                             const std::function<void(const std::string&)>& onAttempt) const {
    ClassifierOutcome outcome;
    std::map<int, std::vector<const std::vector<float>*>> byCamera;
    bool pillarsSeen = false;
    for (const auto& c : clips) {
        if (!c.camera) continue;
        if (*c.camera >= 4) pillarsSeen = true;
        if (c.features && c.features->size() == ThumbnailFeatures::kSize)
            byCamera[*c.camera].push_back(&*c.features);
    }
    std::map<int, Centroid> centroids;
    for (const auto& [camera, members] : byCamera) {
        if (members.size() < _options.minExamples) continue;
        Centroid c;
        c.members = members.size();
        c.mean.assign(ThumbnailFeatures::kSize, 0.f);
        for (const auto* f : members)
            for (size_t i = 0; i < f->size(); ++i) c.mean[i] += (*f)[i];
        for (auto& v : c.mean) v /= float(members.size());
        double sq = 0;
        for (const auto* f : members) sq += std::pow(ThumbnailFeatures::distance(*f, c.mean), 2);
        c.spread = float(std::sqrt(sq / double(members.size())));
        centroids.emplace(camera, std::move(c));
    }
    // With few examples the measured spread understates the real one.
    float floorSpread = 0;
    for (const auto& [camera, c] : centroids) floorSpread = std::max(floorSpread, c.spread);
    floorSpread *= 0.5f;

    auto nearest = [&](const std::vector<float>& f) {
        Nearest n;
        for (const auto& [camera, c] : centroids) {
            const float d = ThumbnailFeatures::distance(f, c.mean);
            if (d < n.distance) {
                n.second = n.distance;
                n.distance = d;
                n.camera = camera;
            } else if (d < n.second) {
                n.second = d;
            }
        }
        if (n.camera >= 0 && centroids.size() >= 2) {
            const Centroid& c = centroids.at(n.camera);
            const float reach = _options.spreadFactor * std::max(c.spread, floorSpread);
            n.confident = n.distance <= reach && n.second >= _options.marginRatio * n.distance;
        }
        return n;
    };

    const std::set<int> expected = pillarsSeen ? std::set<int>{0, 1, 2, 3, 4, 5} : std::set<int>{0, 1, 2, 3};
    std::map<std::string, std::vector<const ClassifierClip*>> events;
    for (const auto& c : clips)
        if (c.eventKey && !c.eventKey->empty()) events[*c.eventKey].push_back(&c);

    std::set<std::string> settled;
    for (const auto& [key, members] : events) {
        if (cancelled && cancelled()) return outcome;
        std::set<int> known;
        std::vector<const ClassifierClip*> unknown;
        for (const auto* m : members) {
            if (m->camera)
                known.insert(*m->camera);
            else
                unknown.push_back(m);
        }
        if (unknown.size() != 1) continue;
        std::vector<int> missing;
        for (int cam : expected)
            if (!known.count(cam)) missing.push_back(cam);
        if (missing.size() != 1 || known.size() + 1 != expected.size()) continue;
        const ClassifierClip& clip = *unknown.front();
        // The picture may contradict the elimination (a clip of another drive or a duplicate).
        if (clip.features && clip.features->size() == ThumbnailFeatures::kSize) {
            const Nearest n = nearest(*clip.features);
            if (n.confident && n.camera != missing.front()) continue;
        }
        outcome.labelled.push_back({clip.id, missing.front(), "ml_elimination", 1.0f});
        settled.insert(clip.id);
        if (onAttempt) onAttempt(clip.id);
    }

    for (const auto& c : clips) {
        if (c.camera || settled.count(c.id)) continue;
        if (cancelled && cancelled()) return outcome;
        if (c.features && c.features->size() == ThumbnailFeatures::kSize) {
            const Nearest n = nearest(*c.features);
            if (n.confident) {
                const float score = std::isfinite(n.second) ? 1.0f - n.distance / n.second : 1.0f;
                outcome.labelled.push_back({c.id, n.camera, "ml_centroid", score});
            } else {
                outcome.uncertain.push_back(c.id);
            }
        } else {
            outcome.uncertain.push_back(c.id);
        }
        if (onAttempt) onAttempt(c.id);
    }
    return outcome;
}

}  // namespace quintrel::media
