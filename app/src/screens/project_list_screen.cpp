#include "screens/project_list_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/clock.h"
#include "async/fire_and_forget.h"
#include "providers/projects_provider.h"
#include "screens/project_open_routine.h"
#include "screens/project_row.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/divider.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/ui.h"
#include "widgets/drives/dialog_parts.h"
#include "widgets/tesla/decrypt_drive_picker_dialog.h"
#include "widgets/tesla/tesla_login_dialog.h"
#include "workflows/tesla/live_decrypt.h"

namespace {
bool sameRows(const QList<Project>& a, const QList<Project>& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i) {
        const Project& x = a[i];
        const Project& y = b[i];
        if (x.id != y.id || x.name != y.name || x.clipCount != y.clipCount || x.totalSize != y.totalSize ||
            x.resultSnapshotStatus != y.resultSnapshotStatus || x.lastOpenedAt != y.lastOpenedAt ||
            x.scanIntent != y.scanIntent || x.imagePath != y.imagePath)
            return false;
    }
    return true;
}
}  // namespace

void ProjectListScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeHeaderButton();
}

void ProjectListScreen::placeHeaderButton() {
    const bool wide = width() >= 600;
    const QBoxLayout::Direction direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (_headerRow->direction() == direction) return;
    _headerRow->setDirection(direction);
    _headerRow->setAlignment(_batchDecrypt, wide ? Qt::AlignTop : Qt::AlignRight);
}

ProjectListScreen::ProjectListScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("projectListScreen"));
    const AppLocalizations& m = AppLocalizations::of();
    const QColor secondary = AppTheme::current().scheme().onSurfaceVariant;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    _headerRow = new QBoxLayout(QBoxLayout::LeftToRight, header);
    _headerRow->setContentsMargins(32, 28, 32, 20);
    _headerRow->setSpacing(16);
    auto* headerColumn = new QVBoxLayout();
    headerColumn->setSpacing(4);
    _headerRow->addLayout(headerColumn, 1);
    auto* title = ui::label(m.projectsTitle(), ui::TextStyle::headline, QString(), header);
    title->setObjectName(QStringLiteral("projectsTitle"));
    title->setAccessibleName(m.projectsTitle());
    headerColumn->addWidget(title);
    auto* subtitle =
        ui::label(m.projectsSubtitle(), ui::TextStyle::body, QStringLiteral("secondary"), header);
    subtitle->setWordWrap(true);
    headerColumn->addWidget(subtitle);
    _batchDecrypt =
        dialog_parts::namedButton(m.batchDecryptEntry(), QStringLiteral("outlined"),
                                  QStringLiteral("batchDecryptEntry"), header, IconKind::lockOpen);
    connect(_batchDecrypt, &QPushButton::clicked, this, &ProjectListScreen::_openBatchDecrypt);
    _headerRow->addWidget(_batchDecrypt, 0, Qt::AlignTop);
    column->addWidget(header);
    column->addWidget(new Divider(Qt::Horizontal, this));

    _content = new QStackedLayout();
    column->addLayout(_content, 1);

    auto* loading = new QWidget(this);
    auto* loadingLayout = new QVBoxLayout(loading);
    _spinner = new CircularSpinner(36, loading);
    loadingLayout->addWidget(_spinner, 0, Qt::AlignCenter);
    _content->addWidget(loading);

    _empty = new QWidget(this);
    _empty->setObjectName(QStringLiteral("projectsEmptyState"));
    auto* emptyLayout = new QVBoxLayout(_empty);
    emptyLayout->setContentsMargins(40, 40, 40, 40);
    emptyLayout->setSpacing(12);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(ui::iconLabel(IconKind::folderOff, secondary, 64, _empty), 0, Qt::AlignHCenter);
    emptyLayout->addWidget(ui::paragraph(m.projectsEmpty(), ui::TextStyle::title, QString(), _empty));
    emptyLayout->addWidget(
        ui::paragraph(m.projectsEmptyHint(), ui::TextStyle::body, QStringLiteral("secondary"), _empty));
    auto* seeActions = new QHBoxLayout();
    seeActions->setSpacing(6);
    seeActions->addStretch(1);
    seeActions->addWidget(ui::iconLabel(IconKind::arrowBack, AppTheme::current().accent(), 16, _empty));
    seeActions->addWidget(
        ui::label(m.projectsSeeActions(), ui::TextStyle::small, QStringLiteral("primary"), _empty));
    seeActions->addStretch(1);
    emptyLayout->addLayout(seeActions);
    emptyLayout->addStretch(2);
    _content->addWidget(_empty);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list = new QWidget();
    _list->setObjectName(QStringLiteral("scrollContent"));
    accessibility::setRole(_list, QAccessible::List);
    _list->setAccessibleName(m.projectsTitle());
    _rows = new QVBoxLayout(_list);
    _rows->setContentsMargins(32, 24, 32, 24);
    _rows->setSpacing(16);
    _rows->addStretch(1);
    _scroll->setWidget(_list);
    _content->addWidget(_scroll);

    _subscription = state::ProviderScope::root().listen(
        projectsProvider, [this](const ProjectsState*, const ProjectsState& next) { render(next); },
        {.fireImmediately = true});
    // Loaded once per screen, after the current turn of the event loop.
    async::afterFrame(this, [] {
        auto projects = state::notifierHandleOf(state::ProviderScope::root(), projectsProvider);
        auto load = [](std::shared_ptr<ProjectsNotifier> notifier) -> QCoro::Task<void> {
            co_await notifier->loadProjects();
        };
        async::fireAndForget(load(projects), QStringLiteral("Load projects"));
    });
}

