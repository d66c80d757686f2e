/*
 * Lays out the main window content, with the sidebar on the left and a column on the right whose
 * main area shows one screen at a time. Four sources feed it: the application state, the sign-in
 * flag, the settled assessments and the automatic result work. A change in any of them calls
 * rebuild(), which derives a MainContentKind and replaces the screen only if that kind differs
 * from the one shown. Error messages take a separate path through the presenter, which opens
 * either the disk access help or a plain error dialog.
 */
#include "screens/shell/home_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/tesla_auth_provider.h"
#include "screens/automatic_result_work_view.h"
#include "screens/clips_grid_screen.h"
#include "screens/processing_screen.h"
#include "screens/project_empty_state_view.h"
#include "screens/project_list_screen.h"
#include "screens/project_loading_screen.h"
#include "screens/shell/app_error_presenter.h"
#include "screens/shell/main_area.h"
#include "screens/shell/sidebar.h"
#include "services/drives/external_drives.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "widgets/about/settings_views.h"
#include "widgets/common/divider.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/ui.h"
#include "widgets/drives/drive_access_dialogs.h"
#include "widgets/tesla/tesla_login_auto_prompt.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

HomeScreen::HomeScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("homeScreen"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _sidebar = new Sidebar(this);
    _divider = new Divider(Qt::Vertical, this);
    auto* column = new QWidget(this);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    _presenter = new AppErrorPresenter(
        [](QWidget* context, const QString& message) {
            if (isRawDiskAccessError(message)) {
                _showGrantAccessFlow(context, message);
            } else {
                _showErrorDialog(context, message);
            }
        },
        column);
    columnLayout->addWidget(new AnalyticsConsentCard(column));
    columnLayout->addWidget(_presenter);
    columnLayout->addWidget(new TeslaLoginAutoPrompt(column));
    _mainArea = new MainArea(column);
    columnLayout->addWidget(_mainArea, 1);
    layout->addWidget(_sidebar);
    layout->addWidget(_divider);
    layout->addWidget(column, 1);

    auto& root = state::ProviderScope::root();
    _appState = root.listen(appStateProvider, [this](const AppState*, const AppState&) { rebuild(); });
    // Selects only the logged-in flag, so other changes to the sign-in state need not rebuild the
    // screen.
    _signedIn =
        root.listen(state::select(teslaAuthProvider, [](const TeslaAuthState& s) { return s.isLoggedIn(); }),
                    [this](const bool*, const bool&) { rebuild(); });
    _settled = root.listen(assessmentSettledProvider,
                           [this](const QSet<QString>*, const QSet<QString>&) { rebuild(); });
    _work = automaticResultWork().listen([this](const std::optional<AutomaticResultWork>&) { rebuild(); });
    // Creates the first screen. It uses _presenter and _mainArea, so it has to follow their
    // construction.
    rebuild();
}

// The order of the tests sets the priority. A project that is still loading usually has no clips
// yet, so the loading test must precede the empty one or the empty view would appear too early. A
// stopping scan still counts as processing.
MainContentKind HomeScreen::mainContentKind(const AppState& state,
                                            const std::optional<AutomaticResultWork>& work,
                                            bool blocksForEncryptedAssessment) {
    // Work that belongs to another project is ignored, and the choice goes on as if there were
    // none.
    if (work && state.selectedProject && work->projectId == state.selectedProject->id)
        return MainContentKind::automaticResultWork;
    if (!state.selectedProject) return MainContentKind::projectList;
    if (state.isLoadingProject) return MainContentKind::projectLoading;
    if (state.isProcessing || state.isStoppingScan) return MainContentKind::processing;
    if (blocksForEncryptedAssessment) return MainContentKind::processing;
    if (state.recoveredClips.isEmpty()) return MainContentKind::emptyProject;
    return MainContentKind::clipsGrid;
}

void HomeScreen::rebuild() {
    auto& root = state::ProviderScope::root();
    const AppState state = root.read(appStateProvider);
    const MainContentKind kind =
        mainContentKind(state, automaticResultWork().value(), selectedProjectAwaitsAssessment(root));
    // Runs before the early return below, so a pending error is presented even when the screen
    // stays the same.
    _presenter->rebuild();
    // The same kind of screen keeps its instance: screens follow the state themselves.
    if (_built && kind == _kind) return;
    // _built makes the first call create a screen whatever value _kind starts with.
    _built = true;
    _kind = kind;
    QWidget* screen = nullptr;
    switch (kind) {
        case MainContentKind::projectList:
            screen = new ProjectListScreen(_mainArea);
            break;
        case MainContentKind::projectLoading:
            screen = new ProjectLoadingScreen(_mainArea);
            break;
        case MainContentKind::processing:
            screen = new ProcessingScreen(_mainArea);
            break;
        case MainContentKind::emptyProject:
            screen = new ProjectEmptyStateView(_mainArea);
            break;
        case MainContentKind::clipsGrid:
            screen = new ClipsGridScreen(_mainArea);
            break;
        case MainContentKind::automaticResultWork:
            screen = new AutomaticResultWorkView(_mainArea);
            break;
    }
    _mainArea->setScreen(screen);
}

// The leading :: picks the free function; without it the method would call itself.
bool HomeScreen::isRawDiskAccessError(const QString& text) { return ::isRawDiskAccessError(text); }

// Takes the whole-disk name from the image path, dropping the raw prefix and a partition suffix:
// "/dev/rdisk4s1" gives "disk4". No project, or a path without such a device, gives none.
std::optional<QString> HomeScreen::grantAccessDeviceName(const std::optional<Project>& project) {
    if (!project) return std::nullopt;
    static const QRegularExpression device(QStringLiteral("/dev/r?(disk\\d+)"));
    const auto match = device.match(project->imagePath);
    if (!match.hasMatch()) return std::nullopt;
    return match.captured(1);
}

// Returns the open dialog without waiting for it. OK clears the error in the state before closing.
OverlayDialog* HomeScreen::_showErrorDialog(QWidget* context, const QString& message) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* dialog = new OverlayDialog(context, m.commonError());
    dialog->setObjectName(QStringLiteral("errorDialog"));
    auto* text = ui::label(message, ui::TextStyle::body, QString(), dialog->panel());
    text->setObjectName(QStringLiteral("errorDialogMessage"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    dialog->body()->addWidget(text);
    auto* ok = dialog->addAction(m.commonOk(), QStringLiteral("text"), true);
    QObject::connect(ok, &QPushButton::clicked, dialog, [dialog] {
        state::notifierOf(state::ProviderScope::root(), appStateProvider).clearError();
        dialog->done(OverlayDialog::accepted);
    });
    dialog->open();
    return dialog;
}

void HomeScreen::_showGrantAccessFlow(QWidget* context, const QString& message) {
    auto& container = state::ProviderScope::root();
    // A copy of the state, taken before the error is cleared, so the selected project and the
    // message both describe the moment of the failure.
    const AppState state = container.read(appStateProvider);
    state::notifierOf(container, appStateProvider).clearError();
    openRawAccessHelp(context, grantAccessDeviceName(state.selectedProject), message);
}
