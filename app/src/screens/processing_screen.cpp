#include "screens/processing_screen.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

#include "app_localizations.h"
#include "async/clock.h"
#include "providers/app_state_provider.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/divider.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/common/ui.h"

using namespace std::chrono_literals;

const state::Provider<RawDeviceWaitReader> processingDriveWaitProvider(
    QStringLiteral("processingDriveWaitProvider"),
    [](state::Ref&) -> RawDeviceWaitReader { return nativeRawDeviceWait; });

namespace {

// Asks for no more than its smallest height, so that the page lays out without scrolling whenever that
// fits; the height left over is then the list's.
class ActivityList : public QListWidget {
  public:
    using QListWidget::QListWidget;
    QSize sizeHint() const override { return {QListWidget::sizeHint().width(), minimumHeight()}; }
};

bool isLiveSource(const std::optional<Project>& project) {
    return project &&
           (project->source == ProjectSource::mountedDrive || project->source == ProjectSource::imageLive);
}

bool isRawSource(const std::optional<Project>& project) {
    return project && project->source == ProjectSource::rawDevice;
}

QString integer(qint64 value) { return QString::number(value); }

int percentOf(double fraction) {
    return static_cast<int>(std::floor(clampFraction(fraction) * 100.0 + 1e-9));
}

}  // namespace

ProcessingState ProcessingView::defaultState() {
    ProcessingState state;
    state.phase = ProcessingPhase::scanning;
    state.message = QStringLiteral("Initializing...");
    return state;
}

ActivityIcon ProcessingView::activityIcon(const QString& line) {
    if (line.startsWith(QLatin1String("Success")) || line.contains(QLatin1String("completed")))
        return ActivityIcon::success;
    if (line.contains(QLatin1String("video")) || line.contains(QLatin1String("thumbnail")))
        return ActivityIcon::video;
    if (line.contains(QLatin1String("filename")) || line.contains(QLatin1String("folder")))
        return ActivityIcon::folder;
    return ActivityIcon::other;
}