void ProjectListScreen::render(const ProjectsState& state) {
    if (state.isLoading) {
        _content->setCurrentIndex(0);
        return;
    }
    if (state.projects.isEmpty()) {
        _content->setCurrentIndex(1);
    } else {
        _content->setCurrentIndex(2);
    }
    if (_shownOnce && sameRows(_shownProjects, state.projects)) return;
    _shownOnce = true;
    _shownProjects = state.projects;
    for (ProjectRow* row : std::as_const(_rowWidgets)) {
        _rows->removeWidget(row);
        row->hide();
        row->deleteLater();
    }
    _rowWidgets.clear();
    int index = 0;
    for (const Project& project : state.projects) {
        QPointer<ProjectListScreen> self(this);
        auto* row = new ProjectRow(
            project, [project] { _openProject(project); },
            [self, project] {
                if (self) _confirmDelete(self, project);
            },
            _list);
        _rows->insertWidget(index++, row);
        _rowWidgets.append(row);
    }
}

void ProjectListScreen::_openProject(const Project& project) {
    async::fireAndForget(ProjectOpenRoutine::openProject(project, OpenOrigin::projectList),
                         QStringLiteral("Open project"));
}

OverlayDialog* ProjectListScreen::_confirmDelete(QWidget* context, const Project& project) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* dialog = new OverlayDialog(context, m.projectsDeleteTitle());
    dialog->setObjectName(QStringLiteral("deleteProjectDialog"));
    auto* body =
        ui::label(m.projectsDeleteBody(project.name), ui::TextStyle::body, QString(), dialog->panel());
    body->setWordWrap(true);
    dialog->body()->addWidget(body);
    auto* cancel = dialog->addAction(m.commonCancel(), QStringLiteral("text"), true);
    auto* remove = dialog->addAction(m.commonDelete(), QStringLiteral("text"));
    remove->setObjectName(QStringLiteral("confirmDelete"));
    ui::setTone(remove, QStringLiteral("error"));
    QObject::connect(cancel, &QPushButton::clicked, dialog,
                     [dialog] { dialog->done(OverlayDialog::rejected); });
    QObject::connect(remove, &QPushButton::clicked, dialog, [dialog, project] {
        dialog->done(OverlayDialog::accepted);
        _deleteProject(project);
    });
    dialog->open();
    return dialog;
}

void ProjectListScreen::_deleteProject(const Project& project) {
    auto projects = state::notifierHandleOf(state::ProviderScope::root(), projectsProvider);
    auto remove = [](std::shared_ptr<ProjectsNotifier> notifier, QString id) -> QCoro::Task<void> {
        co_await notifier->deleteProject(id);
    };
    async::fireAndForget(remove(projects, project.id), QStringLiteral("Delete project"));
}

void ProjectListScreen::_openBatchDecrypt() {
    QPointer<ProjectListScreen> self(this);
    auto flow = [](QPointer<ProjectListScreen> screen) -> QCoro::Task<void> {
        auto signIn = [screen]() -> QCoro::Task<void> {
            if (!screen) co_return;
            auto showing = TeslaLoginPromptDialog::show(screen);
            co_await showing;
        };
        auto mounted = [screen] { return !screen.isNull(); };
        auto ready = readyForLiveDecrypt(state::ProviderScope::root(), signIn, mounted);
        if (co_await ready && screen) DecryptDrivePickerDialog::show(screen);
    };
    async::fireAndForget(flow(self), QStringLiteral("Decrypt entry"));
}
