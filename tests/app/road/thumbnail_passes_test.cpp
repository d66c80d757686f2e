/*
 * Scans a disk image fixture into a temporary project, strips the thumbnails from the resulting
 * clips and runs the background thumbnail pass on them twice. The first pass is cancelled right
 * after it starts and must leave the clips without pictures. The second is overtaken by a newer
 * batch and must still deliver them before its future ends. Both rounds share one project and one
 * stripped list, put back into the state before each pass.
 */
#include "workflows/scans/thumbnail_passes.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app_localizations.h"
#include "fixture_files.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/clips/thumbnail_service.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_container.h"
#include "workflows/scans/scoped_image_scan.h"

namespace {

// Fixes the second argument so that std::count_if can use the check as a one-argument predicate.
bool waitsForThumbnail(const RecoveredClip& clip) { return needsProjectThumbnail(clip, true); }

qsizetype withPicture(const AppStateNotifier& appState) {
    qsizetype n = 0;
    for (const auto& c : appState.state().recoveredClips) n += c.thumbnailData ? 1 : 0;
    return n;
}

// Background passes on a real scan of the exFAT fixture: a cancelled run is never taken up again by the
// follow-ups, and the pass's future ends only after the follow-ups stored their thumbnails.
TEST(ThumbnailPasses, CancelledWorkStaysCancelledAndTheFutureWaitsForTheFollowUps) {
    QTemporaryDir work;
    qputenv("QUINTREL_CORE_DATA_DIR", work.filePath("core").toUtf8());
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
    qputenv("LOCALAPPDATA", work.filePath("local").toUtf8());
    const QString image = work.filePath("teslacam_exfat.img");
    ASSERT_TRUE(testing_support::unpackXz(QStringLiteral(FIXTURE_IMAGE_XZ), image));
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    runTask(NativeBridge::instance().initialize());

    state::ProviderContainer container;
    auto& appState = state::notifierOf(container, appStateProvider);
    auto& projects = state::notifierOf(container, projectsProvider);
    const Project project =
        runTask(projects.createScopedProject("everything", "Drive", image, ProjectSource::image));
    appState.openProject(project);
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    ASSERT_TRUE(runTask(
        runScopedImageScan(appState, {}, classifier, AppLocalizations::of(), project, projects), 300000));
    // Work left over from the scan has to end before the clips are copied, or it could still store
    // pictures during the rounds below.
    testing_support::settleDetachedWork();
    QList<RecoveredClip> stripped = appState.state().recoveredClips.toList();
    for (auto& c : stripped) c.thumbnailData.reset();
    // Without clips that need a picture, the zero counts checked later would pass without proving
    // anything.
    ASSERT_GE(std::count_if(stripped.begin(), stripped.end(), waitsForThumbnail), 10);

    // The user cancels while the core decodes: the batch stops, and no follow-up starts another one.
    appState.setRecoveredClips(stripped);
    auto cancelled = generateMissingThumbnails(appState, stripped, project.imagePath, project.id);
    appState.requestCancellation();
    appState.cancelProcessing();
    // Read after the cancel, so a change made by the cancel itself is already in the baseline.
    const quint64 batchesAfterCancel = ThumbnailService::instance().generation();
    runTask(cancelled.get(), 120000);
    testing_support::settleDetachedWork();
    EXPECT_EQ(ThumbnailService::instance().generation(), batchesAfterCancel)
        << "a follow-up pass started a new batch after the cancel";
    EXPECT_EQ(withPicture(appState), 0) << "cancelled work was restarted";

    // A newer batch makes the pass defer its clips: its future ends once the follow-up stored them.
    appState.setRecoveredClips(stripped);
    auto deferring = generateMissingThumbnails(appState, stripped, project.imagePath, project.id);
    // Started before the first pass is awaited, so the two overlap; one clip is enough.
    auto newer = NativeBridge::instance().generateThumbnailsBatch(stripped.mid(0, 1), project.imagePath,
                                                                  [] { return true; }, project.id, {});
    runTask(deferring.get(), 120000);
    // Read with no settling in between, so a thumbnail stored after the future ended would still
    // count as waiting.
    const auto shown = appState.state().recoveredClips;
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(), waitsForThumbnail), 0)
        << "the pass ended before its follow-up stored the deferred thumbnails";
    EXPECT_GE(withPicture(appState), 10);
    runTask(std::move(newer), 120000);

    appState.closeProject();
    // Detached work must end before the container and the temporary folder are destroyed.
    testing_support::settleDetachedWork();
}

}  // namespace
