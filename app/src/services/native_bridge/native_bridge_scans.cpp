/*
 * Forwards scan, raw-device and proof requests to core_api and turns returned clips into app
 * models. The coroutines await _ensureInitialized before their core call, while the plain polling
 * functions return nullopt until _initialized is set. Scoped scans discard the core call's own
 * result and reload the clips through loadScopedClips. Two factory methods pack bridge calls into
 * structs of callbacks whose lambdas hold a raw pointer to this bridge, so the bridge must outlive
 * them.
 */
#include <QDebug>

#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "services/native_bridge/native_bridge.h"

// Asks for the project's dispositions only after the scan has ended, then merges both. If either
// core call throws, the error reaches the caller and no clips are returned. The strings are taken
// by value because a coroutine's reference parameters could dangle once it suspends.
QCoro::Task<QList<RecoveredClip>> NativeBridge::scanDiskImage(QString imagePath, QString projectId) {
    co_await _ensureInitialized();
    const auto clips = co_await core_api::scanDiskImageDiscovery(core_api::SourcePath{imagePath},
                                                                 core_api::ProjectId{projectId});
    const auto dispositions = co_await core_api::getResultDispositions(core_api::ProjectId{projectId});
    co_return convertCoreClipsWithDispositions(clips, dispositions);
}

// Takes the project before the path, the reverse of scanDiskImage; both are QString, so swapped
// arguments would still compile. If discovery throws, the reload is skipped and the error goes to
// the caller.
QCoro::Task<QList<RecoveredClip>> NativeBridge::scanScopedImageDiscovery(QString projectId,
                                                                         QString imagePath) {
    co_await _ensureInitialized();
    co_await core_api::scanScopedDiskImageDiscovery(core_api::SourcePath{imagePath},
                                                    core_api::ProjectId{projectId});
    co_return co_await loadScopedClips(projectId, imagePath);
}

QCoro::Task<QList<RecoveredClip>> NativeBridge::finishScopedImageResults(QString projectId,
                                                                         QString imagePath) {
    co_await _ensureInitialized();
    co_await core_api::finishScopedRecoveryResults(core_api::SourcePath{imagePath},
                                                   core_api::ProjectId{projectId});
    co_return co_await loadScopedClips(projectId, imagePath);
}

namespace {
// Converts in order, one model per core clip, and gives an empty list for empty input. No
// dispositions are looked up here, unlike in scanDiskImage.
QList<RecoveredClip> convertAll(const QList<core_bridge::RecoveredClip>& clips) {
    QList<RecoveredClip> models;
    models.reserve(clips.size());
    for (const auto& clip : clips) models.append(convertCoreClipToModel(clip));
    return models;
}
}  // namespace

QCoro::Task<QList<RecoveredClip>> NativeBridge::scanMountedDrive(QString imagePath, QString projectId) {
    co_await _ensureInitialized();
    const auto clips =
        co_await core_api::scanMountedDrive(core_api::SourcePath{imagePath}, core_api::ProjectId{projectId});
    co_return convertAll(clips);
}

QCoro::Task<QList<RecoveredClip>> NativeBridge::scanImageLiveClips(QString imagePath, QString projectId) {
    co_await _ensureInitialized();
    const auto clips = co_await core_api::scanImageLiveClips(core_api::SourcePath{imagePath},
                                                             core_api::ProjectId{projectId});
    co_return convertAll(clips);
}

// Not a coroutine, so it cannot wait for initialization and does not start it either: until then
// it returns nullopt without calling the core. Nothing suspends here, so the reference parameter
// stays valid for the whole call.
std::optional<core_bridge::ScanProgressStatus> NativeBridge::scanProgress(const QString& projectId) {
    if (!_initialized) return std::nullopt;
    return core_api::scanProgress(core_api::ProjectId{projectId});
}

std::optional<core_bridge::DeletedValidationProgress> NativeBridge::deletedValidationProgress(
    const QString& projectId) {
    if (!_initialized) return std::nullopt;
    return core_api::deletedValidationProgress(core_api::ProjectId{projectId});
}

