#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quintrel::store {

// Same order and indices as the wire's camera enumeration.
enum class CameraPosition : int32_t {
    front,
    back,
    leftRepeater,
    rightRepeater,
    leftPillar,
    rightPillar,
    unknown
};

// "front", "back", "left_repeater", ... as the car writes them; "unknown" for unknown.
const char* cameraFileName(CameraPosition c);
std::optional<CameraPosition> cameraFromFileName(const std::string& name);

// One run of source bytes; a clip's extents, in order, are its file's bytes.
struct SourceExtent {
    uint64_t sourceOffset = 0;
    uint64_t length = 0;
    friend bool operator==(const SourceExtent&, const SourceExtent&) = default;
};

struct Confidence {
    int32_t score = 0;  // 0..100
    std::vector<std::string> reasons;
    friend bool operator==(const Confidence&, const Confidence&) = default;
};

// Where a clip's bytes came from: an existing file, or a deleted entry or carved data.
// Stored and sent as "live" and "deleted".
enum class Origin { live, deleted };
const char* originText(Origin origin);
Origin originFromText(const std::string& text);  // anything but "live" reads as deleted

// What the core concluded about a clip's content. Stored and sent as "intact", "partial",
// "media_incomplete", "content_failure", "pending" (encrypted, not yet decrypted), "repaired",
// "unreadable_source" and "key_unavailable" (encrypted clips that could not be looked at).
enum class Assessment {
    intact,
    partial,
    mediaIncomplete,
    contentFailure,
    pending,
    repaired,
    unreadableSource,
    keyUnavailable
};
const char* assessmentText(Assessment assessment);
// An unknown stored text reads as a content failure, so it is never offered as recoverable.
Assessment assessmentFromText(const std::string& text);

// Whether a clip's result can be recovered. Stored and sent as "recoverable", "pending" and
// "unrecoverable".
enum class Disposition { recoverable, pending, unrecoverable };
const char* dispositionText(Disposition disposition);
Disposition dispositionFromText(const std::string& text);  // unknown reads as pending

// What the core established about a clip's content and names.
struct ClipFacts {
    Origin origin = Origin::live;
    Assessment assessment = Assessment::pending;
    std::vector<std::string> evidence;  // tags such as "fat_chain_reassembly"
    std::string nameSource;             // "directory_entry", "deleted_directory_match", "carved", "ml_..."
    std::optional<int64_t> factTime;    // seconds since the epoch, from the name read as UTC
    std::optional<std::string> timestampText;  // "yyyy-MM-dd_HH-mm-ss" as in the file name
    std::string timeBasis;                     // "local_wall", "estimated", "unverified"
    std::string layout;                        // "contiguous", "fat_chain", "free_cluster_run", "encrypted"
    std::string codec;                         // "h264", "hevc" or ""
    int64_t sampleCount = 0;
    std::string validation;                       // short text: what the validation found
    std::optional<std::string> deletedEntryName;  // the deleted directory entry the data was matched to
    friend bool operator==(const ClipFacts&, const ClipFacts&) = default;
};

// A clip as the store keeps it. Paths and names here are data read from the media:
// never use them to build a path that is opened or written.
struct ClipRecord {
    std::string id;
    uint64_t diskOffset = 0;  // first byte on the source (= extents.front().sourceOffset)
    uint64_t size = 0;        // bytes of the clip (= sum of the extents)
    // The clip's bytes in order. For a mounted-drive project (meta "kind" = "mounted") they are offsets
    // inside the clip's own file, which MountedFolderSource::openFile opens by sourcePath without its
    // leading '/'.
    std::vector<SourceExtent> extents;
    CameraPosition camera = CameraPosition::unknown;
    int64_t timestamp = 0;
    std::string filename;
    std::optional<std::string> sourcePath;  // path inside the volume, "/TeslaCam/..."
    std::optional<std::string> folder;      // "RecentClips", "SavedClips", "SentryClips", "EncryptedClips"
    std::optional<std::string> eventName;   // the event folder's name for saved and Sentry clips
    std::optional<Confidence> confidence;
    std::optional<int32_t> videoWidth;
    std::optional<int32_t> videoHeight;
    std::optional<int32_t> durationMs;
    std::optional<int64_t> recoveredAt;
    std::optional<std::string> originalFilename;
    bool repaired = false;
    bool encrypted = false;
    std::optional<std::vector<uint8_t>> decryptionData;
    ClipFacts facts;
    std::optional<Disposition> disposition;  // nullopt while the core has given none
    friend bool operator==(const ClipRecord&, const ClipRecord&) = default;
};

// Fields of a stored clip that later work (thumbnails, classifier, export) may change.
// Each engaged field replaces the stored value; the rest stays.
struct ClipUpdate {
    std::optional<CameraPosition> camera;
    std::optional<std::string> nameSource;
    std::optional<Assessment> assessment;
    std::optional<std::vector<std::string>> evidence;
    std::optional<bool> repaired;
    std::optional<int64_t> recoveredAt;
    std::optional<int32_t> videoWidth;
    std::optional<int32_t> videoHeight;
    std::optional<int32_t> durationMs;
    std::optional<Confidence> confidence;
    std::optional<Disposition> disposition;
    std::optional<std::vector<uint8_t>> decryptionData;
};

struct ClipDisposition {
    std::string clipId;
    Disposition disposition = Disposition::pending;
};

struct ThumbnailRecord {
    std::string clipId;
    std::vector<uint8_t> jpeg;
    std::optional<int64_t> imageStamp;
    std::optional<std::string> label;
    std::optional<float> labelScore;
};

// A saved or Sentry event folder and its event.json as found on the source.
struct EventRecord {
    std::string folder;                     // "SavedClips" or "SentryClips"
    std::string name;                       // the event folder's name
    std::optional<std::string> sourcePath;  // of event.json inside the volume
    std::vector<SourceExtent> jsonExtents;  // event.json's bytes on the source
    std::optional<std::string> json;        // its content, when readable and small
    bool deleted = false;
    friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// How far a project's results are: discovery done and results open, or final.
enum class ResultPhase { discoveryPending, completed };
// "discovery_pending", "completed": the stored and the wire's texts.
const char* resultPhaseText(ResultPhase phase);
std::optional<ResultPhase> resultPhaseFromText(const std::string& text);

// What a project's source is: "legacy" (scanned without a scope), "image", "raw_device", "mounted",
// "image_live", stored as these texts.
enum class ProjectKind { legacy, image, rawDevice, mounted, imageLive };
const char* projectKindText(ProjectKind kind);
std::optional<ProjectKind> projectKindFromText(const std::string& text);

struct ResultCounts {
    int64_t recoverableCount = 0;
    int64_t deletedCount = 0;
    int64_t totalSize = 0;
    int64_t pendingCount = 0;
    std::optional<ResultPhase> phase;
};

}  // namespace quintrel::store
