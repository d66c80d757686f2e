#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/clip_source.h"
#include "media/reference_configs.h"
#include "store/clip_record.h"
#include "store/project_store.h"

namespace quintrel::media {

// A project's source and stored clips as media and export work needs them. The store connection
// is used under this object's lock, so the decode threads of a batch can share one instance.
class ProjectMedia {
  public:
    // Opens the source read-only (throws source::SourceError) and the project's store when it has
    // one; a project without a store still reads clips by their offset and size.
    ProjectMedia(const std::string& projectId, const std::string& imagePath);
    // Keeps what the reads learnt of the drive's areas in the project's store.
    ~ProjectMedia();
    ProjectMedia(const ProjectMedia&) = delete;
    ProjectMedia& operator=(const ProjectMedia&) = delete;

    bool hasStore() const { return _store.has_value(); }
    const std::shared_ptr<ClipSource>& source() const { return _source; }

    std::optional<store::ClipRecord> record(const std::string& clipId);

    // The clip's bytes: its stored extents (or its file in a mounted folder) when the record matches
    // the offset and size asked for, else that plain range of the source.
    std::shared_ptr<const ClipBytes> bytes(const std::string& clipId, uint64_t offset, uint64_t size,
                                           const std::optional<std::string>& relativePath = std::nullopt);
    std::shared_ptr<const ClipBytes> bytes(const store::ClipRecord& record) const;

    // Intact clips to borrow parameter sets and timing from: the same camera first, then the
    // clips recorded nearest on the source.
    std::vector<ReferenceClip> references(const std::string& clipId, size_t limit = 6);

    // Runs f with the store under the lock; nullopt when the project has no store.
    template <class F>
    auto withStore(F&& f) -> std::optional<decltype(f(std::declval<store::ProjectStore&>()))> {
        std::lock_guard lock(_mutex);
        if (!_store) return std::nullopt;
        return f(*_store);
    }

  private:
    std::shared_ptr<ClipSource> _source;
    std::mutex _mutex;
    std::optional<store::ProjectStore> _store;
    std::map<std::string, std::optional<store::ClipRecord>> _records;
    std::optional<std::vector<store::ClipRecord>> _all;
};

// Adds tags to an evidence list, keeping each once.
std::vector<std::string> withEvidence(std::vector<std::string> evidence,
                                      const std::vector<std::string>& tags);

}  // namespace quintrel::media
