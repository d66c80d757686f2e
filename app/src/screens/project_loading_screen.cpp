/*
 * Shows what is happening while a project opens: a folder icon, the project's name, a loading
 * message and, for a selected project, a banner on the check of its deleted clips. The screen
 * listens to the app state and redraws its texts from each new state. The banner works apart from
 * that state: it polls for progress on a timer and redraws when the value differs from the one
 * shown. The screen ties the two together by replacing the banner whenever the selected project's
 * id changes.
 */
#include "screens/project_loading_screen.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/clock_provider.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/ui.h"
#include "workflows/scan_starter.h"

using namespace std::chrono_literals;

DeletedValidationBanner::DeletedValidationBanner(QString projectId, std::function<void()> onCancel,
                                                 DeletedValidationPoll poll,
                                                 std::chrono::milliseconds interval, int paddingTop,
                                                 QWidget* parent)
    : QWidget(parent),
      _projectId(std::move(projectId)),
      _onCancel(std::move(onCancel)),
      _poll(std::move(poll)) {
    setObjectName(QStringLiteral("deletedValidationBanner"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, paddingTop, 0, 0);
    auto* box = new QWidget(this);
    box->setFixedWidth(400);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _line = ui::paragraph(QString(), ui::TextStyle::small, QString(), box);
    _line->setObjectName(QStringLiteral("validationLine"));
    column->addWidget(_line);
    _indexing = ui::paragraph(QString(), ui::TextStyle::small, QStringLiteral("secondary"), box);
    _indexing->setObjectName(QStringLiteral("validationIndexing"));
    column->addSpacing(4);
    column->addWidget(_indexing);
    column->addSpacing(8);
    _bar = new QProgressBar(box);
    _bar->setFixedHeight(4);
    _bar->setTextVisible(false);
    column->addWidget(_bar);
    column->addSpacing(8);
    _cancel = ui::button(AppLocalizations::of().commonCancel(), QStringLiteral("text"), box);
    _cancel->setObjectName(QStringLiteral("validationCancel"));
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (_onCancel) _onCancel();
    });
    column->addWidget(_cancel, 0, Qt::AlignHCenter);
    outer->addWidget(box, 0, Qt::AlignHCenter);

    // The first poll and render run before the timer starts, so the banner has its right text and
    // visibility at once instead of after one interval. This render is not counted in _rebuilds.
    if (_poll) _shown = _poll(_projectId);
    render();
    // The callback holds a QPointer, which turns null when the banner is destroyed, so a late
    // timer call does nothing instead of reaching a dead object.
    QPointer<DeletedValidationBanner> self(this);
    _timer = state::ProviderScope::root().read(clockProvider)->startPeriodic(interval, [self] {
        if (self) self->tick();
    });
}

DeletedValidationBanner::~DeletedValidationBanner() = default;

void DeletedValidationBanner::tick() {
    std::optional<DeletedValidationProgress> next = _poll ? _poll(_projectId) : std::nullopt;
    // An unchanged value ends the tick here, so labels and bar are left alone and _rebuilds counts
    // real changes. Two empty results also compare equal, which keeps a hidden banner idle.
    if (next == _shown) return;
    _shown = std::move(next);
    ++_rebuilds;
    render();
}

void DeletedValidationBanner::render() {
    // An empty value hides the banner but leaves the timer running, so it comes back when a later
    // poll returns progress.
    setVisible(_shown.has_value());
    if (!_shown) return;
    const AppLocalizations& m = AppLocalizations::of();
    const auto& p = *_shown;
    // A total of zero means the number of candidates is not known yet. Testing it here also keeps
    // the division by candidatesTotal below from dividing by zero.
    const bool preparing = p.candidatesTotal == 0;
    _line->setText(preparing ? m.processingDeletedValidationPreparing()
                             : m.processingDeletedValidationProgress(p.candidatesChecked, p.candidatesTotal));
    // The share is clamped because the two counters may disagree for a moment; an indexed count
    // above the total gives 1.0.
    const double search =
        p.freeSpaceTotal > 0
            ? std::clamp(static_cast<double>(p.freeSpaceIndexed) / static_cast<double>(p.freeSpaceTotal), 0.0,
                         1.0)
            : 0.0;
    _indexing->setVisible(p.freeSpaceTotal > 0);
    // The percentage is rounded down, so an unfinished 999 of 1000 shows as 99 and not as 100.
    if (p.freeSpaceTotal > 0)
        _indexing->setText(
            m.processingDeletedValidationIndexing(static_cast<qint64>(std::floor(search * 100.0))));
    if (preparing) {
        // A range from 0 to 0 makes QProgressBar show a busy indicator with no position.
        _bar->setRange(0, 0);
    } else {
        // Free space drives the bar when its total is known, otherwise the candidates do. With 50
        // of 200 units indexed the bar stands at 250 of 1000, whatever the candidates say; with no
        // free-space total and 3 of 4 candidates checked it stands at 750.
        const double value = p.freeSpaceTotal > 0 ? search
                                                  : std::clamp(static_cast<double>(p.candidatesChecked) /
                                                                   static_cast<double>(p.candidatesTotal),
                                                               0.0, 1.0);
        _bar->setRange(0, 1000);
        _bar->setValue(qRound(value * 1000));
    }
    _bar->setAccessibleName(_line->text());
}