ProcessingView ProcessingView::describe(const std::optional<ProcessingState>& published,
                                        const std::optional<Project>& project, const AppLocalizations& m) {
    const ProcessingState s = published ? *published : defaultState();
    const bool scanning = s.phase == ProcessingPhase::scanning;
    const bool live = isLiveSource(project);
    ProcessingView view;

    if (s.isValidatingDeleted) {
        view.title = m.processingDeletedValidationTitle();
        view.subtitle = m.processingDeletedValidationSubtitle();
    } else if (s.isFetchingKeys) {
        view.title = m.processingKeysTitle();
        view.subtitle = m.processingKeysSubtitle();
    } else if (live && scanning) {
        view.title = m.processingDecryptListingTitle();
        view.subtitle = m.processingDecryptListingSubtitle();
    } else if (live) {
        view.title = m.processingDecryptWorkingTitle();
        view.subtitle = m.processingDecryptWorkingSubtitle();
    } else if (scanning) {
        view.title = m.processingScanningTitle();
        view.subtitle =
            isRawSource(project) ? m.processingScanningUsbSubtitle() : m.processingScanningSubtitle();
    } else {
        view.title = m.processingProcessingTitle();
        view.subtitle = m.processingProcessingSubtitle(s.totalClips);
    }
    if (s.phaseNumber) {
        view.phaseLabel = s.phaseTotal ? m.processingPhaseLabel(*s.phaseNumber, *s.phaseTotal)
                                       : m.processingPhaseOpenLabel(*s.phaseNumber);
    }
    if (s.phaseTitle) view.title = *s.phaseTitle;

    if (!scanning) {
        view.status = s.message;
    } else if (!s.shownPhaseProgress() && !s.progressIndeterminate && s.bytesScanned >= 1 &&
               s.totalBytes >= 1) {
        // Beside a percentage of the bytes; a bar that carries the whole phase has the step's line.
        view.status = s.formattedBytesScanned() + QStringLiteral(" of ") + s.formattedTotalBytes();
    } else {
        view.status = s.message.isEmpty() ? m.processingStartingScan() : s.message;
    }

    if (const auto phase = s.shownPhaseProgress()) {
        view.barValue = *phase;
    } else if (scanning && s.totalBytes > 0) {
        view.barValue =
            clampFraction(static_cast<double>(s.bytesScanned) / static_cast<double>(s.totalBytes));
    } else {
        view.barValue = clampFraction(s.progress);
    }
    view.percent = percentOf(view.barValue);
    view.indeterminate = s.progressIndeterminate;

    if (scanning) {
        static const QRegularExpression elapsed(QStringLiteral("\\[(\\d+:\\d+) elapsed\\]"));
        // The elapsed time as the current language writes it into the message, so that the box does not
        // repeat the status line word for word.
        QString written = QRegularExpression::escape(
            m.homeMessageWithElapsed(QStringLiteral("VELMORAMESSAGE"), QStringLiteral("VELMORAELAPSED")));
        written.replace(QStringLiteral("VELMORAMESSAGE"), QStringLiteral(".*"))
            .replace(QStringLiteral("VELMORAELAPSED"), QStringLiteral("(\\d+:\\d+)"));
        auto match = elapsed.match(s.message);
        if (!match.hasMatch()) match = QRegularExpression(written).match(s.message);
        if (s.message.isEmpty()) {
            view.scanningText = m.processingPreparingScan();
        } else if (match.hasMatch()) {
            view.scanningText = m.processingScanningWithElapsed(match.captured(1));
        } else if (s.message.contains(QLatin1String("Scanning"))) {
            view.scanningText = m.processingScanningSimple();
        } else {
            view.scanningText = s.message;
        }
        view.showDriveWait = !live;
    }

    const QString foundLabel = live ? m.processingEncryptedClipsFound() : m.processingCandidatesFound();
    if (scanning) {
        const double fraction =
            s.totalBytes > 0
                ? clampFraction(static_cast<double>(s.bytesScanned) / static_cast<double>(s.totalBytes))
                : 0.0;
        if (!live && s.totalBytes > 0)
            view.stats.append({IconKind::search, integer(percentOf(fraction)) + QStringLiteral("%"),
                               m.processingDiskScanned()});
        view.stats.append({IconKind::film, integer(s.clipsFound), foundLabel});
        if (s.encryptedFound > 0) {
            const qint64 plain = std::clamp<qint64>(s.clipsFound - s.encryptedFound, 0, s.clipsFound);
            view.stats.append({IconKind::lock,
                               integer(s.encryptedFound) + QStringLiteral(" / ") + integer(plain),
                               m.processingEncryptedBreakdown()});
        }
        if (!live && s.totalBytes > 0)
            view.stats.append({IconKind::storage, s.formattedBytesScanned(), m.processingDataProcessed()});
    } else {
        view.stats.append({IconKind::film, integer(s.totalClips), foundLabel});
        if (!live)
            view.stats.append(
                {IconKind::findInPage, integer(s.filenamesRecovered), m.processingFilenamesRecovered()});
        view.stats.append(
            {IconKind::photo, integer(s.thumbnailsGenerated), m.processingThumbnailsGenerated()});
        if (s.phase != ProcessingPhase::decryptingEncrypted)
            view.stats.append({IconKind::verified, integer(s.clipsAnalyzed), m.processingClipsAnalyzed()});
        if (s.encryptedFound > 0) {
            const qint64 plain = std::clamp<qint64>(s.totalClips - s.encryptedFound, 0, s.totalClips);
            view.encryptedLine = m.processingEncryptedBreakdown() + QStringLiteral(": ") +
                                 integer(s.encryptedFound) + QStringLiteral(" / ") + integer(plain);
        }
    }
    for (auto it = s.recentActivity.crbegin(); it != s.recentActivity.crend(); ++it)
        view.activityNewestFirst.append(*it);
    return view;
}

