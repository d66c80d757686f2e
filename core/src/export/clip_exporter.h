#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/destination_folder.h"
#include "media/cancel_flag.h"
#include "media/clip_source.h"
#include "media/reference_configs.h"
#include "mp4/byte_source.h"

namespace quintrel::exporting {

// Outcome texts of one exported clip as the application reads them.
namespace outcome {
inline constexpr const char* kPublished = "published";  // verified byte-exact copy of an intact clip
inline constexpr const char* kPublishedUnverified =
    "published_unverified";  // copied as found, video not verified
inline constexpr const char* kAuthenticPartial =
    "authentic_partial";                              // copied as found, only its start plays
inline constexpr const char* kRepaired = "repaired";  // index rebuilt, the stream's own timing
inline constexpr const char* kRepairedTimingEstimated = "repaired_timing_estimated";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kSkippedEncrypted = "skipped_encrypted";
inline constexpr const char* kSkippedDuplicate = "skipped_duplicate";

bool isSaved(const std::string& text);
}  // namespace outcome

struct ExportItem {
    std::string clipId;
    std::string wantedName;                        // the original name when known, else the name as found
    std::shared_ptr<const mp4::ByteSource> bytes;  // null when the clip could not be read
    std::string readError;
    bool encrypted = false;
    // The same bytes as ranges of an image file, so that the kernel can copy them.
    std::shared_ptr<const media::DirectFile> directFile;
    std::vector<source::Extent> directExtents;
    // Healthy siblings for rebuilding the index of a clip without one, best first.
    std::function<std::vector<media::ReferenceClip>()> references;
};

struct ExportRow {
    std::string clipId;
    std::string wantedName;
    std::string writtenName;                    // empty when nothing was written
    std::optional<std::string> uniqueFilename;  // set when the wanted name was taken
    std::string outcome;
    std::optional<std::string> error;
    uint64_t bytes = 0;
    bool timingEstimated = false;
    bool rebuilt = false;
    bool skipped = false;

    bool saved() const { return outcome::isSaved(outcome); }
};

// Writes clips into a destination folder: intact and damaged clips as byte-exact verified copies,
// interrupted recordings with a rebuilt index. A failure is the clip's own; the batch goes on.
class ClipExporter {
  public:
    ClipExporter(const DestinationFolder& destination, media::CancelFlag cancel)
        : _destination(destination), _cancel(std::move(cancel)) {}

    ExportRow exportOne(const ExportItem& item);

    // Exports items in order and stops between clips once the cancel flag is set (a clip being
    // written is finished); answers a row for every clip it reached.
    std::vector<ExportRow> exportAll(const std::vector<ExportItem>& items,
                                     const std::function<void(const ExportRow&)>& onRow = {});

  private:
    ExportRow copyAsFound(const ExportItem& item, const char* outcomeText);
    std::optional<ExportRow> rebuild(const ExportItem& item);

    const DestinationFolder& _destination;
    media::CancelFlag _cancel;
    media::ReferenceConfigs _configs;
};

}  // namespace quintrel::exporting
