#include "screens/clips_grid_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <utility>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "screens/selection_export_flow.h"
#include "services/clips/clips_insights.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/clips/card_prerenderer.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/clips/clips_insights_views.h"
#include "widgets/common/busy_button.h"
#include "widgets/common/divider.h"
#include "widgets/common/flow_layout.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/common/ui.h"
#include "widgets/drives/raw_preparing_dialog.h"
#include "workflows/scan_starter.h"

namespace {

state::ProviderContainer& container() { return state::ProviderScope::root(); }
AppStateNotifier& appState() { return state::notifierOf(container(), appStateProvider); }
ClipsViewOptionsNotifier& viewOptions() { return state::notifierOf(container(), clipsViewOptionsProvider); }

bool isLiveSource(const AppState& s) {
    return s.selectedProject && (s.selectedProject->source == ProjectSource::mountedDrive ||
                                 s.selectedProject->source == ProjectSource::imageLive);
}

ClipRows recoverable(const ClipList& clips) { return recoverableResults(clips); }

// An encrypted clip whose key is not at hand yet: it can be selected but shows no details.
bool locked(const RecoveredClip& clip) { return clip.encrypted && !clip.decryptReady; }

QPushButton* chip(const QString& key, QWidget* parent) {
    auto* b = ui::button(QString(), QStringLiteral("outlined"), parent);
    b->setObjectName(key);
    b->setCheckable(true);
    return b;
}

void clearChips(QLayout* row) {
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

}  // namespace

int ClipsGridScreen::flatColumns(int width) { return std::clamp(width / 280, 1, 6); }
int ClipsGridScreen::groupedColumns(int width) { return std::clamp((width - 32 + 16) / 246, 1, 6); }

ClipsGridScreen::ClipsGridScreen(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("clipsGridScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QWidget* toolbar = buildToolbar();
    column->addWidget(toolbar);
    _trustBanner = new MetadataTrustBanner(this);
    column->addWidget(_trustBanner);

    _pending = ui::paragraph(AppLocalizations::of().resultsPending(), ui::TextStyle::body,
                             QStringLiteral("warning"), this);
    _pending->setObjectName(QStringLiteral("clipsGridPending"));
    column->addWidget(_pending);
    column->addWidget(buildOriginRow());
    column->addWidget(buildFolderRow());
    // Chosen filter chips stand out from the others.
    const ColorScheme& scheme = AppTheme::current().scheme();
    const QString chosen = QStringLiteral("QPushButton:checked { background-color: %1; color: %2; }")
                               .arg(scheme.primaryContainer.name(), scheme.onPrimaryContainer.name());
    _originRow->setStyleSheet(chosen);
    _folderRow->setStyleSheet(chosen);
    toolbar->setStyleSheet(chosen);
    column->addWidget(new Divider(Qt::Horizontal, this));
    column->addLayout(buildContentStack(), 1);

    for (const QKeySequence& keys :
         {QKeySequence(Qt::CTRL | Qt::Key_A), QKeySequence(Qt::META | Qt::Key_A)}) {
        auto* shortcut = new QShortcut(keys, this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { _toggleSelectAll(_visible); });
    }
    setFocusProxy(_view);
    connectRecheck();
    connectProviders();
    renderFilters();
}

// The toolbar and the filter rows wrap rather than cut a control in long languages.
QWidget* ClipsGridScreen::buildToolbar() {
    const AppLocalizations& l10n = AppLocalizations::of();
    auto* toolbar = new QWidget(this);
    toolbar->setObjectName(QStringLiteral("clipsGridToolbar"));
    auto* bar = new FlowLayout(toolbar, 8, 4);
    bar->setContentsMargins(16, 12, 16, 8);
    _count = ui::label(QString(), ui::TextStyle::titleSmall, QString(), toolbar);
    _count->setObjectName(QStringLiteral("clipsGridCount"));
    bar->addWidget(_count);
    bar->addWidget(buildEncryptedBreakdown(toolbar));
    _selectedChip = ui::label(QString(), ui::TextStyle::small, QString(), toolbar);
    _selectedChip->setObjectName(QStringLiteral("clipsGridSelectedChip"));
    _selectedChip->setProperty("chip", true);
    _selectedChip->setProperty("selectionChip", true);
    _selectedChip->setAlignment(Qt::AlignCenter);
    bar->addWidget(_selectedChip);
    _reconnect = ui::button(l10n.rawReconnectAndCheck(), QStringLiteral("outlined"), toolbar);
    _reconnect->setObjectName(QStringLiteral("clipsGridReconnect"));
    _reconnect->setIcon(icons::icon(IconKind::usb, AppTheme::current().scheme().primary));
    connect(_reconnect, &QPushButton::clicked, this, [this] { reconnectRawSource(); });
    bar->addWidget(_reconnect);
    _cached =
        ui::label(l10n.rawCachedResultsLabel(), ui::TextStyle::small, QStringLiteral("secondary"), toolbar);
    _cached->setObjectName(QStringLiteral("clipsGridCachedResults"));
    _cached->setToolTip(l10n.rawCachedResultsNotice());
    _cached->setAccessibleDescription(l10n.rawCachedResultsNotice());
    bar->addWidget(_cached);
    _export = ui::button(QString(), QStringLiteral("filled"), toolbar);
    _export->setObjectName(QStringLiteral("clipsGridExport"));
    connect(_export, &QPushButton::clicked, this, [this] { exportSelection(); });
    bar->addWidget(_export);
    _selectAll = ui::button(QString(), QStringLiteral("text"), toolbar);
    _selectAll->setObjectName(QStringLiteral("clipsGridSelectAll"));
    connect(_selectAll, &QPushButton::clicked, this, [this] { _toggleSelectAll(_visible); });
    bar->addWidget(_selectAll);
    _recheckButton = ui::button(l10n.clipsGridRecheckResults(), QStringLiteral("outlined"), toolbar);
    _recheckButton->setObjectName(QStringLiteral("clipsGridRecheck"));
    _recheckButton->setIcon(icons::icon(IconKind::refresh, AppTheme::current().scheme().primary));
    connect(_recheckButton, &QPushButton::clicked, this, [this] {
        async::fireAndForget(_recheck->retryPendingResults(), QStringLiteral("recheck of the results"));
    });
    bar->addWidget(_recheckButton);
    _repaired = chip(QStringLiteral("clipsGridRepaired"), toolbar);
    _repaired->setIcon(icons::icon(IconKind::build, AppTheme::current().scheme().primary, 18));
    connect(_repaired, &QPushButton::clicked, this, [](bool on) { viewOptions().setRepairedOnly(on); });
    bar->addWidget(_repaired);
    _group = new QCheckBox(l10n.clipsGridGroup(), toolbar);
    _group->setObjectName(QStringLiteral("clipsGridGroup"));
    connect(_group, &QCheckBox::toggled, this, [](bool on) { viewOptions().setGroupByEvent(on); });
    bar->addWidget(_group);
    _stats = new MlProgressBadge(l10n.clipsGridStatsTooltip(), toolbar);
    connect(_stats, &QToolButton::clicked, this, [this] {
        (new ScanStatsDialog(this, QList<RecoveredClip>(_visible.begin(), _visible.end())))->open();
    });
    bar->addWidget(_stats);
    // What comes and goes with a selection, or changes its text with it, keeps its place, so the
    // controls after it never jump: the widest text it can show, kept while it is hidden.
    constexpr int kManyClips = 99999;
    keepPlace(_selectedChip, {l10n.clipsGridSelectedCount(kManyClips)});
    keepPlace(_export, {l10n.clipsGridDecrypt(kManyClips), l10n.clipsGridRecover(kManyClips)});
    keepPlace(_selectAll, {l10n.clipsGridSelectAll(), l10n.clipsGridDeselectAll()});
    return toolbar;
}

void ClipsGridScreen::keepPlace(QWidget* control, const QStringList& texts) {
    auto* label = qobject_cast<QLabel*>(control);
    auto* button = qobject_cast<QAbstractButton*>(control);
    const QString shown = label ? label->text() : button->text();
    control->ensurePolished();
    int widest = 0;
    for (const QString& text : texts) {
        if (label) label->setText(text);
        if (button) button->setText(text);
        widest = std::max(widest, control->sizeHint().width());
    }
    if (label) label->setText(shown);
    if (button) button->setText(shown);
    control->setMinimumWidth(widest);
    QSizePolicy policy = control->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    control->setSizePolicy(policy);
}

QWidget* ClipsGridScreen::buildEncryptedBreakdown(QWidget* toolbar) {
    _encryptedBreakdown = new QWidget(toolbar);
    auto* breakdown = new QHBoxLayout(_encryptedBreakdown);
    breakdown->setContentsMargins(0, 0, 0, 0);
    breakdown->setSpacing(4);
    breakdown->addWidget(
        ui::iconLabel(IconKind::lock, AppTheme::current().scheme().primary, 16, _encryptedBreakdown));
    _encryptedText = ui::label(QString(), ui::TextStyle::small, QString(), _encryptedBreakdown);
    _encryptedText->setObjectName(QStringLiteral("clipsGridEncryptedBreakdown"));
    breakdown->addWidget(_encryptedText);
    _encryptedBreakdown->setVisible(false);
    return _encryptedBreakdown;
}

// The origin chips wrap in a row of their own; the camera box stands below them.
QWidget* ClipsGridScreen::buildOriginRow() {
    _originRow = new QWidget(this);
    auto* originColumn = new QVBoxLayout(_originRow);
    originColumn->setContentsMargins(16, 4, 16, 4);
    originColumn->setSpacing(4);
    auto* originChips = new QWidget(_originRow);
    originChips->setObjectName(QStringLiteral("clipsGridOriginChips"));
    _originChips = new FlowLayout(originChips, 8, 4);
    originColumn->addWidget(originChips);
    _camera = new QComboBox(_originRow);
    _camera->setObjectName(QStringLiteral("camera-filter"));
    // Sized and drawn like the filter chips beside it, not like a text field.
    _camera->setProperty("filterBox", true);
    _camera->setAccessibleName(AppLocalizations::of().clipsCameraAll());
    connect(_camera, &QComboBox::activated, this, [this](int i) {
        const QVariant v = _camera->itemData(i);
        viewOptions().setCamera(v.isValid() ? std::optional<CameraPosition>(CameraPosition::Value(v.toInt()))
                                            : std::nullopt);
    });
    originColumn->addWidget(_camera, 0, Qt::AlignLeft);
    return _originRow;
}

QWidget* ClipsGridScreen::buildFolderRow() {
    _folderRow = new QWidget(this);
    _folderChips = new FlowLayout(_folderRow, 8, 8);
    _folderChips->setContentsMargins(16, 4, 16, 4);
    return _folderRow;
}

// The empty notes, the bad-news slot and the grid itself, one shown at a time.
QStackedLayout* ClipsGridScreen::buildContentStack() {
    _content = new QStackedLayout();
    _empty = ui::paragraph(QString(), ui::TextStyle::body, QStringLiteral("secondary"), this);
    _empty->setObjectName(QStringLiteral("clipsGridEmpty"));
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setContentsMargins(32, 24, 32, 24);
    _content->addWidget(_empty);
    _content->addWidget(buildGenericEmptyPage());
    _badNewsSlot = new QWidget(this);
    _badNewsSlot->setLayout(new QVBoxLayout());
    _badNewsSlot->layout()->setContentsMargins(0, 0, 0, 0);
    _content->addWidget(_badNewsSlot);
    _content->addWidget(buildGridView());
    return _content;
}

QWidget* ClipsGridScreen::buildGenericEmptyPage() {
    const AppLocalizations& l10n = AppLocalizations::of();
    _emptyGeneric = new QWidget(this);
    _emptyGeneric->setObjectName(QStringLiteral("clipsGridEmptyGeneric"));
    auto* inner = new QVBoxLayout(_emptyGeneric);
    inner->setContentsMargins(32, 24, 32, 24);
    inner->setSpacing(0);
    inner->addStretch(1);
    inner->addWidget(ui::iconLabel(IconKind::videocamOff, AppTheme::current().scheme().onSurfaceVariant, 64,
                                   _emptyGeneric),
                     0, Qt::AlignHCenter);
    inner->addSpacing(16);
    QLabel* title = ui::paragraph(l10n.clipsGridEmptyTitle(), ui::TextStyle::title, {}, _emptyGeneric);
    title->setObjectName(QStringLiteral("clipsGridEmptyTitle"));
    inner->addWidget(title);
    inner->addSpacing(8);
    QLabel* body = ui::paragraph(l10n.clipsGridEmptyBody(), ui::TextStyle::body, QStringLiteral("secondary"),
                                 _emptyGeneric);
    body->setObjectName(QStringLiteral("clipsGridEmptyBody"));
    inner->addWidget(body);
    inner->addStretch(1);
    return _emptyGeneric;
}

QListView* ClipsGridScreen::buildGridView() {
    _model = new ClipGridModel(this);
    _view = new QListView(this);
    _view->setObjectName(QStringLiteral("clipsGridView"));
    _view->setAccessibleName(AppLocalizations::of().clipsGridClipsFoundCount(0));
    _view->setViewMode(QListView::IconMode);
    _view->setMovement(QListView::Static);
    _view->setResizeMode(QListView::Adjust);
    _view->setWrapping(true);
    _view->setUniformItemSizes(false);
    _view->setSelectionMode(QAbstractItemView::NoSelection);
    _view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _view->setFrameShape(QFrame::NoFrame);
    _view->setMouseTracking(true);
    // The icon mode puts its spacing between the cells and at the edges: 16 px apart, 16 px from the sides
    // and below the filters.
    _view->setSpacing(16);
    _view->viewport()->setAttribute(Qt::WA_Hover);
    _delegate = new ClipCardDelegate(_model, _view);
    _view->setItemDelegate(_delegate);
    _view->setModel(_model);
    _prerender = new CardPrerenderer(_view, _model, _delegate);
    _view->viewport()->installEventFilter(this);
    _view->installEventFilter(this);
    _tapTimer = new QTimer(this);
    _tapTimer->setSingleShot(true);
    connect(_tapTimer, &QTimer::timeout, this, [this] { runPendingTap(); });
    connect(_view, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (pressedBesideHeaderMark(index)) return;
        onRowReleased(index.row());
    });
    connect(_view, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        if (pressedBesideHeaderMark(index)) return;
        onRowDoubleClicked(index.row());
    });
    return _view;
}

