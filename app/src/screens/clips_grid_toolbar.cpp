#include <QAbstractButton>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "screens/clips_grid_parts.h"
#include "screens/clips_grid_screen.h"
#include "services/clips/clips_insights.h"
#include "theme/app_theme.h"
#include "widgets/clips/clips_insights_views.h"
#include "widgets/common/busy_button.h"
#include "widgets/common/flow_layout.h"
#include "widgets/common/ui.h"

namespace {

using clips_grid_parts::chip;
using clips_grid_parts::container;
using clips_grid_parts::isLiveSource;
using clips_grid_parts::viewOptions;

}  // namespace

// The toolbar and the filter rows wrap rather than cut a control in long languages.
QWidget* ClipsGridScreen::buildToolbar() {
    const AppLocalizations& l10n = AppLocalizations::of();
    auto* toolbar = new QWidget(this);
    toolbar->setObjectName(QStringLiteral("clipsGridToolbar"));
    auto* bar = new FlowLayout(toolbar, 8, 4);
    bar->setContentsMargins(16, 12, 16, 8);
    // The count with the encrypted breakdown below it: one item of the flow, so long languages keep the
    // toolbar to two lines.
    auto* summary = new QWidget(toolbar);
    summary->setObjectName(QStringLiteral("clipsGridSummary"));
    auto* summaryColumn = new QVBoxLayout(summary);
    summaryColumn->setContentsMargins(0, 0, 0, 0);
    summaryColumn->setSpacing(2);
    _count = ui::label(QString(), ui::TextStyle::titleSmall, QString(), summary);
    _count->setObjectName(QStringLiteral("clipsGridCount"));
    summaryColumn->addWidget(_count);
    summaryColumn->addWidget(buildEncryptedBreakdown(summary));
    bar->addWidget(summary);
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
    // The group switch and the statistics button wrap together: the button never stands alone on a line.
    auto* viewControls = new QWidget(toolbar);
    viewControls->setObjectName(QStringLiteral("clipsGridViewControls"));
    auto* viewRow = new QHBoxLayout(viewControls);
    viewRow->setContentsMargins(0, 0, 0, 0);
    viewRow->setSpacing(8);
    _group = new QCheckBox(l10n.clipsGridGroup(), viewControls);
    _group->setObjectName(QStringLiteral("clipsGridGroup"));
    connect(_group, &QCheckBox::toggled, this, [](bool on) { viewOptions().setGroupByEvent(on); });
    viewRow->addWidget(_group);
    _stats = new MlProgressBadge(l10n.clipsGridStatsTooltip(), viewControls);
    connect(_stats, &QToolButton::clicked, this, [this] {
        (new ScanStatsDialog(this, QList<RecoveredClip>(_visible.begin(), _visible.end())))->open();
    });
    viewRow->addWidget(_stats);
    bar->addWidget(viewControls);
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

QWidget* ClipsGridScreen::buildEncryptedBreakdown(QWidget* summary) {
    _encryptedBreakdown = new QWidget(summary);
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
