/*
 * Loads clips from the core and turns them into application models, optionally with pictures
 * attached. The loaders fetch clips and their dispositions separately, join them by clip id in one
 * shared conversion, and then match thumbnails by the same id. The historical loader takes all
 * three from a single snapshot instead. Numbers and times are range-checked on the way in, so a
 * clip time out of range fails the whole load.
 */
#include <QHash>
#include <limits>

#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "services/clips/thumbnail_service.h"
#include "services/native_bridge/native_bridge.h"

// Saturates instead of wrapping: 2^63 would turn negative in a plain cast, but here becomes 2^63 -
// 1, and smaller values pass unchanged.
qint64 narrowToSigned(quint64 value) {
    constexpr quint64 kMax = quint64(std::numeric_limits<qint64>::max());
    return value > kMax ? std::numeric_limits<qint64>::max() : qint64(value);
}

namespace {

// The platform's date-time range: 100 million days either side of the epoch.
QDateTime dateTimeFromEpochSeconds(qint64 seconds, Qt::TimeSpec timeSpec) {
    // Works out to 8,640,000,000,000,000 ms, which fits easily in 64 bits; the limit in seconds is
    // 8,640,000,000,000.
    constexpr qint64 kLimitMs = 100'000'000LL * 86'400'000LL;
    // Checked in seconds, before the multiplication by 1000 below, which could otherwise overflow
    // for extreme input.
    if (seconds > kLimitMs / 1000 || seconds < -kLimitMs / 1000) {
        throw WireRangeError(QStringLiteral("clip time out of range: %1").arg(seconds));
    }
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000, timeSpec);
}

}  // namespace

// Optional core values are copied only when present, so a missing one leaves the model's own
// default. Throws WireRangeError when either time is out of range.
RecoveredClip convertCoreClipToModel(const core_bridge::RecoveredClip& clip) {
    RecoveredClip model;
    model.id = clip.id;
    model.diskOffset = narrowToSigned(clip.diskOffset);
    model.size = narrowToSigned(clip.size);
    model.cameraPosition = CameraPosition::fromCoreIndex(static_cast<qint64>(clip.cameraPosition));
    // The fact time is expressed in UTC, whereas recoveredAt further down becomes local time; both
    // start as seconds since the epoch.
    if (clip.facts.factTime) model.factTime = dateTimeFromEpochSeconds(*clip.facts.factTime, Qt::UTC);
    model.timestampText = clip.facts.timestampText;
    model.timeBasis = clip.facts.timeBasis;
    model.filename = clip.filename;
    model.sourcePath = clip.sourcePath;
    model.folder = clip.folder;
    if (clip.confidence) {
        model.confidence = RecoveryConfidence{int(clip.confidence->score), clip.confidence->reasons};
    }
    if (clip.videoWidth) model.videoWidth = *clip.videoWidth;
    if (clip.videoHeight) model.videoHeight = *clip.videoHeight;
    if (clip.durationMs) model.durationMs = *clip.durationMs;
    if (clip.recoveredAt) model.localTime = dateTimeFromEpochSeconds(*clip.recoveredAt, Qt::LocalTime);
    // Derived from the assessment alone: "content_failure" marks the thumbnail as failed before
    // any picture has been requested.
    model.thumbnailFailed = clip.facts.assessment == QLatin1String("content_failure");
    model.originalFilename = clip.originalFilename;
    model.repaired = clip.repaired;
    model.origin = clip.facts.origin;
    model.assessment = clip.facts.assessment;
    model.evidence = clip.facts.evidence;
    model.nameSource = clip.facts.nameSource;
    model.encrypted = clip.encrypted;
    // Tells only that decryption data came with the clip; the data itself is not copied into the
    // model.
    model.decryptReady = clip.decryptionData.has_value();
    return model;
}

QList<RecoveredClip> convertCoreClipsWithDispositions(
    const QList<core_bridge::RecoveredClip>& clips,
    const QList<core_bridge::ClipResultDisposition>& dispositions) {
    // Indexing the dispositions by clip id keeps the join to one lookup per clip. Entries for ids
    // that are not among the clips are ignored.
    QHash<QString, QString> byId;
    byId.reserve(dispositions.size());
    for (const auto& d : dispositions) byId.insert(d.clipId, d.disposition);
    QList<RecoveredClip> models;
    models.reserve(clips.size());
    for (const auto& clip : clips) {
        RecoveredClip model = convertCoreClipToModel(clip);
        const auto it = byId.constFind(model.id);
        // Without an entry the model keeps its default disposition.
        if (it != byId.constEnd()) model.resultDisposition = *it;
        models.append(std::move(model));
    }
    return models;
}