ProcessingScreen::ProcessingScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("processingScreen"));
    auto& container = state::ProviderScope::root();
    buildScrollFrame();

    auto* column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);
    column->addLayout(buildHeader());

    _guidance = ui::paragraph(AppLocalizations::of().processingQualityGuidance(), ui::TextStyle::small,
                              QStringLiteral("secondary"), _content);
    // Full width less a margin keeps it within 480 and lets the label work out its wrapped height.
    _guidance->setContentsMargins(10, 0, 10, 0);
    column->addWidget(_guidance);
    column->addLayout(buildProgressSection());

    const AppState initial = container.read(appStateProvider);
    const auto projectId =
        initial.selectedProject ? std::optional<QString>(initial.selectedProject->id) : std::nullopt;
    _driveWait = new DriveReleaseWaitNotice(projectId, container.read(processingDriveWaitProvider), 500ms,
                                            QMargins(0, 0, 0, 0), _content);
    column->addWidget(_driveWait);
    column->addWidget(new ScanSourceNotice(QMargins(0, 0, 0, 0), _content));

    _statsBox = new QWidget(_content);
    _statsRows = new QVBoxLayout(_statsBox);
    _statsRows->setContentsMargins(0, 0, 0, 0);
    _statsRows->setSpacing(12);
    column->addWidget(_statsBox);
    _encryptedLine = ui::paragraph(QString(), ui::TextStyle::small, QStringLiteral("secondary"), _content);
    column->addWidget(_encryptedLine);
    // The log takes the height left; the page scrolls only when even its smallest height does not fit.
    column->addWidget(buildActivityBox(), 1);

    // Below the page, never scrolled away: Cancel stays in sight whatever stands above it.
    layout()->addWidget(buildCancelBar());

    // The header's small parts keep their room between phases, so that the title does not jump.
    for (QWidget* steady :
         {static_cast<QWidget*>(_phaseLabel), static_cast<QWidget*>(_percent), _activityBox}) {
        QSizePolicy policy = steady->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        steady->setSizePolicy(policy);
    }

    _subscription =
        container.listen(appStateProvider, [this](const AppState*, const AppState& next) { render(next); },
                         {.fireImmediately = true});
}

// The page scrolls as a whole; its content stands centred in the width.
void ProcessingScreen::buildScrollFrame() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(_scroll);
    auto* holder = new QWidget();
    holder->setObjectName(QStringLiteral("scrollContent"));
    auto* centring = new QHBoxLayout(holder);
    centring->setContentsMargins(16, 32, 16, 0);
    _content = new QWidget(holder);
    centring->addStretch(1);
    centring->addWidget(_content);
    centring->addStretch(1);
    _scroll->setWidget(holder);
}

QVBoxLayout* ProcessingScreen::buildHeader() {
    auto* header = new QVBoxLayout();
    header->setSpacing(6);
    _phaseLabel = ui::paragraph(QString(), ui::TextStyle::small, QStringLiteral("primary"), _content);
    _title = ui::paragraph(QString(), ui::TextStyle::headline, QString(), _content);
    _title->setObjectName(QStringLiteral("processingTitle"));
    _subtitle = ui::paragraph(QString(), ui::TextStyle::body, QStringLiteral("secondary"), _content);
    header->addWidget(_phaseLabel);
    header->addWidget(_title);
    header->addWidget(_subtitle);
    return header;
}

