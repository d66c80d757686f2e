#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "export/clip_exporter.h"
#include "media/cancel_flag.h"

namespace quintrel::exporting {

struct BatchClip {
    std::string id;
    uint64_t diskOffset = 0;
    uint64_t size = 0;
    std::optional<std::string> originalFilename;
    std::optional<std::string> sourcePath;  // the folder on the source that holds the clip
    std::string filename;
};

struct BatchExportResult {
    int64_t saved = 0;
    int64_t failed = 0;
    int64_t skipped = 0;
    std::vector<ExportRow> rows;
};

// One chunk of a plain-clip export into a destination folder, with the project's store kept up to
// date (when a clip was recovered, and the repair of a rebuilt one).
class BatchExport {
  public:
    // Throws std::runtime_error when the export cannot start: the destination is missing or lies on
    // a drive being recovered ("destination_on_source:"), the source cannot be opened, or the
    // operation was cancelled before the first clip ("operation cancelled").
    static BatchExportResult run(const std::string& projectId, const std::string& imagePath,
                                 const std::vector<BatchClip>& clips, const std::string& destination,
                                 media::CancelFlag cancel);

    // Copies the event.json of each listed clip's event beside the exported clips; answers how many
    // were written. Throws std::runtime_error ("event details not copied: ...") naming the sidecars
    // that were left out, after writing the others. An event with a clip among renamedClips (saved
    // as a numbered copy) gets a numbered copy of its details beside it.
    static uint32_t sidecars(const std::string& projectId, const std::string& imagePath,
                             const std::string& destination, const std::vector<std::string>& clipIds,
                             media::CancelFlag cancel, const std::set<std::string>& renamedClips = {});
};

}  // namespace quintrel::exporting
