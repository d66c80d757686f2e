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
#include "store/clip_record.h"

namespace quintrel::exporting {

// What became of one exported clip.
enum class ExportOutcome {
    published,                // verified byte-exact copy of an intact clip
    publishedUnverified,      // copied as found, video not verified
    authenticPartial,         // copied as found, only its start plays
    repaired,                 // index rebuilt, the stream's own timing
    repairedTimingEstimated,  // index rebuilt, frame times borrowed or assumed
    failed,
    skippedEncrypted,
    skippedDuplicate,
};

// The outcome's text as the application reads it.
const char* outcomeText(ExportOutcome outcome);
bool isSaved(ExportOutcome outcome);

struct ExportItem {
    std::string clipId;
    std::string wantedName;                        // the original name when known, else the name as found
    std::shared_ptr<const mp4::ByteSource> bytes;  // null when the clip could not be read
    std::string readError;
    bool encrypted = false;
    // What the scan's proof found of the clip's frames, when the store holds it: a copy is verified
    // as a copy, and only a clip the proof found intact is called intact.
    std::optional<store::Assessment> assessment;
    // The proof of its frames was stopped before it ended (a cancelled finish): not proven either way.
    bool proofUnfinished = false;
    // Healthy siblings for rebuilding the index of a clip without one, best first.
    std::function<std::vector<media::ReferenceClip>()> references;
};

struct ExportRow {
    std::string clipId;
    std::string wantedName;
    std::string writtenName;                    // empty when nothing was written
    std::optional<std::string> uniqueFilename;  // set when the wanted name was taken
    ExportOutcome outcome = ExportOutcome::failed;
    std::optional<std::string> error;
    uint64_t bytes = 0;
    bool timingEstimated = false;
    bool rebuilt = false;
    bool skipped = false;
    // Saved with zeros where the source could not be read: what and where, e.g. "64 KiB at 12.3 MB
    // cannot be read from the drive".
    std::optional<std::string> unreadable;

    bool saved() const { return isSaved(outcome); }
};

// Writes clips into a destination folder: intact and damaged clips as byte-exact copies proven by
// reading them back from the destination's medium, interrupted recordings with a rebuilt index. A
// saved clip is flushed to the medium, its folder entry too. A failure is the clip's own; the
// batch goes on.
class ClipExporter {
  public:
    ClipExporter(const DestinationFolder& destination, media::CancelFlag cancel)
        : _destination(destination), _cancel(std::move(cancel)) {}

    ExportRow exportOne(const ExportItem& item);

    // Exports items in order and stops between clips once the cancel flag is set (a clip being
    // written is finished); answers a row for every clip it reached. Files are made in item order;
    // the copies are written, flushed and read back from the medium on other threads, several at
    // once; once all are proven and the folder is flushed, the rows reach onRow in item order.
    // Throws std::runtime_error ("IO error: ...") when the folder cannot be flushed.
    std::vector<ExportRow> exportAll(const std::vector<ExportItem>& items,
                                     const std::function<void(const ExportRow&)>& onRow = {});

    // A clip written into the destination; a plain copy still waits for its proof from the medium.
    struct Started;

  private:
    std::unique_ptr<Started> start(const ExportItem& item);
    std::unique_ptr<Started> copyAsFound(const ExportItem& item, ExportOutcome outcome);
    std::optional<ExportRow> rebuild(const ExportItem& item);

    const DestinationFolder& _destination;
    media::CancelFlag _cancel;
    media::ReferenceConfigs _configs;
};

}  // namespace quintrel::exporting