QVBoxLayout* ProcessingScreen::buildProgressSection() {
    auto* progress = new QVBoxLayout();
    progress->setSpacing(8);
    _bar = new QProgressBar(_content);
    _bar->setObjectName(QStringLiteral("processingBar"));
    _bar->setFixedHeight(8);
    _bar->setTextVisible(false);
    _bar->setRange(0, 1000);
    progress->addWidget(_bar);
    auto* statusRow = new QHBoxLayout();
    _status = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), _content);
    _status->setObjectName(QStringLiteral("processingStatus"));
    _status->setWordWrap(true);
    _percent = ui::label(QString(), ui::TextStyle::bodyStrong, QStringLiteral("primary"), _content);
    _percent->setObjectName(QStringLiteral("processingPercent"));
    statusRow->setSpacing(8);
    _statusSpinner = new CircularSpinner(14, _content);
    _statusSpinner->setObjectName(QStringLiteral("processingStatusSpinner"));
    _statusSpinner->setAccessibleName(AppLocalizations::of().commonLoading());
    _statusSpinner->hide();
    statusRow->addWidget(_statusSpinner, 0, Qt::AlignTop);
    statusRow->addWidget(_status, 1);
    statusRow->addWidget(_percent, 0, Qt::AlignRight | Qt::AlignTop);
    progress->addLayout(statusRow);
    _scanningBox = new QFrame(_content);
    _scanningBox->setProperty("tint", QStringLiteral("primary"));
    auto* boxRow = new QHBoxLayout(_scanningBox);
    boxRow->setContentsMargins(16, 12, 16, 12);
    boxRow->setSpacing(12);
    boxRow->addWidget(new CircularSpinner(18, _scanningBox));
    _scanningText = ui::label(QString(), ui::TextStyle::body, QString(), _scanningBox);
    _scanningText->setObjectName(QStringLiteral("processingScanningText"));
    _scanningText->setWordWrap(true);
    boxRow->addWidget(_scanningText, 1);
    progress->addSpacing(8);
    progress->addWidget(_scanningBox);
    return progress;
}

QWidget* ProcessingScreen::buildActivityBox() {
    _activityBox = new QWidget(_content);
    auto* activityColumn = new QVBoxLayout(_activityBox);
    activityColumn->setContentsMargins(0, 0, 0, 0);
    activityColumn->setSpacing(8);
    activityColumn->addWidget(ui::label(AppLocalizations::of().processingRecentActivity(),
                                        ui::TextStyle::titleSmall, QString(), _activityBox));
    _activity = new ActivityList(_activityBox);
    _activity->setObjectName(QStringLiteral("processingActivity"));
    _activity->setAccessibleName(AppLocalizations::of().processingRecentActivity());
    // Three lines at least; more when the window has the room.
    _activity->setMinimumHeight(
        3 * QFontMetrics(QFontDatabase::systemFont(QFontDatabase::FixedFont)).lineSpacing() + 12);
    _activity->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    _activity->setFocusPolicy(Qt::NoFocus);
    _activity->setSelectionMode(QAbstractItemView::NoSelection);
    _activity->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    _activity->setIconSize(QSize(12, 12));
    activityColumn->addWidget(_activity);
    return _activityBox;
}

// Cancel, and in its place while the scan winds down, a spinner that says so.
QWidget* ProcessingScreen::buildCancelBar() {
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("processingCancelBar"));
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // A line where the page runs on under the bar, so that what is cut off reads as scrolled away.
    auto* edge = new Divider(Qt::Horizontal, bar);
    QSizePolicy keep = edge->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    edge->setSizePolicy(keep);
    edge->setVisible(false);
    connect(_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, edge,
            [edge](int, int maximum) { edge->setVisible(maximum > 0); });
    column->addWidget(edge);
    auto* cancelRow = new QHBoxLayout();
    column->addLayout(cancelRow);
    cancelRow->setContentsMargins(16, 12, 16, 24);
    cancelRow->addStretch(1);
    _cancelButton = ui::button(AppLocalizations::of().commonCancel(), QStringLiteral("outlined"), bar);
    _cancelButton->setObjectName(QStringLiteral("processingCancel"));
    connect(_cancelButton, &QPushButton::clicked, this, [this] { _onCancel(); });
    cancelRow->addWidget(_cancelButton);
    _cancelling = new QWidget(bar);
    auto* cancellingRow = new QHBoxLayout(_cancelling);
    cancellingRow->setContentsMargins(0, 0, 0, 0);
    cancellingRow->setSpacing(8);
    cancellingRow->addWidget(new CircularSpinner(16, _cancelling));
    auto* cancellingText =
        ui::label(AppLocalizations::of().commonCancelling(), ui::TextStyle::body, QString(), _cancelling);
    cancellingText->setObjectName(QStringLiteral("processingCancelling"));
    cancellingRow->addWidget(cancellingText);
    cancelRow->addWidget(_cancelling);
    cancelRow->addStretch(1);
    return bar;
}