// A cancel request made before initialization is done waits for it and is then sent, rather than
// being dropped.
QCoro::Task<bool> NativeBridge::cancelScan(QString projectId) {
    co_await _ensureInitialized();
    co_return co_await core_api::cancelScan(core_api::ProjectId{projectId});
}

// Lets the core name the reason for an error text without letting a failure of its own escape. If
// initialization or the lookup throws, the caller gets "other", so code that is already handling
// an error need not catch a second one.
QCoro::Task<QString> NativeBridge::scanFailureReason(QString errorText) {
    QString reason = QStringLiteral("other");
    try {
        co_await _ensureInitialized();
        reason = co_await core_api::scanFailureReason(errorText);
    } catch (...) {
        reason = QStringLiteral("other");
    }
    co_return reason;
}

// Falls back to "unknown" when initialization or the core call throws, so a failure shows up only
// as that label.
QCoro::Task<QString> NativeBridge::detectFilesystemLabel(QString imagePath) {
    QString label = QStringLiteral("unknown");
    try {
        co_await _ensureInitialized();
        label = co_await core_api::detectFilesystemLabel(core_api::SourcePath{imagePath});
    } catch (...) {
        label = QStringLiteral("unknown");
    }
    co_return label;
}

// Errors pass through here, unlike in detectFilesystemLabel, so false and an exception are two
// different outcomes for the caller.
QCoro::Task<bool> NativeBridge::validateDiskImage(QString imagePath) {
    co_await _ensureInitialized();
    co_return co_await core_api::validateDiskImage(core_api::SourcePath{imagePath});
}

QCoro::Task<core_bridge::RawDeviceSessionStatus> NativeBridge::beginRawDeviceSession(
    QString projectId, QString devicePath, QString sessionKey, std::function<bool()> cancelled) {
    co_await _ensureInitialized();
    // Initialization can take time, so cancellation is tested after it and before the core is
    // asked for a session. The callback is called without a test for empty and must be set. The
    // text is one that both isOperationCancelledError and isScanCancelledError look for.
    if (cancelled()) throw StateError(QStringLiteral("operation cancelled"));
    co_return co_await core_api::beginRawDeviceSession(core_api::ProjectId{projectId},
                                                       core_api::SourcePath{devicePath}, sessionKey);
}

QCoro::Task<bool> NativeBridge::endRawDeviceSession(QString projectId, QString sessionKey) {
    co_await _ensureInitialized();
    co_return co_await core_api::endRawDeviceSession(core_api::ProjectId{projectId}, sessionKey);
}

QCoro::Task<bool> NativeBridge::cancelRawDeviceSessionStart(QString projectId, QString sessionKey) {
    co_await _ensureInitialized();
    co_return co_await core_api::cancelRawDeviceSessionStart(core_api::ProjectId{projectId}, sessionKey);
}

std::optional<core_bridge::RawDeviceWait> NativeBridge::rawDeviceWait(const QString& projectId) {
    if (!_initialized) return std::nullopt;
    return core_api::rawDeviceWait(core_api::ProjectId{projectId});
}

QCoro::Task<bool> NativeBridge::cancelRawDeviceWait(QString projectId) {
    co_await _ensureInitialized();
    co_return co_await core_api::cancelRawDeviceWait(core_api::ProjectId{projectId});
}

QCoro::Task<qint64> NativeBridge::getScopedRawSourceGeneration(QString projectId) {
    co_await _ensureInitialized();
    co_return co_await core_api::getScopedRawSourceGeneration(core_api::ProjectId{projectId});
}

QCoro::Task<core_bridge::ScopedRawVisitAdmission> NativeBridge::admitScopedRawVisit(QString projectId,
                                                                                    QString devicePath,
                                                                                    QString visitId,
                                                                                    qint64 generation) {
    co_await _ensureInitialized();
    co_return co_await core_api::admitScopedRawVisit(core_api::ProjectId{projectId},
                                                     core_api::SourcePath{devicePath}, visitId, generation);
}

