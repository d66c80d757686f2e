/*
 * Puts the core's preview generation, result finalizing, progress counts and clip reloads behind
 * awaitable calls. generatePreviews chooses the online or the offline stream and hands it to
 * consumePreviewProgress, which reduces the events to one result or one exception. The other
 * methods pass on to the bridge or the core and differ in which clips they load and with which
 * options. The service has no fields, so a single const instance is shared through the provider.
 */
#include "workflows/tesla/encrypted_preview_service.h"

#include "core_api.h"
#include "core_bridge/core_exceptions.h"
#include "services/native_bridge/native_bridge.h"
#include "workflows/scans/thumbnail_passes.h"

const state::Provider<std::shared_ptr<const EncryptedPreviewService>> encryptedPreviewServiceProvider(
    QStringLiteral("encryptedPreviewService"),
    [](state::Ref&) -> std::shared_ptr<const EncryptedPreviewService> {
        static const auto service = std::make_shared<const EncryptedPreviewService>();
        return service;
    });

QCoro::Task<core_bridge::PreviewResult> consumePreviewProgress(
    std::shared_ptr<CoreStream<core_bridge::PreviewProgressEvent>> stream,
    KeyProgressCallback onKeyProgress) {
    std::optional<core_bridge::PreviewResult> result;
    // Holding the failure lets the cancel after the loop also cover exceptions from next() and
    // from the callback, before the failure goes on to the caller.
    std::exception_ptr failure;
    try {
        while (auto event = co_await stream->next()) {
            if (event->error) {
                stream->cancel();
                throw StateError(*event->error);
            }
            if (event->keyProgress && onKeyProgress) onKeyProgress(*event->keyProgress);
            // Reading goes on after a result: with results A and then B, B is returned, and an
            // error event after A discards A.
            if (event->result) result = event->result;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!stream->isEnded()) stream->cancel();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw StateError(QStringLiteral("Assessment ended without a result"));
    co_return *result;
}

QCoro::Task<core_bridge::PreviewResult> EncryptedPreviewService::generatePreviews(
    QString imagePath, bool offline, KeyProgressCallback onKeyProgress, QString projectId,
    QString token) const {
    // The core is called directly below, not through a bridge method, so initialization is awaited
    // here first.
    co_await NativeBridge::instance()._ensureInitialized();
    // Only the online stream receives the token; offline leaves it unused.
    auto stream = offline ? core_api::generateEncryptedPreviewsOfflineProgress(
                                core_api::ProjectId(projectId), core_api::SourcePath(imagePath))
                          : core_api::generateEncryptedPreviewsProgress(token, core_api::ProjectId(projectId),
                                                                        core_api::SourcePath(imagePath));
    co_return co_await consumePreviewProgress(std::move(stream), std::move(onKeyProgress));
}

QCoro::Task<void> EncryptedPreviewService::finalizeResults(
    QString projectId, std::function<void(qint64, qint64, qint64)> onProgress) const {
    co_await NativeBridge::instance().finalizeDiscoveredResults(projectId, std::move(onProgress));
}

QCoro::Task<ProjectProgressSnapshot> EncryptedPreviewService::progressCounts(QString projectId) const {
    co_await NativeBridge::instance()._ensureInitialized();
    const auto counts = co_await core_api::getProjectProgressCounts(core_api::ProjectId(projectId));
    co_return ProjectProgressSnapshot{counts.totalClips, counts.encryptedFound, counts.thumbnailsGenerated};
}

QCoro::Task<QList<RecoveredClip>> EncryptedPreviewService::reloadClipsWithThumbnails(
    QString projectId) const {
    co_return co_await NativeBridge::instance().loadClipsFromDatabaseWithThumbnails(projectId,
                                                                                    LoadClipsOptions{});
}

QCoro::Task<QList<RecoveredClip>> EncryptedPreviewService::reloadScopedClips(Project project) const {
    // Checked before the bridge is asked: an id such as "abc" ends in ArgumentError when the task
    // is awaited, while "@scope-v1-bench" passes.
    if (!project.id.startsWith(QLatin1String("@scope-")))
        throw ArgumentError(QStringLiteral("Invalid argument (project): Scoped project required: ") +
                            project.id);
    co_return co_await NativeBridge::instance().loadScopedClipsWithThumbnails(project.id, project.imagePath);
}

QCoro::Task<QList<RecoveredClip>> EncryptedPreviewService::reloadClipsAfterCancel(QString projectId) const {
    LoadClipsOptions options;
    // reloadClipsWithThumbnails passes the default options; after a cancel the disk cache fallback
    // is explicitly off.
    options.diskCacheFallback = false;
    co_return co_await NativeBridge::instance().loadClipsFromDatabaseWithThumbnails(projectId, options);
}

QCoro::Task<void> EncryptedPreviewService::generateMissingPreviews(Project project,
                                                                   QList<RecoveredClip> clips,
                                                                   AppStateNotifier& appState) const {
    // appState is held by reference across the wait and must outlive the task; clips is the
    // coroutine's own copy and can be moved on.
    co_await generateMissingThumbnails(appState, std::move(clips), project.imagePath, project.id);
}
