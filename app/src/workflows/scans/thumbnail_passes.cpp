/*
 * Makes the thumbnails a project's clips lack, in passes that queue up per project.
 * generateMissingThumbnails starts a first pass and a bounded number of follow-ups, and
 * runPreviewPassInOrder places each behind the pass last registered for that project. A pass picks
 * its clips, shows pictures chunk by chunk, refreshes the clip facts and hands back the clips that
 * got no answer. Session and stop generations are compared around the awaits, so that results of
 * an ended visit are dropped. The table of passes is shared and has no lock, so calls belong on
 * one thread.
 */
#include "workflows/scans/thumbnail_passes.h"

#include <QDebug>
#include <QHash>

#include "core_bridge/core_exceptions.h"
#include "providers/app_state_provider.h"
#include "services/native_bridge/native_bridge.h"

namespace {
// Holds only the newest pass of a project; earlier ones are reached through the chain of waits.
QHash<QString, async::SharedFuture<void>>& previewPasses() {
    static QHash<QString, async::SharedFuture<void>> passes;
    return passes;
}

// A session whose opening was cancelled counts as over, even while it is still the current one.
bool passCurrent(AppStateNotifier& appState, qint64 generation, const QString& projectId) {
    return appState.isCurrentSession(generation, projectId) &&
           appState.openCancelledGeneration() != generation;
}
}  // namespace

// The new future is registered before the work starts, so the next call finds it: with A, B and C
// queued, B waits for A and C for B. A failure reaches only the future returned to the caller; the
// registered one simply completes.
async::SharedFuture<void> runPreviewPassInOrder(const QString& projectId,
                                                std::function<QCoro::Task<void>()> pass) {
    auto previous = previewPasses().value(projectId);
    async::Completer<void> done;
    previewPasses().insert(projectId, done.future());
    // The lambda captures nothing and takes its values as parameters. Those are copied into the
    // coroutine's frame, while captures would be gone once this function returns.
    auto run = [](QString id, async::SharedFuture<void> before, async::Completer<void> completion,
                  std::function<QCoro::Task<void>()> work) -> QCoro::Task<void> {
        if (before.isValid()) co_await before;
        std::exception_ptr failure;
        try {
            co_await work();
        } catch (...) {
            failure = std::current_exception();
        }
        // Completed after a failure too, or the passes queued behind this one would wait for ever.
        completion.complete();
        auto& passes = previewPasses();
        // Erased only if the entry is ready. If a later pass has registered meanwhile, its future
        // is not, and removing it would let a third pass run beside the second.
        if (auto it = passes.find(id); it != passes.end() && it->isReady()) passes.erase(it);
        if (failure) std::rethrow_exception(failure);
    };
    return async::SharedFuture<void>(run(projectId, previous, done, std::move(pass)));
}

// A failed thumbnail is not tried again. An encrypted clip qualifies only in a scoped project,
// when it is recoverable and ready for decryption.
bool needsProjectThumbnail(const RecoveredClip& clip, bool isScopedProject) {
    if (clip.thumbnailData || clip.thumbnailFailed) return false;
    if (!clip.encrypted) return true;
    return isScopedProject && clip.decryptReady && clip.isRecoverableResult();
}