void ClipsGridScreen::connectRecheck() {
    QPointer<ClipsGridScreen> self(this);
    RecheckUi recheckUi;
    recheckUi.mounted = [self] { return !self.isNull(); };
    recheckUi.setRetrying = [self](bool) {
        if (self) self->renderToolbar();
    };
    recheckUi.showSnackBar = [self](QString text) {
        if (SnackBarHost* host = self ? SnackBarHost::of(self) : nullptr) host->showMessage(text);
    };
    recheckUi.published = [self](const QList<RecoveredClip>& clips) {
        SnackBarHost* host = self ? SnackBarHost::of(self) : nullptr;
        if (host)
            host->showMessage(
                AppLocalizations::of().clipsGridClipsFoundCount(recoverableResults(ClipList(clips)).size()));
    };
    recheckUi.withRawAction = [self](Project project, RawAction action) -> QCoro::Task<void> {
        if (!self) co_return;
        auto wrapped = self->_withRawAction(std::move(project), std::move(action));
        co_await wrapped;
    };
    _recheck = std::make_shared<ResultRecheck>(appState(), std::move(recheckUi),
                                               RecheckServices::native(container()));
}

void ClipsGridScreen::connectProviders() {
    auto& c = container();
    _subscriptions.push_back(
        c.listen(appStateProvider,
                 [this](const AppState* previous, const AppState& s) {
                     _model->setSelection(s.selectedClipIds);
                     _model->setPreviewAvailability(s.previewAvailability);
                     _model->setLiveSource(isLiveSource(s));
                     renderToolbar();
                     if (previous && !s.changedThumbnailRows.isEmpty())
                         _model->updateThumbnails(s.recoveredClips, s.changedThumbnailRows);
                     watchProject(s.selectedProject ? std::optional(s.selectedProject->id) : std::nullopt);
                     if (!previous || previous->isProcessing != s.isProcessing ||
                         previous->clipFactsRevision != s.clipFactsRevision ||
                         previous->selectedProject.has_value() != s.selectedProject.has_value() ||
                         (s.selectedProject && previous->selectedProject->id != s.selectedProject->id)) {
                         renderFilters();
                         renderEmpty();
                     }
                 },
                 {.fireImmediately = true}));
    // The clips follow the visible list and the events, each from its own listener: read while the options
    // are still being handed round, those would still hold the clips of the earlier options.
    _subscriptions.push_back(
        c.listen(clipsViewOptionsProvider, [this](const ClipsViewOptions*, const ClipsViewOptions& next) {
            watchEvents(next.groupByEvent);
            renderToolbar();
            renderFilters();
        }));
    _subscriptions.push_back(c.listen(visibleClipsProvider,
                                      [this](const SameClipList*, const SameClipList&) { renderClips(); },
                                      {.fireImmediately = true}));
    watchEvents(c.read(clipsViewOptionsProvider).groupByEvent);
    _subscriptions.push_back(
        c.listen(repairedClipCountProvider, [this](const qint64*, const qint64&) { renderToolbar(); }));
}

