#include "export/clip_exporter.h"

#include <unistd.h>

#include <exception>
#include <set>
#include <stdexcept>

#include "export/index_rebuilder.h"
#include "export/safe_file_name.h"
#include "export/verified_copier.h"
#include "media/media_walker.h"
#include "mp4/clip_validator.h"

namespace quintrel::exporting {

bool outcome::isSaved(const std::string& text) {
    return text == kPublished || text == kPublishedUnverified || text == kAuthenticPartial ||
           text == kRepaired || text == kRepairedTimingEstimated;
}

namespace {

// Closes the new file; removes it unless the copy was kept.
class PendingFile {
  public:
    PendingFile(const DestinationFolder& folder, DestinationFolder::NewFile file)
        : _folder(folder), _file(std::move(file)) {}
    ~PendingFile() {
        if (_file.fd >= 0) ::close(_file.fd);
        if (!_kept) _folder.remove(_file.name);
    }
    int fd() const { return _file.fd; }
    const DestinationFolder::NewFile& file() const { return _file; }
    void keep() {
        _kept = true;
        if (::close(_file.fd) != 0) {
            _file.fd = -1;
            _kept = false;
            throw std::runtime_error("IO error: closing the copy failed");
        }
        _file.fd = -1;
    }

  private:
    const DestinationFolder& _folder;
    DestinationFolder::NewFile _file;
    bool _kept = false;
};

void nameRow(ExportRow& row, const DestinationFolder::NewFile& file) {
    row.writtenName = file.name;
    if (file.renamed) row.uniqueFilename = file.name;
}

}  // namespace

ExportRow ClipExporter::copyAsFound(const ExportItem& item, const char* outcomeText) {
    ExportRow row;
    row.clipId = item.clipId;
    row.wantedName = item.wantedName;
    PendingFile file(_destination, _destination.create(SafeFileName::make(item.wantedName)));
    std::optional<VerifiedCopier::DirectSource> direct;
    if (item.directFile && !item.directExtents.empty())
        direct = VerifiedCopier::DirectSource{item.directFile->fd(), item.directExtents};
    const CopyReport copy = VerifiedCopier::copy(*item.bytes, file.fd(), direct);
    file.keep();
    nameRow(row, file.file());
    row.outcome = outcomeText;
    row.bytes = copy.bytes;
    return row;
}

std::optional<ExportRow> ClipExporter::rebuild(const ExportItem& item) {
    std::string error;
    auto walk = media::MediaWalker::walk(*item.bytes, error);
    if (!walk) return std::nullopt;
    std::vector<media::ReferenceClip> refs;
    if (item.references) refs = item.references();
    const auto configs = media::candidateConfigs(*walk, refs, _configs);
    for (const auto& config : configs) {
        ExportRow row;
        row.clipId = item.clipId;
        row.wantedName = item.wantedName;
        PendingFile file(_destination, _destination.create(SafeFileName::make(item.wantedName)));
        try {
            const RebuildReport report = IndexRebuilder::rebuild(*item.bytes, *walk, config, file.fd());
            file.keep();
            nameRow(row, file.file());
            row.rebuilt = true;
            row.timingEstimated = report.timingEstimated;
            row.outcome = report.timingEstimated ? outcome::kRepairedTimingEstimated : outcome::kRepaired;
            row.bytes = report.bytes;
            return row;
        } catch (const std::exception& e) {
            const std::string text = e.what();
            if (text == "operation cancelled" || text.rfind("IO error:", 0) == 0) throw;
            // Another sibling's parameter sets may fit; the file is removed and made again.
        }
    }
    return std::nullopt;
}

ExportRow ClipExporter::exportOne(const ExportItem& item) {
    ExportRow row;
    row.clipId = item.clipId;
    row.wantedName = item.wantedName;
    try {
        if (item.encrypted) {
            row.outcome = outcome::kSkippedEncrypted;
            row.skipped = true;
            return row;
        }
        if (!item.bytes)
            throw std::runtime_error(item.readError.empty() ? "IO error: the clip cannot be read"
                                                            : item.readError);
        if (item.bytes->size() == 0) throw std::runtime_error("the clip has no bytes");
        mp4::ValidateOptions options;
        options.check = mp4::SampleCheck::sampled;
        options.knownLength = item.bytes->size();
        const auto validation = mp4::ClipValidator::validate(*item.bytes, options);
        switch (validation.verdict) {
            case mp4::ClipVerdict::intact:
                return copyAsFound(item, outcome::kPublished);
            case mp4::ClipVerdict::partial:
                return copyAsFound(item, outcome::kAuthenticPartial);
            case mp4::ClipVerdict::mediaIncomplete:
                if (auto rebuilt = rebuild(item)) return *rebuilt;
                return copyAsFound(item, outcome::kPublishedUnverified);
            default:
                return copyAsFound(item, outcome::kPublishedUnverified);
        }
    } catch (const std::exception& e) {
        row.outcome = outcome::kFailed;
        row.error = e.what();
        row.writtenName.clear();
        row.uniqueFilename.reset();
    }
    return row;
}

std::vector<ExportRow> ClipExporter::exportAll(const std::vector<ExportItem>& items,
                                               const std::function<void(const ExportRow&)>& onRow) {
    std::vector<ExportRow> rows;
    std::set<std::string> done;
    for (const auto& item : items) {
        if (_cancel.cancelled()) break;
        ExportRow row;
        if (!done.insert(item.clipId).second) {
            row.clipId = item.clipId;
            row.wantedName = item.wantedName;
            row.outcome = outcome::kSkippedDuplicate;
            row.skipped = true;
        } else {
            row = exportOne(item);
        }
        if (onRow) onRow(row);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace quintrel::exporting
