#include <QLabel>
#include <QListView>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "screens/clips_grid_parts.h"
#include "screens/clips_grid_screen.h"
#include "services/clips/clips_insights.h"
#include "theme/app_theme.h"
#include "widgets/clips/card_prerenderer.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/clips/clips_insights_views.h"
#include "widgets/common/ui.h"

namespace {

using clips_grid_parts::container;
using clips_grid_parts::isLiveSource;
using clips_grid_parts::recoverable;

}  // namespace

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
