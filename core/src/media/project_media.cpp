#include "media/project_media.h"

#include <algorithm>

#include "store/drive_maps.h"

namespace quintrel::media {

ProjectMedia::ProjectMedia(const std::string& projectId, const std::string& imagePath)
    : _source(ClipSource::open(imagePath, projectId)) {
    if (store::ProjectStore::exists(projectId)) _store.emplace(store::ProjectStore::open(projectId));
}

ProjectMedia::~ProjectMedia() {
    try {
        std::lock_guard lock(_mutex);
        if (_store && !_source->isFolder()) store::saveProjectDriveMap(*_store);
    } catch (const std::exception&) {
        // The map stays in memory for the project's next stage.
    }
}

std::optional<store::ClipRecord> ProjectMedia::record(const std::string& clipId) {
    std::lock_guard lock(_mutex);
    if (!_store) return std::nullopt;
    if (auto it = _records.find(clipId); it != _records.end()) return it->second;
    auto found = _store->findClip(clipId);
    _records.emplace(clipId, found);
    return found;
}

std::shared_ptr<const ClipBytes> ProjectMedia::bytes(const store::ClipRecord& r) const {
    std::vector<source::Extent> extents;
    extents.reserve(r.extents.size());
    for (const auto& e : r.extents) extents.push_back({e.sourceOffset, e.length});
    return _source->clip(r.diskOffset, r.size, extents, r.sourcePath);
}

std::shared_ptr<const ClipBytes> ProjectMedia::bytes(const std::string& clipId, uint64_t offset,
                                                     uint64_t size,
                                                     const std::optional<std::string>& relativePath) {
    if (auto r = record(clipId)) {
        // The store's own path of the file wins over what the caller rebuilt from folder and name.
        if (_source->isFolder())
            return _source->clip(offset, size ? size : r->size, {},
                                 r->sourcePath ? r->sourcePath : relativePath);
        if (r->diskOffset == offset && r->size == size) return bytes(*r);
    }
    return _source->clip(offset, size, {}, relativePath);
}

std::vector<ReferenceClip> ProjectMedia::references(const std::string& clipId, size_t limit) {
    const auto target = record(clipId);
    std::vector<store::ClipRecord> candidates;
    {
        std::lock_guard lock(_mutex);
        if (!_store) return {};
        if (!_all) _all = _store->loadClips();
        for (const auto& c : *_all) {
            if (c.id == clipId || c.encrypted || c.size == 0 ||
                c.facts.assessment != store::Assessment::intact)
                continue;
            candidates.push_back(c);
        }
    }
    const auto camera = target ? target->camera : store::CameraPosition::unknown;
    const uint64_t at = target ? target->diskOffset : 0;
    auto rank = [&](const store::ClipRecord& c) {
        const bool sameCamera = camera != store::CameraPosition::unknown && c.camera == camera;
        const uint64_t distance = c.diskOffset > at ? c.diskOffset - at : at - c.diskOffset;
        return std::pair<int, uint64_t>(sameCamera ? 0 : 1, distance);
    };
    std::sort(candidates.begin(), candidates.end(),
              [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    std::vector<ReferenceClip> out;
    for (const auto& c : candidates) {
        if (out.size() >= limit) break;
        try {
            out.push_back({c.id, bytes(c)});
        } catch (const std::exception&) {
            // An unreadable sibling is simply not a reference.
        }
    }
    return out;
}

std::vector<std::string> withEvidence(std::vector<std::string> evidence,
                                      const std::vector<std::string>& tags) {
    for (const auto& t : tags)
        if (std::find(evidence.begin(), evidence.end(), t) == evidence.end()) evidence.push_back(t);
    return evidence;
}

}  // namespace quintrel::media