// Only beginHold consults isCurrent, so ending or cancelling a hold still goes through after the
// visit has stopped being current.
ScopedRawVisitBackend NativeBridge::scopedRawVisitBackend(std::function<bool()> isCurrent) {
    NativeBridge* bridge = this;
    ScopedRawVisitBackend backend;
    backend.sourceGeneration = [bridge](QString projectId) {
        return bridge->getScopedRawSourceGeneration(std::move(projectId));
    };
    backend.beginHold = [bridge, isCurrent](
                            QString projectId, QString devicePath,
                            QString visitId) -> QCoro::Task<core_bridge::RawDeviceSessionStatus> {
        // Built outside the awaited expression: GCC 12 destroys a lambda there twice.
        std::function<bool()> cancelled = [isCurrent] { return !isCurrent(); };
        // The visit id serves as the session key, so endHold and cancelHoldStart need the same id
        // to reach this session.
        auto starting = bridge->beginRawDeviceSession(projectId, devicePath, visitId, std::move(cancelled));
        const auto status = co_await starting;
        // A status without detail is not logged. From a text such as "A.b", section keeps "b", the
        // part after the first dot; a text without a dot would print as nothing.
        if (!status.detail.isEmpty()) {
            qDebug().noquote() << QStringLiteral("Scoped raw-device session for ") + projectId +
                                      QStringLiteral(": ") +
                                      core_bridge::toString(status.hold).section(QLatin1Char('.'), 1) +
                                      QStringLiteral(" (") +
                                      core_bridge::toString(status.holder).section(QLatin1Char('.'), 1) +
                                      QStringLiteral("; ") + status.detail + QStringLiteral(")");
        }
        co_return status;
    };
    backend.admitVisit = [bridge](QString projectId, QString devicePath, QString visitId, qint64 generation) {
        return bridge->admitScopedRawVisit(std::move(projectId), std::move(devicePath), std::move(visitId),
                                           generation);
    };
    backend.endHold = [bridge](QString projectId, QString visitId) -> QCoro::Task<void> {
        co_await bridge->endRawDeviceSession(projectId, visitId);
    };
    backend.cancelHoldStart = [bridge](QString projectId, QString visitId) -> QCoro::Task<void> {
        co_await bridge->cancelRawDeviceSessionStart(projectId, visitId);
    };
    backend.cancelVisit = [bridge](QString projectId, QString visitId) -> QCoro::Task<void> {
        // This callback calls the core directly instead of through a bridge method, so it has to
        // await initialization itself.
        co_await bridge->_ensureInitialized();
        co_await core_api::cancelScopedRawVisit(core_api::ProjectId{projectId}, visitId);
    };
    return backend;
}

ScopedContentProofs NativeBridge::scopedContentProofs() {
    NativeBridge* bridge = this;
    ScopedContentProofs proofs;
    // The number returned here is what end takes later; end is given no project id.
    proofs.begin = [bridge](QString projectId) -> QCoro::Task<quint64> {
        co_await bridge->_ensureInitialized();
        co_return co_await core_api::beginScopedContentProofScope(core_api::ProjectId{projectId});
    };
    proofs.end = [bridge](quint64 proofScope) -> QCoro::Task<void> {
        co_await bridge->_ensureInitialized();
        co_await core_api::endScopedContentProofScope(proofScope);
    };
    proofs.progress = [bridge](QString projectId) -> QCoro::Task<std::optional<std::pair<qint64, qint64>>> {
        co_await bridge->_ensureInitialized();
        const auto values = co_await core_api::getScopedContentProofProgress(core_api::ProjectId{projectId});
        // Exactly two values are needed, passed on in their order. With none, one or three the
        // result is nullopt, so the indexing below stays within the list.
        if (values.size() != 2) co_return std::nullopt;
        co_return std::make_pair(narrowToSigned(values[0]), narrowToSigned(values[1]));
    };
    return proofs;
}

std::shared_ptr<ExportOperation> NativeBridge::newExportOperation(const QString& projectId) {
    return ExportOperation::forProject(projectId);
}
