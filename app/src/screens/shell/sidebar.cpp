#include "screens/shell/sidebar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <tuple>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/projects_provider.h"
#include "screens/project_open_routine.h"
#include "screens/shell/brand_wordmark.h"
#include "services/projects/scan_processing_state.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "velmora_version.h"
#include "widgets/about/about_dialog.h"
#include "widgets/common/divider.h"
#include "widgets/common/ui.h"
#include "widgets/drives/create_image_dialog.h"
#include "widgets/drives/usb_scan_dialogs.h"
#include "widgets/projects/new_project_dialog.h"
#include "widgets/tesla/tesla_login_dialog.h"

namespace {

QString tintCss(const QColor& tint) {
    return QStringLiteral(
               "QPushButton { background-color: rgba(%1, %2, %3, 0.10); }"
               "QPushButton:hover { background-color: rgba(%1, %2, %3, 0.18); }")
        .arg(tint.red())
        .arg(tint.green())
        .arg(tint.blue());
}

}  // namespace

ActionTile::ActionTile(IconKind icon, const QString& label, const QColor& tint, QWidget* parent)
    : QPushButton(parent), _label(label) {
    setObjectName(QStringLiteral("actionTile"));
    setProperty("tile", true);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(tintCss(tint));
    setMinimumHeight(44);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 10, 8);
    row->setSpacing(10);
    row->addWidget(ui::iconLabel(icon, tint, 20, this));
    _text = ui::label(label, ui::TextStyle::bodyStrong, QString(), this);
    _text->setObjectName(QStringLiteral("actionTileText"));
    _text->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A label longer than the sidebar is wide (German, French) takes a second line, never an ellipsis.
    _text->setWordWrap(true);
    _text->setMinimumWidth(20);
    row->addWidget(_text, 1);
    row->addWidget(
        ui::iconLabel(IconKind::chevronRight, AppTheme::current().scheme().onSurfaceVariant, 16, this));
}

RecentProjectsSection::RecentProjectsSection(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("recentProjects"));
    _column = new QVBoxLayout(this);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(4);
    _caption =
        ui::label(QStringLiteral("Recent Projects"), ui::TextStyle::small, QStringLiteral("secondary"), this);
    _column->addWidget(_caption);
    _subscription = state::ProviderScope::root().listen(
        state::select(projectsProvider,
                      [](const ProjectsState& s) {
                          // Projects compare by id; the tiles also show the name and the clip count.
                          QList<std::tuple<QString, QString, qint64>> shown;
                          for (const Project& p : s.projects.mid(0, 3))
                              shown.append({p.id, p.name, p.clipCount});
                          return shown;
                      }),
        [this](const auto*, const auto&) {
            render(state::ProviderScope::root().read(projectsProvider).projects.mid(0, 3));
        },
        {.fireImmediately = true});
}

void RecentProjectsSection::render(const QList<Project>& projects) {
    for (QPushButton* tile : std::as_const(_tiles)) {
        tile->hide();
        tile->deleteLater();
    }
    _tiles.clear();
    _shown = projects;
    _caption->setVisible(!projects.isEmpty());
    const AppTheme& theme = AppTheme::current();
    for (const Project& project : projects) {
        auto* tile = new QPushButton(this);
        tile->setObjectName(QStringLiteral("recentProjectTile"));
        tile->setProperty("tile", true);
        tile->setStyleSheet(
            QStringLiteral("QPushButton { background-color: transparent; }"
                           "QPushButton:hover { background-color: rgba(128, 128, 128, 0.12); }"));
        tile->setCursor(Qt::PointingHandCursor);
        const QString count =
            project.clipCount > 0 ? QString::number(project.clipCount) + QStringLiteral(" clips") : QString();
        tile->setAccessibleName(project.name);
        tile->setAccessibleDescription(count);
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(8, 6, 8, 6);
        row->setSpacing(10);
        row->addWidget(ui::iconLabel(IconKind::folder, theme.accent(), 18, tile));
        auto* text = new QVBoxLayout();
        text->setSpacing(0);
        auto* name = ui::label(QString(), ui::TextStyle::body, QString(), tile);
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        ui::setElidedText(name, project.name, Sidebar::kWidth - 110);
        tile->setToolTip(name->toolTip());
        text->addWidget(name);
        if (!count.isEmpty()) {
            auto* clips = ui::label(count, ui::TextStyle::caption, QStringLiteral("secondary"), tile);
            clips->setAttribute(Qt::WA_TransparentForMouseEvents);
            text->addWidget(clips);
        }
        row->addLayout(text, 1);
        row->addWidget(ui::iconLabel(IconKind::chevronRight, theme.scheme().onSurfaceVariant, 16, tile));
        tile->setMinimumHeight(count.isEmpty() ? 40 : 48);
        connect(tile, &QPushButton::clicked, this, [project] {
            async::fireAndForget(ProjectOpenRoutine::openProject(project, OpenOrigin::sidebar),
                                 QStringLiteral("Open recent project"));
        });
        _column->addWidget(tile);
        _tiles.append(tile);
    }
}