namespace {

// Passes queued for clips a pass had to defer; bounded, so that a source that stays busy is not polled for
// ever.
constexpr int kFollowUpPasses = 3;

// One queued pass; answers the clips it had to defer. A follow-up (stopsAtStart set) also ends once
// thumbnail work was stopped after the first pass began: a cancelled run stays cancelled.
QCoro::Task<void> thumbnailPass(AppStateNotifier& appState, QList<RecoveredClip> clips, QString imagePath,
                                QString projectId, std::shared_ptr<std::optional<qint64>> stopsAtStart,
                                std::shared_ptr<QList<RecoveredClip>> deferred) {
    // Read when the pass begins, not when it was queued, so a pass that waited is checked against
    // the session of that moment.
    const qint64 generation = appState.sessionGeneration();
    const bool followUp = stopsAtStart->has_value();
    // The first pass records the stop count and the follow-ups compare with it. If it was 7 and a
    // stop makes it 8, a follow-up ends before doing any work.
    if (!followUp) *stopsAtStart = appState.thumbnailCancelGeneration();
    const qint64 stops = **stopsAtStart;
    auto check = [&appState, generation, projectId, followUp, stops] {
        return passCurrent(appState, generation, projectId) &&
               (!followUp || appState.thumbnailCancelGeneration() == stops);
    };
    if (!check()) co_return;
    const bool scoped = projectId.startsWith(QLatin1String("@scope-"));
    QList<RecoveredClip> need;
    for (const auto& clip : clips) {
        if (needsProjectThumbnail(clip, scoped)) need.append(clip);
    }
    if (need.isEmpty()) co_return;
    ThumbnailCallbacks callbacks;
    callbacks.onChunkDone = [&appState, check](const ThumbnailResults& chunk) {
        if (check()) appState.updateClipThumbnails(chunk);
    };
    const auto results = co_await NativeBridge::instance().generateThumbnailsBatch(need, imagePath, check,
                                                                                   projectId, callbacks);
    const bool anyPicture = std::any_of(results.begin(), results.end(),
                                        [](const std::optional<QByteArray>& v) { return v.has_value(); });
    if (check() && anyPicture) co_await refreshClipFactsFromDatabase(projectId, appState, imagePath);
    // After a stop the deferred list stays empty, which also ends the loop in thumbnailPasses.
    if (appState.thumbnailCancelGeneration() != stops || !check()) co_return;
    for (const auto& clip : need) {
        // A clip without an entry was not answered and is tried again. An entry without bytes is a
        // failure and is not.
        if (!results.contains(clip.id)) deferred->append(clip);
    }
}

// The first pass and the follow-ups for the clips a busy source deferred, each queued behind the
// project's earlier passes; ends when the last of them has stored its thumbnails.
QCoro::Task<void> thumbnailPasses(AppStateNotifier& appState, QList<RecoveredClip> clips, QString imagePath,
                                  QString projectId) {
    auto stopsAtStart = std::make_shared<std::optional<qint64>>();
    // Counts from 0 to 3, so at most four passes run: the first and three follow-ups. Each takes
    // only the clips the one before deferred, and an empty list ends the loop early.
    for (int pass = 0; pass <= kFollowUpPasses && !clips.isEmpty(); ++pass) {
        auto deferred = std::make_shared<QList<RecoveredClip>>();
        // Built outside the awaited expression: GCC 12 destroys a lambda there twice.
        std::function<QCoro::Task<void>()> run = [&appState, clips, imagePath, projectId, stopsAtStart,
                                                  deferred]() -> QCoro::Task<void> {
            return thumbnailPass(appState, clips, imagePath, projectId, stopsAtStart, deferred);
        };
        auto queued = runPreviewPassInOrder(projectId, std::move(run));
        co_await queued;
        clips = *deferred;
    }
}

}  // namespace

async::SharedFuture<void> generateMissingThumbnails(AppStateNotifier& appState, QList<RecoveredClip> clips,
                                                    QString imagePath, QString projectId) {
    // The app state is held by reference across all passes and must outlive them; the other
    // arguments move into the coroutine.
    return async::SharedFuture<void>(
        thumbnailPasses(appState, std::move(clips), std::move(imagePath), std::move(projectId)));
}

QCoro::Task<void> refreshClipFactsFromDatabase(QString projectId, AppStateNotifier& appState,
                                               QString imagePath) {
    const qint64 generation = appState.sessionGeneration();
    auto current = [&] { return passCurrent(appState, generation, projectId); };
    try {
        if (!current()) co_return;
        QList<RecoveredClip> fresh;
        if (projectId.startsWith(QLatin1String("@scope-"))) {
            fresh = co_await NativeBridge::instance().loadScopedClips(projectId, imagePath);
        } else {
            fresh = co_await NativeBridge::instance().loadClipsFromDatabase(projectId, false);
        }
        // Checked again after the load, because the user may have left the project while it ran.
        if (current()) appState.refreshClipFacts(fresh);
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("refreshClipFactsFromDatabase(") + projectId +
                                  QStringLiteral(") failed: ") + errorText(error);
    }
}

// With no pending pass, or an invalid one, there is nothing to wait for and the answer is just
// whether the visit is current. A failure in a visit that has ended gives false without calling
// onFailure.
QCoro::Task<bool> waitForProjectPreviewWork(std::optional<async::SharedFuture<void>> pending,
                                            std::function<bool()> isCurrent,
                                            std::function<void()> onFailure) {
    if (!isCurrent()) co_return false;
    if (pending && pending->isValid()) {
        bool failed = false;
        try {
            co_await *pending;
        } catch (...) {
            failed = true;
        }
        if (failed) {
            if (isCurrent()) onFailure();
            co_return false;
        }
    }
    co_return isCurrent();
}
