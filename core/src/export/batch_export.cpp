#include "export/batch_export.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

#include "export/destination_check.h"
#include "export/destination_folder.h"
#include "export/sidecar_exporter.h"
#include "media/project_media.h"
#include "source/unreadable_ranges.h"
#include "store/project_store.h"

namespace quintrel::exporting {
namespace {

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void refuseDestinationOnSource(const std::string& imagePath, const std::string& destination) {
    if (destinationEndangersSource(imagePath, destination)) {
        throw std::runtime_error(
            "destination_on_source: the destination folder is on the drive being recovered");
    }
}

// A clip's file in a mounted folder from the folder it lies in and its name as found there, for a
// clip the project's store does not know.
std::optional<std::string> fileIn(const std::optional<std::string>& folder, const std::string& name) {
    if (!folder || folder->empty() || name.empty()) return std::nullopt;
    return *folder + "/" + name;
}

}  // namespace

BatchExportResult BatchExport::run(const std::string& projectId, const std::string& imagePath,
                                   const std::vector<BatchClip>& clips, const std::string& destination,
                                   media::CancelFlag cancel) {
    if (cancel.cancelled()) throw std::runtime_error("operation cancelled");
    DestinationFolder folder(destination);
    refuseDestinationOnSource(imagePath, destination);
    media::ProjectMedia media(projectId, imagePath);

    std::vector<ExportItem> items;
    items.reserve(clips.size());
    for (const auto& c : clips) {
        ExportItem item;
        item.clipId = c.id;
        item.wantedName =
            c.originalFilename && !c.originalFilename->empty() ? *c.originalFilename : c.filename;
        const auto record = media.record(c.id);
        item.encrypted = record && record->encrypted;
        if (record) {
            item.assessment = record->facts.assessment;
            item.proofUnfinished = std::find(record->facts.evidence.begin(), record->facts.evidence.end(),
                                             "frame_check_unfinished") != record->facts.evidence.end();
        }
        // The project's store knows its clips: a record it does not hold, or one whose place
        // disagrees with it, would publish other bytes under this clip's id and name.
        if (media.hasStore() && !record) {
            item.readError = "no such clip in the project: " + c.id;
            items.push_back(std::move(item));
            continue;
        }
        if (record && (record->diskOffset != c.diskOffset || record->size != c.size)) {
            item.encrypted = false;
            item.readError = "the clip's offset and size disagree with the project's record of " + c.id;
            items.push_back(std::move(item));
            continue;
        }
        if (!item.encrypted) {
            try {
                item.bytes = media.bytes(c.id, c.diskOffset, c.size, fileIn(c.sourcePath, c.filename));
                // A clip the source no longer holds in full is not saved cut short.
                if (c.size && item.bytes->size() < c.size) {
                    item.bytes.reset();
                    item.readError = "IO error: the clip runs past the end of the source";
                }
            } catch (const std::exception& e) {
                item.readError = e.what();
            }
        }
        item.references = [&media, id = c.id] { return media.references(id); };
        items.push_back(std::move(item));
    }

    BatchExportResult result;
    ClipExporter exporter(folder, cancel);
    result.rows = exporter.exportAll(items, [&](const ExportRow& row) {
        // A copy that failed on bytes the drive could not read still says what they were.
        if (!row.saved() && !row.unreadable) return;
        auto record = media.record(row.clipId);
        if (!record) return;
        store::ClipUpdate update;
        if (row.saved()) update.recoveredAt = nowSeconds();
        if (row.rebuilt) {
            update.repaired = true;
            std::vector<std::string> tags{"h264_index_rebuild"};
            if (row.timingEstimated) tags.push_back("playback_timing_estimated");
            update.evidence = media::withEvidence(record->facts.evidence, tags);
        }
        // The copy has zeros where the drive failed: the clip says so from now on. The copy read
        // every byte, so its word replaces what the scan's reads found.
        if (row.unreadable) {
            if (record->facts.assessment == store::Assessment::intact)
                update.assessment = store::Assessment::partial;
            if (record->confidence) {
                store::Confidence confidence = *record->confidence;
                const std::string suffix = source::kUnreadableSuffix;
                std::erase_if(confidence.reasons, [&](const std::string& r) {
                    return r.size() >= suffix.size() &&
                           r.compare(r.size() - suffix.size(), suffix.size(), suffix) == 0;
                });
                confidence.reasons.push_back(*row.unreadable);
                confidence.score = std::min(confidence.score, 60);
                update.confidence = std::move(confidence);
            }
        }
        try {
            media.withStore([&](store::ProjectStore& db) { return db.updateClip(row.clipId, update); });
        } catch (const std::exception&) {
            // The clip is saved; a store that cannot take the note does not undo that.
        }
    });
    for (const auto& row : result.rows) {
        if (row.saved())
            ++result.saved;
        else if (row.skipped)
            ++result.skipped;
        else
            ++result.failed;
    }
    return result;
}

uint32_t BatchExport::sidecars(const std::string& projectId, const std::string& imagePath,
                               const std::string& destination, const std::vector<std::string>& clipIds,
                               media::CancelFlag cancel, const std::set<std::string>& renamedClips) {
    if (cancel.cancelled()) throw std::runtime_error("operation cancelled");
    if (clipIds.empty() || !store::ProjectStore::exists(projectId)) return 0;
    DestinationFolder folder(destination);
    refuseDestinationOnSource(imagePath, destination);
    media::ProjectMedia media(projectId, imagePath);
    const auto events = media.withStore([](store::ProjectStore& db) { return db.events(); })
                            .value_or(std::vector<store::EventRecord>{});
    std::map<std::pair<std::string, std::string>, const store::EventRecord*> byKey;
    for (const auto& e : events) {
        // A live event folder wins over a deleted one of the same name.
        auto& slot = byKey[{e.folder, e.name}];
        if (!slot || (slot->deleted && !e.deleted)) slot = &e;
    }
    std::vector<EventSidecar> sidecars;
    std::map<std::string, size_t> sidecarOf;
    for (const auto& id : clipIds) {
        const auto record = media.record(id);
        if (!record || !record->eventName || !record->folder) continue;
        const auto it = byKey.find({*record->folder, *record->eventName});
        if (it == byKey.end()) continue;
        const store::EventRecord& event = *it->second;
        // An event folder without event.json has nothing to copy.
        if (!event.sourcePath && event.jsonExtents.empty() && !event.json) continue;
        EventSidecar sidecar;
        sidecar.eventName = event.name;
        sidecar.besideRenamedCopies = renamedClips.count(id) > 0;
        try {
            if (media.source()->isFolder()) {
                if (event.sourcePath) sidecar.bytes = media.source()->clip(0, 0, {}, event.sourcePath);
            } else if (!event.jsonExtents.empty()) {
                std::vector<source::Extent> extents;
                uint64_t size = 0;
                for (const auto& e : event.jsonExtents) {
                    extents.push_back({e.sourceOffset, e.length});
                    size += e.length;
                }
                sidecar.bytes = media.source()->clip(extents.front().sourceOffset, size, extents);
            }
        } catch (const std::exception&) {
            sidecar.bytes.reset();
        }
        if (!sidecar.bytes) sidecar.text = event.json;
        // One sidecar per event is written: it goes beside numbered copies when any clip of the event
        // became one.
        const auto [first, added] = sidecarOf.try_emplace(sidecar.eventName, sidecars.size());
        if (!added) {
            sidecars[first->second].besideRenamedCopies |= sidecar.besideRenamedCopies;
            continue;
        }
        sidecars.push_back(std::move(sidecar));
    }
    const auto report = SidecarExporter::write(folder, sidecars);
    // The count does not reach the user; a failure text does.
    if (!report.problems.empty()) throw std::runtime_error(SidecarExporter::problemText(report.problems));
    return report.written;
}

}  // namespace quintrel::exporting