// Grouped, the grid shows the events as their provider hands them on, once they are made of the visible
// clips; the flat grid shows the visible clips.
void ClipsGridScreen::watchEvents(bool grouped) {
    if (grouped == _events.has_value()) return;
    if (!grouped) {
        _events.reset();
        _model->setClips(_visible);
        renderLaidOut();
        return;
    }
    _events = container().listen(groupedClipEventsProvider,
                                 [this](const QList<ClipEvent>*, const QList<ClipEvent>& events) {
                                     _model->setEvents(events);
                                     renderLaidOut();
                                 },
                                 {.fireImmediately = true});
}

void ClipsGridScreen::renderClips() {
    _visible = container().read(visibleClipsProvider).clips;
    if (!_events) _model->setClips(_visible);
    renderLaidOut();
}

void ClipsGridScreen::renderLaidOut() {
    _anchorRow = std::min(_anchorRow, int(_model->rowCount()) - 1);
    layoutCells();
    renderToolbar();
    renderEmpty();
}

void ClipsGridScreen::renderToolbar() {
    const AppLocalizations& l10n = AppLocalizations::of();
    auto& c = container();
    const AppState s = c.read(appStateProvider);
    const ClipsViewOptions options = c.read(clipsViewOptionsProvider);
    const QString found = l10n.clipsGridClipsFoundCount(_visible.size());
    ui::setTextIfChanged(_count, found);
    _view->setAccessibleName(found);
    const auto [encrypted, unencrypted] = encryptedBreakdown(_visible);
    _encryptedBreakdown->setVisible(encrypted > 0);
    if (encrypted > 0)
        ui::setTextIfChanged(_encryptedText, l10n.clipsGridEncryptedBreakdown(encrypted, unencrypted));
    const qsizetype selected = s.selectedClipIds.size();
    _selectedChip->setVisible(selected > 0);
    ui::setTextIfChanged(_selectedChip, l10n.clipsGridSelectedCount(selected));
    _selectedChip->setToolTip(_selectedChip->text());
    const bool unchecked = s.previewAvailability == PreviewAvailability::historicalUnchecked;
    _reconnect->setVisible(unchecked);
    _cached->setVisible(unchecked);
    _recheckButton->setVisible(s.selectedProject.has_value());
    const bool retrying = _recheck && _recheck->retrying();
    busy_button::setBusy(_recheckButton, retrying);
    _recheckButton->setEnabled(!unchecked && !retrying);
    _export->setVisible(selected > 0);
    const bool live = isLiveSource(s);
    _export->setText(live ? l10n.clipsGridDecrypt(selected) : l10n.clipsGridRecover(selected));
    _export->setIcon(icons::icon(live ? IconKind::lockOpen : IconKind::arrowForward, Qt::white));
    _export->setEnabled(!unchecked);
    // The toolbar is rendered on every change of the state: look the visible clips up only when they or
    // the selection changed. Fewer selected ids than visible clips cannot cover them all.
    if (!_allSelected || !_allSelected->visible.isSameAs(_visible) ||
        _allSelected->selection != s.selectedClipIds) {
        const bool covered = !_visible.isEmpty() && selected >= _visible.size() &&
                             std::all_of(_visible.begin(), _visible.end(), [&](const RecoveredClip& clip) {
                                 return s.selectedClipIds.contains(clip.id);
                             });
        _allSelected = AllSelected{_visible, s.selectedClipIds, covered};
    }
    const bool all = _allSelected->all;
    _selectAll->setText(all ? l10n.clipsGridDeselectAll() : l10n.clipsGridSelectAll());
    _selectAll->setEnabled(!_visible.isEmpty());
    const qint64 repaired = c.read(repairedClipCountProvider);
    _repaired->setVisible(repaired > 0 || options.repairedOnly);
    _repaired->setText(l10n.clipsGridRepairedFilter(repaired));
    _repaired->setChecked(options.repairedOnly);
    const QSignalBlocker block(_group);
    _group->setChecked(options.groupByEvent);
    // Thumbnails do not change whether results are pending.
    if (_pendingRevision != s.clipFactsRevision) {
        _pendingRevision = s.clipFactsRevision;
        _pending->setVisible(std::any_of(s.recoveredClips.begin(), s.recoveredClips.end(),
                                         [](const RecoveredClip& clip) { return clip.isResultPending(); }));
    }
}

