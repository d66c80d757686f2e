#include "workflows/scan_starter.h"

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "providers/telemetry_providers.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "workflows/scans/project_scan.h"
#include "workflows/scans/scoped_image_scan.h"
#include "workflows/tesla/encrypted_assessment_runner.h"
#include "workflows/tesla/live_decrypt.h"

bool scanAvailable(const Project& project) {
    // Unscoped image and raw-device projects come from earlier use and are scanned on their own.
    return scopedPipelineSupported(project.source);
}

void startProjectScan(const Project& project, const AppLocalizations& messages) {
    if (!scanAvailable(project)) return;
    auto& container = state::ProviderScope::root();
    auto appState = state::notifierHandleOf(container, appStateProvider);
    auto projects = state::notifierHandleOf(container, projectsProvider);
    if (!project.isScoped()) {
        auto own = [](std::shared_ptr<TelemetrySink> sink, std::shared_ptr<AppStateNotifier> state,
                      std::shared_ptr<ProjectsNotifier> list, EncryptedAssessmentRun assessment,
                      const AppLocalizations* texts, Project scanned) -> QCoro::Task<void> {
            auto scan = ProjectScan::runScan(sink, *state, assessment, nullptr, *texts, scanned, *list);
            co_await scan;
        };
        async::fireAndForget(own(container.read(telemetrySinkProvider), appState, projects,
                                 encryptedAssessmentHandoff(container), &messages, project),
                             QStringLiteral("Project scan"));
        return;
    }
    auto classifier = state::notifierHandleOf(container, mlClassifierProvider(project.id));
    // The coroutine owns copies of everything it uses: the caller returns at once.
    auto run = [](std::shared_ptr<AppStateNotifier> state, std::shared_ptr<ProjectsNotifier> list,
                  std::shared_ptr<MlClassifierNotifier> notifier, EncryptedAssessmentRun assessment,
                  const AppLocalizations* texts, Project scanned) -> QCoro::Task<void> {
        // Started outside the awaited expression: GCC 12 destroys its default options there twice.
        auto scan = runScopedImageScan(*state, assessment, notifier, *texts, scanned, *list);
        co_await scan;
    };
    async::fireAndForget(
        run(appState, projects, classifier, encryptedAssessmentHandoff(container), &messages, project),
        QStringLiteral("Project scan"));
}

bool liveDecryptAvailable() { return true; }

void startLiveDecrypt(const Project& project) {
    auto runner = state::ProviderScope::root().read(liveDecryptRunnerProvider);
    auto run = [](std::shared_ptr<LiveDecryptRunner> live, Project p) -> QCoro::Task<void> {
        auto work = live->run(AppLocalizations::of(), p);
        co_await work;
    };
    async::fireAndForget(run(runner, project), QStringLiteral("Live decrypt"));
}

void startNativeCancelScan(const QString& projectId) {
    auto ignoreFailure = [](QString id) -> QCoro::Task<void> {
        try {
            co_await NativeBridge::instance().cancelScan(id);
        } catch (...) {
        }
    };
    async::fireAndForget(ignoreFailure(projectId), QStringLiteral("Native cancel"));
}
