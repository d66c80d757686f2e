/*
 * Loads the clips of a project being opened along one of three paths: stored history for scoped
 * raw devices, scoped results, or a layout check, assessment and database load for the rest. The
 * core work goes through the callbacks of ProjectOpenBackend. Between steps the flow checks that
 * the open is still current; a stale one throws OpenEnded, which ends in an empty result. A
 * cancelled open differs: it skips further result work but still returns clips.
 */
#include "services/projects/project_open.h"

#include "core_bridge/core_exceptions.h"
#include "services/native_bridge/native_errors.h"
#include "services/projects/scoped_result_calls.h"

ProjectOpenBackend ProjectOpenBackend::native() {
    auto& bridge = NativeBridge::instance();
    ProjectOpenBackend backend;
    backend.reconcileLayouts = [&bridge](QString path, QString id) {
        return bridge.reconcileRawProjectLayouts(path, id);
    };
    backend.loadClips = [&bridge](QString id, LoadClipsOptions options) {
        return bridge.loadClipsFromDatabaseWithThumbnails(id, options);
    };
    const auto scoped = ScopedResultCalls::native();
    backend.loadScopedClips = scoped.loadClips;
    backend.loadRawHistory = [&bridge](QString id) { return bridge.loadScopedRawHistoricalClips(id); };
    backend.finishScoped = scoped.finish;
    backend.phaseStatus = scoped.phaseStatus;
    // The callback receives the visit before the cancel check, and the bridge takes them in the
    // reverse order.
    backend.assess = [&bridge](QString id, qint64 visit, std::function<bool()> cancelled) {
        return bridge.assessOpenResults(id, cancelled, visit);
    };
    return backend;
}

const state::Provider<ProjectOpenBackend> projectOpenBackendProvider(QStringLiteral("projectOpenBackend"),
                                                                     [](state::Ref&) {
                                                                         return ProjectOpenBackend::native();
                                                                     });

namespace {
struct OpenEnded {};

// The call's result, or none when the core reports the project busy; any other failure goes on.
template <typename T>
QCoro::Task<std::optional<T>> unlessProjectBusy(std::function<QCoro::Task<T>()> call) {
    // The exception is kept as a pointer and tested after the handler, so a rethrow keeps its
    // original type.
    std::exception_ptr failure;
    try {
        T value = co_await call();
        co_return std::optional<T>(std::move(value));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!isProjectBusyError(failure)) std::rethrow_exception(failure);
    co_return std::nullopt;
}
}  // namespace

