#include "core_ops.h"
#include "scan/project_operations.h"
#include "scan/scan_service.h"
#include "scan/wire_records.h"
#include "store/project_store.h"

namespace quintrel::ops {

namespace {

using store::ProjectStore;

// A project the core has not scanned yet has no results; that is an empty answer, not an error.
std::optional<ProjectStore> openIfStored(const std::string& projectId) {
    scan::requireSupportedProjectId(projectId);
    if (!ProjectStore::exists(projectId)) return std::nullopt;
    return ProjectStore::open(projectId);
}

ProjectStore openScoped(const std::string& projectId) {
    scan::requireSupportedProjectId(projectId);
    if (!scan::isScopedProjectId(projectId)) throw std::runtime_error("Unsupported scoped project ID");
    if (!ProjectStore::exists(projectId)) throw std::runtime_error("Unknown scoped project " + projectId);
    return ProjectStore::open(projectId);
}

std::vector<rec::ClipResultDisposition> toWire(const std::vector<store::ClipDisposition>& dispositions) {
    std::vector<rec::ClipResultDisposition> out;
    for (const auto& d : dispositions) out.push_back({d.clipId, store::dispositionText(d.disposition)});
    return out;
}

}  // namespace

std::vector<rec::RecoveredClip> loadClips(const std::string& projectId) {
    auto store = openIfStored(projectId);
    return store ? scan::toWireClips(store->loadClips()) : std::vector<rec::RecoveredClip>{};
}

std::vector<rec::ClipResultDisposition> getResultDispositions(const std::string& projectId) {
    auto store = openIfStored(projectId);
    return store ? toWire(store->dispositions()) : std::vector<rec::ClipResultDisposition>{};
}

std::vector<rec::RecoveredClip> loadScopedClips(const std::string& projectId,
                                                const std::string& /*imagePath*/) {
    return scan::toWireClips(openScoped(projectId).loadClips());
}

std::vector<rec::ClipResultDisposition> getScopedResultDispositions(const std::string& projectId,
                                                                    const std::string& /*imagePath*/) {
    return toWire(openScoped(projectId).dispositions());
}

rec::ProjectResultSnapshot getProjectResultSnapshot(const std::string& projectId) {
    auto store = openIfStored(projectId);
    return store ? scan::toWireSnapshot(store->resultCounts()) : rec::ProjectResultSnapshot{};
}

rec::ProjectResultSnapshot getScopedProjectResultSnapshot(const std::string& projectId,
                                                          const std::string& /*imagePath*/) {
    return scan::toWireSnapshot(openScoped(projectId).resultCounts());
}

rec::ScopedRawHistoricalSnapshot getScopedRawHistoricalSnapshot(const std::string& projectId) {
    auto store = openScoped(projectId);
    rec::ScopedRawHistoricalSnapshot s;
    s.clips = scan::toWireClips(store.loadClips());
    for (const auto& t : store.loadAllThumbnails()) s.thumbnails.push_back({t.clipId, t.jpeg});
    s.dispositions = toWire(store.dispositions());
    auto counts = store.resultCounts();
    s.snapshot = scan::toWireSnapshot(counts);
    s.generation = std::stoll(store.meta("generation").value_or("0"));
    s.needsSourceWork = counts.phase != store::ResultPhase::completed;
    return s;
}

std::optional<std::string> getProjectResultPhaseStatus(const std::string& projectId) {
    auto store = openIfStored(projectId);
    auto phase = store ? store->phase() : std::nullopt;
    return phase ? std::optional<std::string>(store::resultPhaseText(*phase)) : std::nullopt;
}

std::string getScopedRecoveryIntent(const std::string& projectId) { return scan::scopedIntent(projectId); }

std::string createScopedRecoveryProject(const std::string& name, const std::string& sourcePath,
                                        const std::string& intent, const std::string& kind,
                                        const std::optional<std::string>& selectionAuthority) {
    return scan::createScopedProject(name, sourcePath, intent, kind, selectionAuthority);
}

bool reconcileRawProjectLayouts(const std::string& imagePath, const std::string& projectId) {
    return scan::reconcileLayouts(imagePath, projectId);
}

rec::ProjectMetadataTrust projectMetadataTrust(const std::string& projectId) {
    return scan::toWireTrust(scan::storedTrust(projectId));
}

int32_t getClipCount(const std::string& projectId) {
    auto store = openIfStored(projectId);
    return store ? static_cast<int32_t>(store->clipCount()) : 0;
}

rec::ClipCounts getClipCounts(const std::string& projectId) {
    scan::requireSupportedProjectId(projectId);
    if (auto job = scan::ScanService::instance().activeJob(projectId))
        return rec::ClipCounts{job->clipsFound(), job->encryptedFound()};
    auto store = openIfStored(projectId);
    return store ? rec::ClipCounts{store->clipCount(), store->encryptedCount()} : rec::ClipCounts{};
}

rec::ProjectProgressCounts getProjectProgressCounts(const std::string& projectId) {
    auto store = openIfStored(projectId);
    if (!store) return {};
    return rec::ProjectProgressCounts{store->clipCount(), store->encryptedCount(), store->thumbnailCount()};
}

void automaticallySalvageResultsProgress(const std::string& projectId,
                                         runtime::StreamSink<rec::AutomaticSalvageProgress>& sink) {
    // Failures travel as items with an error, which the consumers raise themselves.
    try {
        scan::runFinish(std::nullopt, projectId, scan::isScopedProjectId(projectId),
                        [&](const scan::SalvageProgress& p) { return sink.add(scan::toWireSalvage(p)); });
    } catch (const std::exception& e) {
        rec::AutomaticSalvageProgress failure;
        failure.error = e.what();
        sink.add(failure);
    }
}

}  // namespace quintrel::ops
