#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/clip_record.h"

struct sqlite3;

namespace quintrel::store {

// The per-project result store: one SQLite database (WAL) per project under the core's data root.
//
// Root: $QUINTREL_CORE_DATA_DIR when set, else $XDG_DATA_HOME/Velmora/core, else ~/.local/share/Velmora/core.
// A project's folder is named by a hash of its id, so no id can reach outside the root.
//
// Each ProjectStore owns one connection: open one per operation or thread, do not share it across
// threads. Readers never block on a running scan (WAL); writes are short transactions.
//
// Read API for media, export and classifier work:
//   loadClips()              every clip, in the core's order
//   findClip(id)             one clip with its extents, camera, event and names
//   clipsByCamera(camera)    the clips of one camera, in order
//   updateClip(id, update)   change facts after thumbnails, classification, repair or export
//   saveThumbnail / loadThumbnail / loadThumbnails / thumbnailCount
//   events()                 event folders with the source extents of their event.json
class ProjectStore {
  public:
    // createInFolder makes the results only inside a project folder that is already there (a scan's,
    // which holds its lock in it): a folder removed meanwhile is never made again.
    enum class OpenMode { openExisting, createIfMissing, createInFolder };

    static constexpr int kSchemaVersion = 1;

    static std::filesystem::path dataRoot();
    static std::filesystem::path projectFolder(const std::string& projectId);
    static bool exists(const std::string& projectId);

    // Throws std::runtime_error when the store cannot be opened, or with openExisting when the project
    // has none ("No stored results for project").
    static ProjectStore open(const std::string& projectId, OpenMode mode = OpenMode::openExisting);

    ProjectStore(ProjectStore&&) noexcept;
    ProjectStore& operator=(ProjectStore&&) noexcept;
    ~ProjectStore();

    const std::string& projectId() const { return _projectId; }

    // Project facts kept as key/value texts ("kind", "name", "source_path", "intent", "phase", ...).
    std::optional<std::string> meta(const std::string& key) const;
    void setMeta(const std::string& key, const std::string& value);
    void clearMeta(const std::string& key);

    // The results' phase; nullopt before discovery (or for a text this build does not know).
    std::optional<ResultPhase> phase() const;
    void setPhase(ResultPhase phase) { setMeta("phase", resultPhaseText(phase)); }
    // The stored kind; legacy when none is stored.
    ProjectKind kind() const;
    void setKind(ProjectKind kind) { setMeta("kind", projectKindText(kind)); }

    // Replaces the project's clips and events in one transaction (a scan's result). Thumbnails of clips
    // that are still present are kept.
    void replaceResults(const std::vector<ClipRecord>& clips, const std::vector<EventRecord>& events);

    std::vector<ClipRecord> loadClips() const;
    std::optional<ClipRecord> findClip(const std::string& clipId) const;
    std::vector<ClipRecord> clipsByCamera(CameraPosition camera) const;
    int64_t clipCount() const;
    int64_t encryptedCount() const;

    // Answers false when no clip has that id.
    bool updateClip(const std::string& clipId, const ClipUpdate& update);
    // Applies many updates in one transaction.
    void updateClips(const std::vector<std::pair<std::string, ClipUpdate>>& updates);

    std::vector<ClipDisposition> dispositions() const;
    ResultCounts resultCounts() const;

    void saveThumbnail(const ThumbnailRecord& thumbnail);
    std::optional<ThumbnailRecord> loadThumbnail(const std::string& clipId) const;
    std::vector<ThumbnailRecord> loadThumbnails(const std::vector<std::string>& clipIds) const;
    std::vector<ThumbnailRecord> loadAllThumbnails() const;
    int64_t thumbnailCount() const;

    std::vector<EventRecord> events() const;

  private:
    ProjectStore(std::string projectId, sqlite3* db);
    void migrate();

    std::string _projectId;
    sqlite3* _db = nullptr;
};

}  // namespace quintrel::store