QString CurrentProjectSection::_formatTotalSize(const ClipRows& clips) {
    qint64 total = 0;
    for (const RecoveredClip& clip : clips) total += clip.size;
    // The one size format of the application, whatever the language.
    return formatBytes(total);
}

CurrentProjectSection::CurrentProjectSection(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("currentProject"));
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* header = new QHBoxLayout();
    header->addWidget(ui::label(m.projectsTitle(), ui::TextStyle::small, QStringLiteral("secondary"), this),
                      1);
    _close = new QPushButton(this);
    _close->setObjectName(QStringLiteral("closeProject"));
    _close->setProperty("variant", QStringLiteral("text"));
    _close->setIcon(icons::icon(IconKind::close, theme.scheme().onSurfaceVariant, 16));
    _close->setToolTip(m.sidebarCloseProject());
    _close->setAccessibleName(m.sidebarCloseProject());
    _close->setCursor(Qt::PointingHandCursor);
    connect(_close, &QPushButton::clicked, this,
            [] { state::notifierOf(state::ProviderScope::root(), appStateProvider).closeProject(); });
    header->addWidget(_close);
    column->addLayout(header);

    auto* card = new QFrame(this);
    card->setProperty("tint", QStringLiteral("primary"));
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(12, 10, 12, 10);
    cardColumn->setSpacing(2);
    _name = ui::label(QString(), ui::TextStyle::bodyStrong, QString(), card);
    _name->setObjectName(QStringLiteral("current-project-name"));
    cardColumn->addWidget(_name);
    _goal = ui::label(QString(), ui::TextStyle::small, QStringLiteral("primary"), card);
    _goal->setObjectName(QStringLiteral("current-recovery-goal"));
    cardColumn->addWidget(_goal);
    _file = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), card);
    _file->setObjectName(QStringLiteral("current-project-file"));
    cardColumn->addWidget(_file);
    column->addWidget(card);

    _stats = new QWidget(this);
    auto* stats = new QVBoxLayout(_stats);
    stats->setContentsMargins(4, 4, 4, 0);
    stats->setSpacing(6);
    auto addRow = [this, stats](const QString& label) {
        auto* row = new QHBoxLayout();
        auto* name = ui::label(label, ui::TextStyle::small, QStringLiteral("secondary"), _stats);
        auto* value = ui::label(QString(), ui::TextStyle::small, QString(), _stats);
        value->setObjectName(label);
        QFont strong = value->font();
        strong.setWeight(QFont::Medium);
        value->setFont(strong);
        row->addWidget(name, 1);
        row->addWidget(value, 0, Qt::AlignRight);
        stats->addLayout(row);
        return value;
    };
    _clipsFound = addRow(m.sidebarClipsFound());
    _selected = addRow(m.sidebarSelected());
    _totalSize = addRow(m.sidebarTotalSize());
    column->addWidget(_stats);
}

QString CurrentProjectSection::statValue(const QString& label) const {
    auto* value = _stats->findChild<QLabel*>(label);
    return value && !_stats->isHidden() ? value->text() : QString();
}

void CurrentProjectSection::render(const AppState& state) {
    if (!state.selectedProject) return;
    const Project& project = *state.selectedProject;
    const int width = Sidebar::kWidth - 32 - 24;
    ui::setElidedText(_name, project.name, width);
    _goal->setVisible(project.isScoped());
    if (project.isScoped()) _goal->setText(recoveryGoalLabel(project.scanIntent, AppLocalizations::of()));
    ui::setElidedText(_file, project.imageFilename(), width, Qt::ElideMiddle);
    const ProjectFigures figures = projectFigures(state);
    _stats->setVisible(figures.shown);
    if (!figures.shown) return;
    _clipsFound->setText(QString::number(figures.clips));
    _selected->setText(QString::number(state.selectedClipIds.size()));
    // The one size format of the application, whatever the language.
    _totalSize->setText(formatBytes(figures.bytes));
}