void ClipsGridScreen::renderFilters() {
    const AppLocalizations& l10n = AppLocalizations::of();
    auto& c = container();
    const AppState s = c.read(appStateProvider);
    const ClipsViewOptions options = c.read(clipsViewOptionsProvider);
    const ClipRows clips = recoverable(s.recoveredClips);
    const bool live = isLiveSource(s);
    _originRow->setVisible(s.selectedProject && !live);
    _folderRow->setVisible(s.selectedProject && live);
    auto count = [&](auto filter) {
        return std::count_if(clips.begin(), clips.end(),
                             [&](const RecoveredClip& clip) { return filter.matches(clip); });
    };
    auto label = [](const QString& text, qsizetype n) {
        return text + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')');
    };
    clearChips(_originChips);
    clearChips(_folderChips);
    if (!live) {
        const std::pair<ClipOriginView, QString> origins[] = {
            {ClipOriginView::foundByScan, QStringLiteral("foundByScan")},
            {ClipOriginView::live, QStringLiteral("live")},
            {ClipOriginView::all, QStringLiteral("all")}};
        const QString labels[] = {l10n.clipsOriginFoundByScan(), l10n.clipsOriginExisting(),
                                  l10n.clipsOriginAll()};
        for (int i = 0; i < 3; ++i) {
            auto* b = chip(QStringLiteral("origin-") + origins[i].second, _originChips->parentWidget());
            b->setText(label(labels[i], count(origins[i].first)));
            b->setChecked(options.origin == origins[i].first);
            const ClipOriginView value = origins[i].first;
            connect(b, &QPushButton::clicked, b, [value] { viewOptions().setOrigin(value); });
            _originChips->addWidget(b);
        }
        QList<CameraPosition> cameras;
        for (const RecoveredClip& clip : clips)
            if (!cameras.contains(clip.cameraPosition)) cameras.append(clip.cameraPosition);
        std::sort(cameras.begin(), cameras.end(),
                  [](CameraPosition a, CameraPosition b) { return int(a) < int(b); });
        if (options.camera && !cameras.contains(*options.camera)) cameras.append(*options.camera);
        _camera->clear();
        _camera->setVisible(cameras.size() >= 2);
        _camera->addItem(l10n.clipsCameraAll());
        for (CameraPosition camera : cameras) {
            _camera->addItem(cameraLabel(l10n, camera), int(CameraPosition::Value(camera)));
            if (options.camera && *options.camera == camera) _camera->setCurrentIndex(_camera->count() - 1);
        }
    } else {
        const std::pair<ClipFolderFilter, QString> folders[] = {
            {ClipFolderFilter::all, QStringLiteral("all")},
            {ClipFolderFilter::recent, QStringLiteral("recent")},
            {ClipFolderFilter::saved, QStringLiteral("saved")},
            {ClipFolderFilter::sentry, QStringLiteral("sentry")},
            {ClipFolderFilter::other, QStringLiteral("other")}};
        const QString labels[] = {l10n.clipsFolderAll(), l10n.clipsFolderRecent(), l10n.clipsFolderSaved(),
                                  l10n.clipsFolderSentry(), l10n.clipsFolderOther()};
        for (int i = 0; i < 5; ++i) {
            const qsizetype n = count(folders[i].first);
            if (folders[i].first == ClipFolderFilter::other && n == 0) continue;
            auto* b = chip(QStringLiteral("folder-") + folders[i].second, _folderRow);
            b->setText(label(labels[i], n));
            b->setChecked(options.folder == folders[i].first);
            const ClipFolderFilter value = folders[i].first;
            connect(b, &QPushButton::clicked, b, [value] { viewOptions().setFolder(value); });
            _folderChips->addWidget(b);
        }
    }
}