std::optional<DeletedValidationProgress> ProjectLoadingScreen::_nativePoll(const QString& projectId) {
    return NativeBridge::instance().deletedValidationProgress(projectId);
}

ProjectLoadingScreen::ProjectLoadingScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("projectLoadingScreen"));
    const AppLocalizations& m = AppLocalizations::of();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->addStretch(1);
    auto* icon = ui::iconLabel(IconKind::folder, AppTheme::current().accent(), 56, this);
    outer->addWidget(icon, 0, Qt::AlignHCenter);
    // A gentle settle of the folder icon when the screen first appears.
    auto* grow = new QVariantAnimation(icon);
    grow->setStartValue(0.9);
    grow->setEndValue(1.0);
    grow->setDuration(800);
    grow->setEasingCurve(QEasingCurve::InOutCubic);
    // The pixmap is drawn anew at each step, from 50 pixels (56 times 0.9, rounded) up to 56. The
    // icon is both parent and context, so the animation cannot outlive it.
    connect(grow, &QVariantAnimation::valueChanged, icon, [icon](const QVariant& value) {
        const int size = qRound(56 * value.toDouble());
        icon->setPixmap(icons::pixmap(IconKind::folder, AppTheme::current().accent(), size));
    });
    grow->start(QAbstractAnimation::DeleteWhenStopped);
    outer->addSpacing(16);
    auto* title = ui::paragraph(m.projectsLoadingTitle(), ui::TextStyle::headline, QString(), this);
    title->setObjectName(QStringLiteral("loadingTitle"));
    outer->addWidget(title);
    outer->addSpacing(8);
    _name = ui::paragraph(QString(), ui::TextStyle::title, QStringLiteral("primary"), this);
    _name->setObjectName(QStringLiteral("loadingProjectName"));
    outer->addWidget(_name);
    outer->addSpacing(32);
    auto* box = new QWidget(this);
    box->setFixedWidth(400);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(0, 0, 0, 0);
    boxColumn->setSpacing(8);
    auto* bar = new QProgressBar(box);
    bar->setRange(0, 0);
    bar->setFixedHeight(8);
    bar->setTextVisible(false);
    bar->setAccessibleName(m.projectsLoadingTitle());
    boxColumn->addWidget(bar);
    _message = ui::paragraph(QString(), ui::TextStyle::small, QStringLiteral("secondary"), box);
    _message->setObjectName(QStringLiteral("loadingMessage"));
    boxColumn->addWidget(_message);
    outer->addWidget(box, 0, Qt::AlignHCenter);
    outer->addStretch(2);

    // This comes last in the constructor because fireImmediately calls render at once, and render
    // needs the labels and the finished layout.
    _subscription = state::ProviderScope::root().listen(
        appStateProvider, [this](const AppState*, const AppState& next) { render(next); },
        {.fireImmediately = true});
}

void ProjectLoadingScreen::render(const AppState& state) {
    ui::setTextIfChanged(_name,
                         state.selectedProject ? state.selectedProject->name : QStringLiteral("Project"));
    ui::setTextIfChanged(_message, state.loadingMessage);
    const QString projectId = state.selectedProject ? state.selectedProject->id : QString();
    // State changes arrive often during an open, for instance with each new message. Keeping the
    // banner while the project is the same avoids restarting its poll and losing what it shows.
    if (projectId == _bannerProject && (_banner || projectId.isEmpty())) return;
    delete _banner;
    _banner = nullptr;
    _bannerProject = projectId;
    if (projectId.isEmpty()) return;
    // The closure holds the id by value and not the screen, so it cancels the project the banner
    // was made for.
    auto cancel = [projectId] {
        auto& container = state::ProviderScope::root();
        state::notifierOf(container, appStateProvider).cancelProjectOpen();
        startNativeCancelScan(projectId);
    };
    _banner = new DeletedValidationBanner(projectId, cancel, _nativePoll, 500ms, 16, this);
    // The layout ends with a stretch, so inserting at count minus one puts the banner under the
    // message box and above that stretch.
    static_cast<QVBoxLayout*>(layout())->insertWidget(layout()->count() - 1, _banner);
}