Sidebar::Sidebar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(kWidth);
    setAttribute(Qt::WA_StyledBackground);
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* brand = new QFrame(this);
    brand->setObjectName(QStringLiteral("sidebarBrand"));
    brand->setStyleSheet(QStringLiteral("QFrame#sidebarBrand { background-color: rgba(%1, %2, %3, 0.10); }")
                             .arg(theme.accent().red())
                             .arg(theme.accent().green())
                             .arg(theme.accent().blue()));
    auto* brandLayout = new QHBoxLayout(brand);
    brandLayout->setContentsMargins(20, 20, 20, 20);
    brandLayout->addWidget(new BrandWordmark(brand));
    layout->addWidget(brand);
    layout->addWidget(new Divider(Qt::Horizontal, this));

    auto* body = new QWidget(this);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addWidget(
        ui::label(QStringLiteral("Actions"), ui::TextStyle::small, QStringLiteral("secondary"), body));
    _newProject = new ActionTile(IconKind::add, m.sidebarNewProject(), theme.accent(), body);
    _newProject->setObjectName(QStringLiteral("newProjectTile"));
    connect(_newProject, &QPushButton::clicked, this, [this] { _showCreateProjectDialog(); });
    column->addWidget(_newProject);
    _importUsb = new ActionTile(IconKind::usb, m.sidebarImportUsb(), theme.infoColor(), body);
    _importUsb->setObjectName(QStringLiteral("importUsbTile"));
    connect(_importUsb, &QPushButton::clicked, this, [this] { ImageEntryGate::instance().openFrom(this); });
    column->addWidget(_importUsb);
    _scanUsb = new ActionTile(IconKind::storage, m.sidebarScanUsbDirectly(), theme.scheme().secondary, body);
    _scanUsb->setObjectName(QStringLiteral("scanUsbTile"));
    connect(_scanUsb, &QPushButton::clicked, this, [this] { USBScanWarningDialog::show(this); });
    column->addWidget(_scanUsb);
    layout->addWidget(body);
    layout->addWidget(new Divider(Qt::Horizontal, this));

    auto* tesla = new QWidget(this);
    auto* teslaColumn = new QVBoxLayout(tesla);
    teslaColumn->setContentsMargins(16, 12, 16, 12);
    teslaColumn->setSpacing(8);
    teslaColumn->addWidget(new TeslaSidebarTitle(tesla));
    _teslaChip = new TeslaLoginStatusChip(tesla);
    teslaColumn->addWidget(_teslaChip, 0, Qt::AlignLeft);
    layout->addWidget(tesla);
    layout->addWidget(new Divider(Qt::Horizontal, this));

    auto* projectArea = new QWidget(this);
    auto* areaLayout = new QVBoxLayout(projectArea);
    areaLayout->setContentsMargins(16, 16, 16, 16);
    _recent = new RecentProjectsSection(projectArea);
    _current = new CurrentProjectSection(projectArea);
    areaLayout->addWidget(_recent);
    areaLayout->addWidget(_current);
    layout->addWidget(projectArea);
    layout->addStretch(1);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(20, 8, 20, 16);
    footer->setSpacing(6);
    auto* version =
        ui::button(QLatin1String("v") + QLatin1String(velmora::kVersion), QStringLiteral("text"), this);
    version->setObjectName(QStringLiteral("sidebarVersion"));
    version->setProperty("versionLink", true);
    version->setIcon(icons::icon(IconKind::info, AppTheme::current().scheme().onSurfaceVariant, 14));
    version->setLayoutDirection(Qt::RightToLeft);
    version->setAccessibleName(AppLocalizations::of().appTitle() + QLatin1Char(' ') + version->text());
    connect(version, &QPushButton::clicked, this, [this] { AppAboutDialog::show(this); });
    footer->addWidget(version);
    footer->addStretch(1);
    layout->addLayout(footer);

    _subscription = state::ProviderScope::root().listen(
        appStateProvider, [this](const AppState*, const AppState& next) { render(next); },
        {.fireImmediately = true});
}

void Sidebar::render(const AppState& state) {
    _recent->setVisible(!state.selectedProject);
    _current->setVisible(state.selectedProject.has_value());
    if (state.selectedProject) _current->render(state);
}

void Sidebar::_showCreateProjectDialog() { NewProjectDialog::show(this); }
