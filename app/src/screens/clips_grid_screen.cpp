#include "screens/clips_grid_screen.h"

#include <QApplication>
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
#include "screens/clips_grid_parts.h"
#include "screens/selection_export_flow.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/clips/card_prerenderer.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_detail_dialog.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/clips/clips_insights_views.h"
#include "widgets/common/divider.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/common/ui.h"
#include "widgets/drives/raw_preparing_dialog.h"
#include "workflows/scan_starter.h"

namespace {

using clips_grid_parts::container;
using clips_grid_parts::isLiveSource;

AppStateNotifier& appState() { return state::notifierOf(container(), appStateProvider); }

// An encrypted clip whose key is not at hand yet: it can be selected but shows no details.
bool locked(const RecoveredClip& clip) { return clip.encrypted && !clip.decryptReady; }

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
        // A recheck reads the drive again: what the core now records of it may differ.
        if (self && self->_trustProjectId)
            container().invalidate(projectMetadataTrustProvider(*self->_trustProjectId));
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
    _subscriptions.push_back(c.listen(
        clipsViewOptionsProvider, [this](const ClipsViewOptions* previous, const ClipsViewOptions& next) {
            watchEvents(next.groupByEvent);
            renderToolbar();
            renderFilters();
            // Other clips under a filter start at the top, once the rows of the new list are in place.
            if (previous && (previous->origin != next.origin || previous->folder != next.folder ||
                             previous->repairedOnly != next.repairedOnly || previous->camera != next.camera))
                QTimer::singleShot(0, _view, [view = _view] { view->scrollToTop(); });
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
        if (event->type() == QEvent::MouseButtonDblClick)
            _doubleClickAt = static_cast<QMouseEvent*>(event)->timestamp();
    } else if (watched == _view->viewport() && event->type() == QEvent::MouseButtonRelease) {
        _lastReleaseAt = static_cast<QMouseEvent*>(event)->timestamp();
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
    _tapReleasedAt = _lastReleaseAt;
    _tapTimer->start(QApplication::doubleClickInterval());
}

void ClipsGridScreen::runPendingTap() {
    // The rows may have changed under a waiting tap: it still belongs to its clip only.
    const int row = std::exchange(_tapRow, -1);
    const RecoveredClip* clip = row >= 0 ? _model->clipAt(row) : nullptr;
    if (!clip || clip->id != _tapClipId) return;
    _appliedTap = AppliedTap{clip->id, _tapReleasedAt, appState().state().selectedClipIds};
    onRowClicked(row, _tapModifiers);
}

void ClipsGridScreen::onRowDoubleClicked(int row) {
    // A row without details takes the second press as a tap of its own.
    const RecoveredClip* clip = _model->clipAt(row);
    if (!clip || _model->isHeader(row) || locked(*clip)) {
        onRowClicked(row, _pressModifiers);
        return;
    }
    // The double tap replaces the tap it began with: the same clip, wherever its row went meanwhile.
    if (_tapTimer->isActive() && _tapClipId == clip->id) {
        _tapTimer->stop();
        _tapRow = -1;
    }
    // A tap the timer ran before this second press was seen belongs to it too: the window system's clock
    // says it was one double click.
    if (_appliedTap && _appliedTap->clipId == clip->id && _doubleClickAt >= _appliedTap->releasedAt &&
        _doubleClickAt - _appliedTap->releasedAt <= quint64(QApplication::doubleClickInterval()))
        appState().selectClips(_appliedTap->selectionBefore);
    _appliedTap.reset();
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