void ClipsGridScreen::renderEmpty() {
    const AppLocalizations& l10n = AppLocalizations::of();
    if (!_visible.isEmpty()) {
        _content->setCurrentWidget(_view);
        return;
    }
    const AppState s = container().read(appStateProvider);
    QString text;
    if (!s.recoveredClips.isEmpty() && recoverable(s.recoveredClips).isEmpty()) {
        const bool pending = std::any_of(s.recoveredClips.begin(), s.recoveredClips.end(),
                                         [](const RecoveredClip& clip) { return clip.isResultPending(); });
        text = pending ? l10n.resultsPending() : l10n.resultsEmpty();
    } else if (!s.recoveredClips.isEmpty()) {
        text = isLiveSource(s) ? l10n.clipsFolderEmpty() : l10n.clipsOriginEmpty();
    } else if (const auto kind = badNewsKindFor(s.recoveredClips);
               kind && s.selectedProject && !isLiveSource(s) && !s.isProcessing) {
        const qint64 unrecoverable =
            std::count_if(s.recoveredClips.begin(), s.recoveredClips.end(),
                          [](const RecoveredClip& clip) { return clip.isUnrecoverable(); });
        delete _badNews;
        _badNews = new BadNewsEmptyState(
            *kind, buildDiagnosticSummary(s.recoveredClips.size(), s.selectedProject->id, unrecoverable),
            _badNewsSlot);
        _badNewsSlot->layout()->addWidget(_badNews);
        _content->setCurrentWidget(_badNewsSlot);
        return;
    } else {
        _content->setCurrentWidget(_emptyGeneric);
        return;
    }
    ui::setTextIfChanged(_empty, text);
    _content->setCurrentWidget(_empty);
}