QCoro::Task<ProjectOpenResult> loadProjectClipsForOpen(Project project, ProjectOpenBackend backend,
                                                       ProjectOpenContext context) {
    auto currentTest = [&] {
        if (!context.isCurrent()) throw OpenEnded{};
    };
    // openCancelled may be unset, which counts as not cancelled; isCurrent is called without such
    // a test and must be set.
    auto cancelled = [&] { return context.openCancelled && context.openCancelled(); };
    try {
        // Scoped raw-device projects show history only: no phase is read, layoutsReady stays false
        // and the result work counts as settled.
        if (project.isScoped() && project.source == ProjectSource::rawDevice) {
            currentTest();
            auto clips = co_await backend.loadRawHistory(project.id);
            currentTest();
            co_return ProjectOpenResult{clips, false, PreviewAvailability::historicalUnchecked, true};
        }
        if (project.isScoped()) {
            currentTest();
            auto clips = co_await backend.loadScopedClips(project.id, project.imagePath);
            currentTest();
            auto status = co_await backend.phaseStatus(project.id);
            currentTest();
            const bool anyEncrypted =
                std::any_of(clips.begin(), clips.end(), [](const RecoveredClip& c) { return c.encrypted; });
            // Finishing runs for any other phase, including a missing status, because an empty
            // optional differs from both texts. A single encrypted clip is enough to skip it.
            if (!cancelled() && status != QStringLiteral("completed") &&
                status != QStringLiteral("discovery_pending") && !anyEncrypted) {
                co_await backend.finishScoped(project.id, project.imagePath);
                currentTest();
                // Finishing may change both clips and phase, so the earlier reads are replaced.
                clips = co_await backend.loadScopedClips(project.id, project.imagePath);
                currentTest();
                status = co_await backend.phaseStatus(project.id);
                currentTest();
            }
            // Read once so that availability and the settled flag rest on the same answer.
            const bool openCancelled = cancelled();
            co_return ProjectOpenResult{
                clips, true,
                openCancelled ? PreviewAvailability::openCancelled : PreviewAvailability::available,
                !openCancelled && status == QStringLiteral("completed")};
        }

        bool layoutsReady = false;
        bool busy = false;
        if (project.source == ProjectSource::mountedDrive || project.source == ProjectSource::imageLive) {
            layoutsReady = true;
        } else {
            const std::function<QCoro::Task<bool>()> reconcile = [&] {
                return backend.reconcileLayouts(project.imagePath, project.id);
            };
            // Tries once per second while the project is busy. Attempts count from 0 up to
            // kBusyRetryLimit, so a limit of 600 allows 601 calls with 600 pauses, at least ten
            // minutes, before busy is set.
            for (int attempt = 0;; ++attempt) {
                auto reconciling = unlessProjectBusy(reconcile);
                const auto ready = co_await reconciling;
                // An optional holding false also ends the loop: the core has answered, and the
                // layouts are not ready.
                if (ready) {
                    layoutsReady = *ready;
                    break;
                }
                currentTest();
                if (cancelled()) break;
                if (attempt == 0 && context.onBusy) context.onBusy();
                if (attempt == kBusyRetryLimit) {
                    busy = true;
                    break;
                }
                co_await context.clock->sleep(std::chrono::seconds(1));
                currentTest();
                if (cancelled()) break;
            }
        }

        currentTest();
        bool settled = false;
        // Stops the loop below, or the assessment, without throwing; the currentTest after the
        // loop then turns a stale visit into the empty result.
        const std::function<bool()> visitEnded = [&] { return !context.isCurrent() || cancelled(); };
        const std::function<QCoro::Task<OpenResultAssessment>()> assess = [&] {
            return backend.assess(project.id, context.visit, visitEnded);
        };
        for (int attempt = 0;; ++attempt) {
            if (visitEnded()) break;
            const auto status = co_await backend.phaseStatus(project.id);
            if (status == QStringLiteral("completed")) {
                settled = !cancelled();
                break;
            }
            // Without ready layouts the assessment is skipped, and the visit counts as settled
            // although the phase is not completed.
            if (!layoutsReady) {
                settled = true;
                break;
            }
            if (visitEnded()) break;
            auto assessing = unlessProjectBusy(assess);
            const auto outcome = co_await assessing;
            if (outcome) {
                settled = *outcome != OpenResultAssessment::cancelled;
                break;
            }
            // Running out of tries leaves settled false, but the clips are still loaded below.
            if (attempt == kBusyRetryLimit) break;
            co_await context.clock->sleep(std::chrono::seconds(1));
        }

        currentTest();
        const auto clips =
            co_await backend.loadClips(project.id, LoadClipsOptions{.allowInference = false,
                                                                    .diskCacheFallback = layoutsReady,
                                                                    .hydrateThumbnails = true});
        currentTest();
        // Cancellation outranks ready layouts, and those outrank busy. sourceUnavailable is left
        // for a reconcile call that answered false.
        const PreviewAvailability availability = cancelled()    ? PreviewAvailability::openCancelled
                                                 : layoutsReady ? PreviewAvailability::available
                                                 : busy         ? PreviewAvailability::projectBusy
                                                                : PreviewAvailability::sourceUnavailable;
        co_return ProjectOpenResult{clips, layoutsReady, availability, settled};
    } catch (const OpenEnded&) {
        co_return ProjectOpenResult{};
    }
}
