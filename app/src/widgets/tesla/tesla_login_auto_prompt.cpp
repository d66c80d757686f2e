/*
 * Decides, whenever the open project, the sign-in state or the settled assessments change, whether
 * to start an encrypted assessment or to ask for a sign-in. The subscriptions all lead to
 * rebuild(), which reads the current state afresh, so extra calls do no harm. What it decides on
 * runs after the frame and checks the session again first, because the project may be closed or
 * replaced by then. Sets of project ids stop repeated rebuilds from acting twice.
 */
#include "widgets/tesla/tesla_login_auto_prompt.h"

#include <QPointer>
#include <tuple>

#include "app_localizations.h"
#include "async/clock.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/tesla_auth_provider.h"
#include "state/provider_scope.h"
#include "widgets/tesla/tesla_login_dialog.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

TeslaLoginAutoPrompt::TeslaLoginAutoPrompt(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("teslaLoginAutoPrompt"));
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto& root = state::ProviderScope::root();
    auto again = [this](const auto*, const auto&) { rebuild(); };
    _subscriptions.push_back(root.listen(
        state::select(appStateProvider,
                      [](const AppState& s) {
                          return std::make_tuple(s.currentScreen,
                                                 s.selectedProject ? s.selectedProject->id : QString(),
                                                 s.scanPipelineActive);
                      }),
        again));
    _subscriptions.push_back(root.listen(teslaAuthProvider, again));
    _subscriptions.push_back(root.listen(assessmentSettledProvider, again));
    // No listener above asks for an immediate call, so state that was already set when the widget
    // was made is looked at here.
    async::afterFrame(this, [this] { rebuild(); });
}

// Subscribes the first time a count is asked for, so that its later value brings rebuild() back. A
// failed count gives none, just like a loading one.
std::optional<qint32> TeslaLoginAutoPrompt::watchCount(bool unpreviewed, const QString& projectId) {
    auto& root = state::ProviderScope::root();
    const auto& provider = unpreviewed ? encryptedUnpreviewedCountProvider(projectId)
                                       : encryptedUndecryptedCountProvider(projectId);
    // The prefix keeps the two counts of one project apart: id 7 gives p:7 and d:7, each with its
    // own listener.
    const QString key = (unpreviewed ? QStringLiteral("p:") : QStringLiteral("d:")) + projectId;
    if (!_watchedCounts.contains(key)) {
        _watchedCounts.insert(key);
        _subscriptions.push_back(root.listen(provider, [this](const auto*, const auto&) { rebuild(); }));
    }
    const auto value = root.read(provider);
    if (value.isLoading() || value.hasError()) return std::nullopt;
    return value.valueOr(0);
}

void TeslaLoginAutoPrompt::rebuild() {
    auto& root = state::ProviderScope::root();
    auto& appState = state::notifierOf(root, appStateProvider);
    const AppState& now = appState.state();
    const std::optional<qint64> generation =
        now.selectedProject ? std::optional<qint64>(appState.sessionGeneration()) : std::nullopt;
    // A new session may assess the same project again. The prompted projects are kept, so
    // reopening one does not ask a second time.
    if (generation != _lastSessionGeneration) {
        _lastSessionGeneration = generation;
        _autoStartedProjects.clear();
    }
    if (!now.selectedProject || now.currentScreen != AppScreen::clipsGrid || now.scanPipelineActive) return;
    if (appState.openCancelledGeneration() == generation) return;
    const Project project = *now.selectedProject;
    const qint64 g = *generation;
    if (root.read(teslaAuthProvider).isLoggedIn()) {
        if (root.read(assessmentSettledProvider).contains(project.id) ||
            _autoStartedProjects.contains(project.id))
            return;
        const std::optional<qint32> unpreviewed = watchCount(true, project.id);
        // Not yet marked as started: the listener set up by watchCount() calls again once the
        // count is in.
        if (!unpreviewed) return;
        if (*unpreviewed <= 0) {
            // Nothing for a run to do: the home screen must not wait for one.
            async::afterFrame(this, [id = project.id, g] {
                auto& r = state::ProviderScope::root();
                if (state::notifierOf(r, appStateProvider).isCurrentSession(g, id))
                    state::notifierOf(r, assessmentSettledProvider).markSettled(id);
            });
            return;
        }
        // Marked before the run is queued, or another rebuild in the same frame would queue a
        // second one.
        _autoStartedProjects.insert(project.id);
        const AppLocalizations* messages = &AppLocalizations::of();
        async::afterFrame(this, [project, g, messages] {
            auto& r = state::ProviderScope::root();
            auto& app = state::notifierOf(r, appStateProvider);
            if (!app.isCurrentSession(g, project.id) || app.openCancelledGeneration() == g) return;
            async::fireAndForget(r.read(encryptedAssessmentRunnerProvider)->run(*messages, project, true),
                                 QStringLiteral("Encrypted assessment"));
        });
        return;
    }
    if (_dialogOpen || _promptedProjects.contains(project.id)) return;
    // A count still loading is taken as zero and leaves the project unmarked, so the prompt can
    // still come when the count arrives.
    const qint32 count = watchCount(false, project.id).value_or(0);
    if (count <= 0) return;
    _promptedProjects.insert(project.id);
    async::afterFrame(this, [this, id = project.id, count, g] { _maybeShow(id, count, g); });
}

void TeslaLoginAutoPrompt::_maybeShow(QString projectId, qint32 count, qint64 generation) {
    if (_dialogOpen) return;
    auto& root = state::ProviderScope::root();
    auto& appState = state::notifierOf(root, appStateProvider);
    if (!appState.isCurrentSession(generation, projectId) || appState.openCancelledGeneration() == generation)
        return;
    // The sign-in may have finished between the rebuild and this call.
    if (root.read(teslaAuthProvider).isLoggedIn()) return;
    _dialogOpen = true;
    // The widget and count are passed as parameters because a coroutine copies those into its
    // frame, while lambda captures would die with the temporary lambda. The QPointer tells whether
    // the widget outlived the dialog.
    async::fireAndForget(
        [](QPointer<TeslaLoginAutoPrompt> self, qint32 n) -> QCoro::Task<void> {
            // A failed dialog is swallowed so that the flag below is still cleared; left set, it
            // would block later prompts.
            try {
                co_await TeslaLoginPromptDialog::show(self, n);
            } catch (...) {
            }
            if (self) {
                self->_dialogOpen = false;
                // Catches up on what happened meanwhile: a finished sign-in can start the
                // assessment, and another project opened behind the dialog can get its prompt.
                self->rebuild();
            }
        }(this, count),
        QStringLiteral("Tesla sign-in prompt"));
}