void ClipsGridScreen::layoutCells() {
    const int spacing = _view->spacing();
    const int width = _view->viewport()->width();
    const bool grouped = _model->grouped();
    const int columns = grouped ? groupedColumns(width) : flatColumns(width);
    // The spacing stands before every cell and after the last; one pixel spare keeps a full row from
    // wrapping.
    const int cellWidth = std::max(80, (width - spacing * (columns + 1) - 1) / columns);
    _delegate->setCellSize(QSize(cellWidth, grouped ? 190 : cellWidth));
    _delegate->setHeaderWidth(std::max(80, width - 2 * spacing - 1));
    _view->doItemsLayout();
    _prerender->schedule();
}

void ClipsGridScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutCells();
}

void ClipsGridScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The grid takes the keys as soon as it is shown, so Ctrl+A works without a click into it.
    _view->setFocus(Qt::OtherFocusReason);
}

bool ClipsGridScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _view->viewport() &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)) {
        _pressModifiers = static_cast<QMouseEvent*>(event)->modifiers();
        _pressPos = static_cast<QMouseEvent*>(event)->position().toPoint();
    } else if (watched == _view->viewport() && event->type() == QEvent::Wheel) {
        // A wheel notch moves about one row of cards; a touchpad moves by its own pixels.
        auto* wheel = static_cast<QWheelEvent*>(event);
        QScrollBar* bar = _view->verticalScrollBar();
        const int row = _delegate->cellSize().height() + 2 * _view->spacing();
        const int delta =
            !wheel->pixelDelta().isNull() ? wheel->pixelDelta().y() : wheel->angleDelta().y() * row / 120;
        bar->setValue(bar->value() - delta);
        return true;
    } else if (watched == _view->viewport() && event->type() == QEvent::Resize) {
        layoutCells();
    } else if (watched == _view && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space && _view->currentIndex().isValid()) {
            onRowClicked(_view->currentIndex().row(), key->modifiers());
            return true;
        }
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            _view->currentIndex().isValid()) {
            openDetail(_view->currentIndex().row());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool ClipsGridScreen::tapPending() const { return _tapTimer->isActive(); }

bool ClipsGridScreen::pressedBesideHeaderMark(const QModelIndex& index) const {
    // An event header selects its clips from its select control only.
    return _model->isHeader(index.row()) &&
           !ClipCardDelegate::headerMarkRect(_view->visualRect(index)).contains(_pressPos);
}

void ClipsGridScreen::onRowReleased(int row) {
    // A row without details (an event header, a locked clip) takes its tap at once.
    const RecoveredClip* clip = _model->clipAt(row);
    if (!clip || _model->isHeader(row) || locked(*clip)) {
        onRowClicked(row, _pressModifiers);
        return;
    }
    if (_tapTimer->isActive() && _tapRow != row) {
        _tapTimer->stop();
        runPendingTap();
    }
    _tapRow = row;
    _tapClipId = clip->id;
    _tapModifiers = _pressModifiers;
    _tapTimer->start(QApplication::doubleClickInterval());
}

void ClipsGridScreen::runPendingTap() {
    // The rows may have changed under a waiting tap: it still belongs to its clip only.
    const int row = std::exchange(_tapRow, -1);
    const RecoveredClip* clip = row >= 0 ? _model->clipAt(row) : nullptr;
    if (clip && clip->id == _tapClipId) onRowClicked(row, _tapModifiers);
}

void ClipsGridScreen::onRowDoubleClicked(int row) {
    // A row without details takes the second press as a tap of its own.
    const RecoveredClip* clip = _model->clipAt(row);
    if (!clip || _model->isHeader(row) || locked(*clip)) {
        onRowClicked(row, _pressModifiers);
        return;
    }
    // The double tap replaces the tap it began with.
    if (_tapTimer->isActive() && _tapRow == row) {
        _tapTimer->stop();
        _tapRow = -1;
    }
    openDetail(row);
}

void ClipsGridScreen::onRowClicked(int row, Qt::KeyboardModifiers modifiers) {
    AppStateNotifier& notifier = appState();
    if (const ClipEvent* event = _model->eventAt(row); event && _model->isHeader(row)) {
        const QSet<QString> selection = notifier.state().selectedClipIds;
        const bool all = std::all_of(event->clips.begin(), event->clips.end(),
                                     [&](const RecoveredClip& clip) { return selection.contains(clip.id); });
        for (const RecoveredClip& clip : event->clips)
            if (all || !notifier.state().selectedClipIds.contains(clip.id))
                notifier.toggleClipSelection(clip.id);
        return;
    }
    const RecoveredClip* clip = _model->clipAt(row);
    if (!clip) return;
    if ((modifiers & Qt::ShiftModifier) && _anchorRow >= 0) {
        QSet<QString> ids = notifier.state().selectedClipIds;
        for (const RecoveredClip& c : _model->clipsBetween(_anchorRow, row)) ids.insert(c.id);
        notifier.selectClips(ids);
    } else {
        notifier.toggleClipSelection(clip->id);
        _anchorRow = row;
    }
}

void ClipsGridScreen::watchProject(const std::optional<QString>& projectId) {
    if (projectId == _trustProjectId && (_trustSubscription || !projectId)) return;
    _trustProjectId = projectId;
    _stats->setProjectId(projectId);
    _trustSubscription.reset();
    // Every project starts with a banner that has not been closed.
    auto* banner = new MetadataTrustBanner(this);
    // The layout hands back the item that held the old banner.
    delete layout()->replaceWidget(_trustBanner, banner);
    delete _trustBanner;
    _trustBanner = banner;
    _model->setDriveNotSafelyEjected(false);
    if (!projectId) return;
    using Trust = state::AsyncValue<std::optional<core_bridge::ProjectMetadataTrust>>;
    _trustSubscription =
        container().listen(projectMetadataTrustProvider(*projectId),
                           [this](const Trust*, const Trust& trust) {
                               const auto value = trust.value().value_or(std::nullopt);
                               _trustBanner->setTrust(value);
                               // Only a drive known to be merely not safely ejected says so on its "Limited"
                               // badges.
                               _model->setDriveNotSafelyEjected(
                                   value && value->state == core_bridge::MetadataTrustState::dirtyOnly);
                           },
                           {.fireImmediately = true});
}

void ClipsGridScreen::openDetail(int row) {
    const RecoveredClip* clip = _model->clipAt(row);
    if (!clip || _model->isHeader(row) || locked(*clip)) return;
    async::fireAndForget(showClipDetail(this, *clip, container().read(appStateProvider).selectedProject),
                         QStringLiteral("clip details"));
}

void ClipsGridScreen::_toggleSelectAll(const ClipRows& clips) {
    if (clips.isEmpty()) return;
    AppStateNotifier& notifier = appState();
    const QSet<QString>& selection = notifier.state().selectedClipIds;
    if (selection.size() >= clips.size() &&
        std::all_of(clips.begin(), clips.end(),
                    [&](const RecoveredClip& c) { return selection.contains(c.id); })) {
        notifier.deselectAll();
        return;
    }
    QSet<QString> ids;
    ids.reserve(clips.size());
    for (const RecoveredClip& c : clips) ids.insert(c.id);
    notifier.selectClips(ids);
}

void ClipsGridScreen::exportSelection() {
    const AppState s = container().read(appStateProvider);
    if (s.previewAvailability == PreviewAvailability::historicalUnchecked) return;
    const QList<RecoveredClip> visible(_visible.begin(), _visible.end());
    if (!isScopedRawProject(s.selectedProject)) {
        async::fireAndForget(selection_export::run(this, visible), QStringLiteral("export of the selection"));
        return;
    }
    // The whole export reads the drive inside one admitted visit.
    QPointer<ClipsGridScreen> self(this);
    RawAction action = [self, visible](std::function<bool()> current) -> QCoro::Task<void> {
        if (!self) co_return;
        auto exporting = selection_export::run(self, visible, std::move(current));
        co_await exporting;
    };
    async::fireAndForget(_withRawAction(*s.selectedProject, std::move(action)),
                         QStringLiteral("export of the selection"));
}

QCoro::Task<void> ClipsGridScreen::_withRawAction(Project project, RawAction action) {
    QPointer<ClipsGridScreen> self(this);
    RawActionUi ui;
    ui.mounted = [self] { return !self.isNull(); };
    ui.showPreparing = [self](std::shared_ptr<RawPreparation> preparation) -> QCoro::Task<void> {
        if (!self) co_return;
        auto showing = RawPreparingDialog::show(self, std::move(preparation));
        co_await showing;
    };
    auto run = withRawAction(appState(), std::move(project), std::move(action), std::move(ui),
                             RawActionServices::native(container()), AppLocalizations::of());
    co_await run;
}

void ClipsGridScreen::reconnectRawSource() {
    const AppState s = container().read(appStateProvider);
    if (!reconnectAvailable(s)) return;
    startProjectScan(*s.selectedProject, AppLocalizations::of());
}