ProcessingScreen::~ProcessingScreen() = default;

void ProcessingScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitWidth();
}

void ProcessingScreen::fitWidth() {
    const int width = std::clamp(this->width() - 32, 0, 500);
    if (_content->width() != width) {
        // The kept heights were for the old width.
        for (QLabel* text : {_title, _status}) text->setMinimumHeight(0);
        // The subtitles of the phases run to two lines in the longer languages.
        _subtitle->setMinimumHeight(2 * _subtitle->fontMetrics().lineSpacing());
    }
    _content->setFixedWidth(width);
    _scroll->setVerticalScrollBarPolicy(height() <= 500 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
}

void ProcessingScreen::render(const AppState& state) {
    const ProcessingView view =
        ProcessingView::describe(state.processingState, state.selectedProject, AppLocalizations::of());
    _phaseLabel->setVisible(view.phaseLabel.has_value());
    if (view.phaseLabel) ui::setTextIfChanged(_phaseLabel, *view.phaseLabel);
    ui::setTextIfChanged(_title, view.title);
    ui::setTextIfChanged(_subtitle, view.subtitle);
    ui::setTextIfChanged(_status, view.status);
    if (view.indeterminate) {
        _bar->setRange(0, 0);
    } else {
        _bar->setRange(0, 1000);
        _bar->setValue(qRound(view.barValue * 1000));
    }
    _bar->setAccessibleName(view.status);
    _percent->setVisible(!view.indeterminate);
    ui::setTextIfChanged(_percent, QString::number(view.percent) + QStringLiteral("%"));
    // The search has its own box with a spinner; a bar without a value moves by itself.
    _statusSpinner->setVisible(!view.scanningText && !view.indeterminate && state.isProcessing &&
                               !state.isCancellationRequested);
    _scanningBox->setVisible(view.scanningText.has_value());
    if (view.scanningText) ui::setTextIfChanged(_scanningText, *view.scanningText);
    // Outside the scanning phase of a non-live source the notice is not placed: it polls nothing.
    const bool placed = view.showDriveWait && state.selectedProject;
    _driveWait->setProjectId(placed ? std::optional<QString>(state.selectedProject->id) : std::nullopt);
    if (!placed) _driveWait->hide();
    renderStats(view.stats);
    _encryptedLine->setVisible(view.encryptedLine.has_value());
    if (view.encryptedLine) ui::setTextIfChanged(_encryptedLine, *view.encryptedLine);

    _activityBox->setVisible(!view.activityNewestFirst.isEmpty());
    QStringList shown;
    for (int i = 0; i < _activity->count(); ++i) shown.append(_activity->item(i)->text());
    if (shown != view.activityNewestFirst) {
        _activity->clear();
        const AppTheme& theme = AppTheme::current();
        for (const QString& line : view.activityNewestFirst) {
            IconKind kind = IconKind::dot;
            QColor color = theme.scheme().onSurfaceVariant;
            switch (ProcessingView::activityIcon(line)) {
                case ActivityIcon::success:
                    kind = IconKind::checkCircle;
                    color = theme.successColor();
                    break;
                case ActivityIcon::video:
                    kind = IconKind::videocam;
                    color = theme.infoColor();
                    break;
                case ActivityIcon::folder:
                    kind = IconKind::folder;
                    color = theme.warningColor();
                    break;
                case ActivityIcon::other:
                    break;
            }
            _activity->addItem(new QListWidgetItem(icons::icon(kind, color, 12), line));
        }
    }

    // Texts that wrap onto more lines in one phase keep that room in the next, so the page stays put.
    for (QLabel* text : {_title, _subtitle, _status}) {
        // Only once laid out: before that its width says nothing.
        if (!text->isVisible() || text->width() <= 0) continue;
        text->setMinimumHeight(std::max(text->minimumHeight(), text->heightForWidth(text->width())));
    }

    const bool cancelling = state.isCancellationRequested;
    _cancelButton->setVisible(!cancelling);
    _cancelling->setVisible(cancelling);
    const bool canCancel = state.processingState ? state.processingState->canCancel : true;
    // Shown while encrypted clips wait for their assessment, nothing runs yet that Cancel could stop.
    _cancelButton->setEnabled(canCancel && state.isProcessing);
}

void ProcessingScreen::renderStats(const QList<ProcessingView::Stat>& stats) {
    if (stats == _shownStats) return;
    auto sameBlocks = [](const QList<ProcessingView::Stat>& a, const QList<ProcessingView::Stat>& b) {
        if (a.size() != b.size()) return false;
        for (int i = 0; i < a.size(); ++i)
            if (a[i].icon != b[i].icon || a[i].label != b[i].label) return false;
        return true;
    };
    // The same blocks with new figures: only their values change, so that nothing flickers.
    if (sameBlocks(stats, _shownStats) && _statValues.size() == stats.size()) {
        _shownStats = stats;
        for (int i = 0; i < stats.size(); ++i) setStatValue(i, stats[i]);
        return;
    }
    _shownStats = stats;
    _statValues.clear();
    while (QLayoutItem* item = _statsRows->takeAt(0)) {
        if (auto* layout = item->layout()) {
            while (QLayoutItem* inner = layout->takeAt(0)) {
                delete inner->widget();
                delete inner;
            }
        }
        delete item;
    }
    const QColor primary = AppTheme::current().accent();
    for (int start = 0; start < stats.size(); start += kStatsPerRow) {
        auto* row = new QHBoxLayout();
        row->setSpacing(16);
        row->addStretch(1);
        for (int i = start; i < std::min<int>(start + kStatsPerRow, stats.size()); ++i) {
            const auto& stat = stats[i];
            auto* block = new QWidget(_statsBox);
            block->setObjectName(QStringLiteral("statBlock"));
            block->setFixedWidth(120);
            auto* column = new QVBoxLayout(block);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            column->addWidget(ui::iconLabel(stat.icon, primary, 28, block), 0, Qt::AlignHCenter);
            auto* value = ui::label(QString(), ui::TextStyle::title, QString(), block);
            value->setObjectName(QStringLiteral("statValue"));
            value->setAlignment(Qt::AlignHCenter);
            column->addWidget(value);
            auto* label =
                ui::paragraph(stat.label, ui::TextStyle::caption, QStringLiteral("secondary"), block);
            label->setObjectName(QStringLiteral("statLabel"));
            column->addWidget(label);
            row->addWidget(block, 0, Qt::AlignTop);
            _statValues.append(value);
            setStatValue(i, stat);
        }
        row->addStretch(1);
        _statsRows->addLayout(row);
    }
}

void ProcessingScreen::setStatValue(int index, const ProcessingView::Stat& stat) {
    QLabel* value = _statValues.value(index);
    if (!value) return;
    if (auto* block = value->parentWidget())
        block->setAccessibleName(stat.label + QStringLiteral(": ") + stat.value);
    if (value->text() == stat.value) return;
    // Scaled down to fit the block, never wrapped.
    ui::setTextStyle(value, ui::TextStyle::title);
    QFont font = value->font();
    while (QFontMetrics(font).horizontalAdvance(stat.value) > 120 && font.pointSizeF() > 6)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    value->setFont(font);
    value->setText(stat.value);
}

// Cancels the run; a scan says that it stopped, and that what it found stays: the view after it would
// otherwise read as if nothing had happened.
void ProcessingScreen::cancelAndSay(QWidget* screen, AppStateNotifier& notifier,
                                    const std::optional<Project>& project, const NativeCancel& nativeCancel) {
    const bool scan = notifier.state().scanPipelineActive;
    QPointer<SnackBarHost> notices = SnackBarHost::of(screen);
    cancelProcessing(notifier, project, nativeCancel);
    if (!scan || !notices) return;
    const QString text = AppLocalizations::of().processingScanCancelledNotice();
    if (!notifier.state().isStoppingScan) {
        notices->showMessage(text);
        return;
    }
    // Said once the kept clips are in view: shown while the core still stops, it would fade first.
    auto* waiting = new QObject(notices);
    auto subscription = std::make_shared<state::ProviderSubscription>();
    *subscription = state::ProviderScope::root().listen(
        appStateProvider, [waiting, notices, text, subscription, id = project ? project->id : QString()](
                              const AppState*, const AppState& next) {
            if (next.isStoppingScan) return;
            subscription->close();
            waiting->deleteLater();
            // Not said over another project, or after the project was closed.
            if (notices && next.selectedProject && next.selectedProject->id == id) notices->showMessage(text);
        });
    QObject::connect(waiting, &QObject::destroyed, [subscription] { subscription->close(); });
}

void ProcessingScreen::_onCancel() {
    auto& container = state::ProviderScope::root();
    const AppState state = container.read(appStateProvider);
    if (!state.isProcessing) return;
    if (state.selectedProject) {
        const RawDeviceWaitReader reader = container.read(processingDriveWaitProvider);
        // Blocked on a drive that another holder keeps: asking first would only keep the user waiting.
        if (reader && reader(state.selectedProject->id)) {
            cancelAndSay(this, state::notifierOf(container, appStateProvider), state.selectedProject,
                         container.read(processingNativeCancelProvider));
            return;
        }
    }
    _showCancelConfirmation();
}

void ProcessingScreen::_showCancelConfirmation() {
    auto& container = state::ProviderScope::root();
    const AppLocalizations& m = AppLocalizations::of();
    auto notifier = state::notifierHandleOf(container, appStateProvider);
    const NativeCancel nativeCancel = container.read(processingNativeCancelProvider);
    const std::optional<Project> project = container.read(appStateProvider).selectedProject;
    const qint64 generation = notifier->sessionGeneration();
    const qint64 cancelGeneration = notifier->cancelGeneration();
    const bool scoped = project && project->isScoped();
    auto stillCancellable = [notifier, project, generation, cancelGeneration](const AppState& s) {
        if (!s.isProcessing) return false;
        const bool sameVisit = project ? notifier->isCurrentSession(generation, project->id)
                                       : notifier->sessionGeneration() == generation;
        return sameVisit && notifier->cancelGeneration() == cancelGeneration;
    };

    auto* dialog = new OverlayDialog(this, m.processingCancelTitle());
    dialog->setObjectName(QStringLiteral("processingCancelConfirmation"));
    auto* body = ui::label(scoped ? m.processingCancelScopedBody() : m.processingCancelBody(),
                           ui::TextStyle::body, QString(), dialog->panel());
    body->setWordWrap(true);
    dialog->body()->addWidget(body);
    auto* keepGoing = dialog->addAction(m.processingContinue(), QStringLiteral("text"), true);
    auto* cancel = dialog->addAction(m.commonCancel(), QStringLiteral("text"));
    cancel->setObjectName(QStringLiteral("confirmCancel"));
    ui::setTone(cancel, QStringLiteral("error"));
    QPointer<ProcessingScreen> screen(this);
    QPointer<OverlayDialog> guard(dialog);
    connect(keepGoing, &QPushButton::clicked, dialog, [dialog] { dialog->done(OverlayDialog::rejected); });
    connect(cancel, &QPushButton::clicked, dialog,
            [dialog, screen, notifier, project, nativeCancel, stillCancellable] {
                dialog->done(OverlayDialog::accepted);
                if (!screen) return;
                if (!stillCancellable(notifier->state())) return;
                cancelAndSay(screen, *notifier, project, nativeCancel);
            });
    // The dialog belongs to one run: once that run is over it closes itself after the frame.
    auto watch = std::make_shared<state::ProviderSubscription>(
        container.listen(appStateProvider, [guard, stillCancellable](const AppState*, const AppState& next) {
            if (!guard || stillCancellable(next)) return;
            async::afterFrame(guard, [guard] {
                if (guard) guard->done(OverlayDialog::rejected);
            });
        }));
    connect(dialog, &OverlayDialog::finished, dialog, [watch](int) { watch->close(); });
    _confirmation = dialog;
    dialog->open();
}