QCoro::Task<QList<RecoveredClip>> NativeBridge::loadClipsFromDatabase(QString projectId,
                                                                      bool allowInference) {
    co_await _ensureInitialized();
    // Refused before any clips are read, so a caller asking for inference gets an error rather
    // than a plain load.
    if (allowInference) {
        throw ArgumentError(QStringLiteral(
            "Invalid argument (allowInference): Inference is explicit and separate from DB hydration"));
    }
    const auto clips = co_await core_api::loadClips(core_api::ProjectId{projectId});
    const auto dispositions = co_await core_api::getResultDispositions(core_api::ProjectId{projectId});
    co_return convertCoreClipsWithDispositions(clips, dispositions);
}

QCoro::Task<QList<RecoveredClip>> NativeBridge::loadScopedClips(QString projectId, QString imagePath) {
    co_await _ensureInitialized();
    const auto clips =
        co_await core_api::loadScopedClips(core_api::ProjectId{projectId}, core_api::SourcePath{imagePath});
    const auto dispositions = co_await core_api::getScopedResultDispositions(core_api::ProjectId{projectId},
                                                                             core_api::SourcePath{imagePath});
    co_return convertCoreClipsWithDispositions(clips, dispositions);
}

namespace {

QList<QString> idsOf(const QList<RecoveredClip>& clips) {
    QList<QString> ids;
    ids.reserve(clips.size());
    for (const auto& clip : clips) ids.append(clip.id);
    return ids;
}

// Clips without a matching picture are left untouched, so a partial set of pictures is fine.
void attachPictures(QList<RecoveredClip>& clips, const QHash<QString, QByteArray>& pictures) {
    if (pictures.isEmpty()) return;
    // The list is modified in place, which is why the callers keep their clips non-const.
    for (auto& clip : clips) {
        const auto it = pictures.constFind(clip.id);
        if (it != pictures.constEnd()) clip.thumbnailData = *it;
    }
}

}  // namespace

QCoro::Task<QList<RecoveredClip>> NativeBridge::loadClipsFromDatabaseWithThumbnails(
    QString projectId, LoadClipsOptions options) {
    // An allowInference of true in the options throws here, before any thumbnail work.
    auto clips = co_await loadClipsFromDatabase(projectId, options.allowInference);
    if (options.hydrateThumbnails) {
        const QList<QString> ids = idsOf(clips);
        const auto pictures = co_await ThumbnailService::instance().loadCachedThumbnailsBatch(
            projectId, ids, options.diskCacheFallback);
        attachPictures(clips, pictures);
    }
    co_return clips;
}

QCoro::Task<QList<RecoveredClip>> NativeBridge::loadScopedClipsWithThumbnails(QString projectId,
                                                                              QString imagePath) {
    auto clips = co_await loadScopedClips(projectId, imagePath);
    // With no clips there is nothing to match, so the thumbnail service is not asked.
    if (clips.isEmpty()) co_return clips;
    const QList<QString> ids = idsOf(clips);
    const auto pictures =
        co_await ThumbnailService::instance().loadCachedThumbnailsBatch(projectId, ids, false);
    attachPictures(clips, pictures);
    co_return clips;
}

QCoro::Task<QList<RecoveredClip>> NativeBridge::loadScopedRawHistoricalClips(QString projectId) {
    co_await _ensureInitialized();
    const auto snapshot = co_await core_api::getScopedRawHistoricalSnapshot(core_api::ProjectId{projectId});
    // A historical view must be complete as stored, so a snapshot that still wants the source is
    // an error, not a partial result.
    if (snapshot.needsSourceWork)
        throw StateError(QStringLiteral("Historical browse cannot admit source work"));
    QHash<QString, QByteArray> pictures;
    // If a clip id appears twice among the thumbnails, the later picture replaces the earlier one.
    for (const auto& t : snapshot.thumbnails) pictures.insert(t.clipId, t.jpeg);
    auto clips = convertCoreClipsWithDispositions(snapshot.clips, snapshot.dispositions);
    attachPictures(clips, pictures);
    co_return clips;
}

QCoro::Task<qint64> NativeBridge::getClipCount(QString projectId) {
    co_await _ensureInitialized();
    co_return co_await core_api::getClipCount(core_api::ProjectId{projectId});
}

QCoro::Task<ThumbnailResults> NativeBridge::generateThumbnailsBatch(QList<RecoveredClip> clips,
                                                                    QString imagePath,
                                                                    std::function<bool()> isCurrent,
                                                                    QString projectId,
                                                                    ThumbnailCallbacks callbacks) {
    if (!isCurrent()) co_return ThumbnailResults{};
    co_await _ensureInitialized();
    // Asked again because initialisation may have suspended for a while, and the request can go
    // stale in that time.
    if (!isCurrent()) co_return ThumbnailResults{};
    // isCurrent is moved along with the clips, so the thumbnail service can keep asking; it must
    // not be used here afterwards.
    co_return co_await ThumbnailService::instance().generateAndSaveThumbnailsBatch(
        std::move(clips), std::move(imagePath), std::move(isCurrent), std::move(callbacks),
        std::move(projectId));
}
