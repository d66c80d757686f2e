#include "screens/project_empty_state_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "providers/projects_provider.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/ui.h"
#include "workflows/scan_starter.h"

ProjectEmptyStateView::ProjectEmptyStateView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("projectEmptyStateView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(0);
    column->addStretch(1);
    _icon = new QLabel(this);
    column->addWidget(_icon, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    _title = ui::paragraph(QString(), ui::TextStyle::headline, QString(), this);
    _title->setObjectName(QStringLiteral("emptyTitle"));
    column->addWidget(_title);
    column->addSpacing(8);
    _body = ui::paragraph(QString(), ui::TextStyle::body, QStringLiteral("secondary"), this);
    _body->setObjectName(QStringLiteral("emptyBody"));
    // A wrapping label given an alignment gets one line's height; centre it with stretches instead.
    auto* bodyRow = new QHBoxLayout;
    bodyRow->addStretch(1);
    bodyRow->addWidget(_body, 100);
    bodyRow->addStretch(1);
    column->addLayout(bodyRow);
    column->addSpacing(24);
    _action = ui::button(QString(), QStringLiteral("filled"), this);
    _action->setObjectName(QStringLiteral("emptyAction"));
    column->addWidget(_action, 0, Qt::AlignHCenter);
    column->addStretch(2);
    connect(_action, &QPushButton::clicked, this, [] {
        auto& container = state::ProviderScope::root();
        const AppState s = container.read(appStateProvider);
        if (!s.selectedProject) return;
        if (faceFor(s.selectedProject, {}) == Face::nothingEncrypted) {
            startLiveDecrypt(*s.selectedProject);
        } else {
            _startScan(*s.selectedProject, AppLocalizations::of());
        }
    });
    auto& container = state::ProviderScope::root();
    _appState = container.listen(
        state::select(appStateProvider,
                      [](const AppState& s) { return std::make_pair(s.selectedProject, s.isProcessing); }),
        [this](const auto*, const auto&) { render(); });
    _registry =
        container.listen(projectsProvider, [this](const ProjectsState*, const ProjectsState&) { render(); });
    render();
}

ProjectEmptyStateView::Face ProjectEmptyStateView::faceFor(const std::optional<Project>& project,
                                                           const QList<Project>& registry) {
    if (project &&
        (project->source == ProjectSource::mountedDrive || project->source == ProjectSource::imageLive))
        return Face::nothingEncrypted;
    if (project && project->isScoped()) {
        for (const Project& entry : registry) {
            if (entry.id == project->id && entry.resultSnapshotStatus == QLatin1String("checked"))
                return Face::noResults;
        }
    }
    return Face::readyToScan;
}

void ProjectEmptyStateView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The icons are drawn in the theme's colours: a new theme draws them again.
    if (event->type() == QEvent::StyleChange && _brightness != AppTheme::current().brightness()) render();
}

void ProjectEmptyStateView::render() {
    _brightness = AppTheme::current().brightness();
    auto& container = state::ProviderScope::root();
    const AppState s = container.read(appStateProvider);
    // The registry only matters for scoped projects.
    const QList<Project> registry = s.selectedProject && s.selectedProject->isScoped()
                                        ? container.read(projectsProvider).projects
                                        : QList<Project>{};
    _face = faceFor(s.selectedProject, registry);
    const AppLocalizations& m = AppLocalizations::of();
    const QColor secondary = AppTheme::current().scheme().onSurfaceVariant;
    const QColor onPrimary(Qt::white);
    switch (_face) {
        case Face::nothingEncrypted: {
            const bool image = s.selectedProject->source == ProjectSource::imageLive;
            _icon->setPixmap(icons::pixmap(IconKind::lockOpen, secondary, 64));
            _title->setText(m.mountedDecryptEmptyTitle());
            _body->setText(image ? m.decryptImageEmptyBody(s.selectedProject->imagePath)
                                 : m.mountedDecryptEmptyBody(s.selectedProject->imagePath));
            _body->setMaximumWidth(380);
            _body->show();
            _action->setText(image ? m.decryptImageRescan() : m.mountedDecryptRescan());
            _action->setIcon(icons::icon(IconKind::refresh, onPrimary, 18));
            _action->setEnabled(!s.isProcessing && liveDecryptAvailable());
            break;
        }
        case Face::noResults:
        case Face::readyToScan: {
            const bool none = _face == Face::noResults;
            _icon->setPixmap(icons::pixmap(IconKind::search, secondary, 64));
            _title->setText(none ? m.recoveryGoalEmptyTitle() : m.homeReadyToScan());
            _body->setVisible(s.selectedProject.has_value());
            if (s.selectedProject)
                _body->setText(none ? m.recoveryGoalEmptyBody() : m.homeReadyHint(s.selectedProject->name));
            _body->setMaximumWidth(300);
            _action->setText(none ? m.recoveryGoalScanAgain() : m.homeStartScan());
            _action->setIcon(icons::icon(IconKind::play, onPrimary, 18));
            _action->setEnabled(s.selectedProject && scanAvailable(*s.selectedProject));
            break;
        }
    }
    _action->setAccessibleName(_action->text());
    _action->setText(ui::buttonText(_action->text()));
}

void ProjectEmptyStateView::_startScan(const Project& project, const AppLocalizations& messages) {
    startProjectScan(project, messages);
}
