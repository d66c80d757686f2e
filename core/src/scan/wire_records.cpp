#include "scan/wire_records.h"

#include <nlohmann/json.hpp>

namespace quintrel::scan {

std::optional<std::string> folderOnSource(const std::optional<std::string>& filePath) {
    if (!filePath) return std::nullopt;
    const size_t from = filePath->find_first_not_of('/');
    const size_t cut = filePath->rfind('/');
    if (from == std::string::npos || cut == std::string::npos || cut <= from) return std::nullopt;
    return filePath->substr(from, cut - from);
}

rec::RecoveredClip toWireClip(const store::ClipRecord& c) {
    rec::RecoveredClip w;
    w.id = c.id;
    w.diskOffset = c.diskOffset;
    w.size = c.size;
    w.cameraPosition = static_cast<rec::CameraPosition>(c.camera);
    w.timestamp = c.timestamp;
    w.filename = c.filename;
    w.sourcePath = folderOnSource(c.sourcePath);
    w.folder = c.folder;
    if (c.confidence) w.confidence = rec::RecoveryConfidence{c.confidence->score, c.confidence->reasons};
    w.videoWidth = c.videoWidth;
    w.videoHeight = c.videoHeight;
    w.durationMs = c.durationMs;
    w.recoveredAt = c.recoveredAt;
    w.unused13 = c.eventName;
    w.originalFilename = c.originalFilename;
    w.repaired = c.repaired;
    w.encrypted = c.encrypted;
    if (!c.facts.codec.empty()) w.unused18 = c.facts.codec;
    w.unused19 = static_cast<uint32_t>(c.extents.size());
    w.decryptionData = c.decryptionData;

    auto& f = w.facts;
    f.unused0 = "facts_v1";
    f.origin = store::originText(c.facts.origin);
    f.unused2 = c.folder;
    f.unused3 = c.facts.layout;
    f.unused4 = c.facts.codec;
    f.unused5 = c.facts.sampleCount;
    f.assessment = store::assessmentText(c.facts.assessment);
    f.unused7 = c.facts.deletedEntryName;
    f.unused8 = static_cast<int64_t>(c.extents.size());
    if (!c.extents.empty()) f.unused9 = c.extents.back().sourceOffset + c.extents.back().length;
    f.evidence = nlohmann::json(c.facts.evidence).dump();
    f.nameSource = c.facts.nameSource;
    f.unused13 = c.facts.validation;
    f.unused14 = store::dispositionText(c.disposition.value_or(store::Disposition::pending));
    f.factTime = c.facts.factTime;
    f.timestampText = c.facts.timestampText;
    f.timeBasis = c.facts.timeBasis;
    f.unused18 = store::cameraFileName(c.camera);
    return w;
}

std::vector<rec::RecoveredClip> toWireClips(const std::vector<store::ClipRecord>& clips) {
    std::vector<rec::RecoveredClip> out;
    out.reserve(clips.size());
    for (const auto& c : clips) out.push_back(toWireClip(c));
    return out;
}

rec::ScanProgressStatus toWireProgress(const ProgressSnapshot& p) {
    rec::ScanProgressStatus w;
    w.stage = static_cast<rec::ScanStage>(p.stage);
    w.bytesScanned = std::min(p.bytesScanned, p.totalBytes ? p.totalBytes : p.bytesScanned);
    w.totalBytes = p.totalBytes;
    w.clipsFound = p.clipsFound;
    w.bytesPerSecond = p.bytesPerSecond;
    w.stageDone = p.stageDone;
    w.stageTotal = p.stageTotal;
    return w;
}

rec::DeletedValidationProgress toWireDeletedValidation(const DeletedValidationSnapshot& d) {
    return rec::DeletedValidationProgress{d.candidatesChecked, d.candidatesTotal, d.freeSpaceIndexed,
                                          d.freeSpaceTotal};
}

rec::ProjectResultSnapshot toWireSnapshot(const store::ResultCounts& r) {
    std::optional<std::string> phase;
    if (r.phase) phase = store::resultPhaseText(*r.phase);
    return rec::ProjectResultSnapshot{r.recoverableCount, r.deletedCount, r.totalSize, r.pendingCount, phase};
}

rec::ProjectMetadataTrust toWireTrust(const TrustVerdict& t) {
    rec::ProjectMetadataTrust w;
    w.state = static_cast<rec::MetadataTrustState>(t.state);
    w.unused1 = t.detail;
    w.unused2 = t.state == TrustState::degraded || t.state == TrustState::dirtyOnly;
    w.liveClipsAffected = t.liveClipsAffected;
    return w;
}

rec::AutomaticSalvageProgress toWireSalvage(const SalvageProgress& p) {
    rec::AutomaticSalvageProgress w;
    w.phase = p.phase;
    w.done = p.done;
    w.total = p.total;
    return w;
}

}  // namespace quintrel::scan
