/*
 * Shows the recovery figures, the classifier's activity and notices about a poor or doubtful
 * result. The badge and the statistics dialog both read the classifier state of one project and
 * subscribe to it, and each change leads back to their render(). The dialog's recovery figures are
 * computed once from the clips it is given, so only the classifier's part moves while it is open.
 * The empty state is built once from its kind, while the banner is redrawn whenever its trust
 * value is set or it is closed.
 */
#include "widgets/clips/clips_insights_views.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <tuple>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/ml_classifier_provider.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/divider.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/common/ui.h"

namespace {

// Shared by the badge's pulse and the fill of the dialog's progress bar.
const QColor kSparkle(0x22, 0xC5, 0x5E);

// The help mark beside a statistic: its tooltip shows on hover, on keyboard focus and on a press.
class HelpMark : public QToolButton {
  public:
    HelpMark(const QString& tip, QWidget* parent) : QToolButton(parent) {
        setObjectName(QStringLiteral("statHelp"));
        setAutoRaise(true);
        // A mouse press does not give focus under this policy, so the clicked handler below has to
        // show the tip for the mouse.
        setFocusPolicy(Qt::TabFocus);
        setIcon(icons::icon(IconKind::help, AppTheme::current().scheme().onSurfaceVariant, 16));
        setIconSize(QSize(16, 16));
        setToolTip(tip);
        setAccessibleName(tip);
        setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0px; }"));
        connect(this, &QToolButton::clicked, this, [this] { showTip(); });
    }

  protected:
    void focusInEvent(QFocusEvent* event) override {
        QToolButton::focusInEvent(event);
        // After the focus change: a tooltip hides on every focus event.
        QTimer::singleShot(0, this, [this] {
            // Focus may have moved on before the queued call runs; without this test a tip would
            // appear for a mark already left.
            if (hasFocus()) showTip();
        });
    }
    void focusOutEvent(QFocusEvent* event) override {
        QToolButton::focusOutEvent(event);
        QToolTip::hideText();
    }

  private:
    // The tip opens at the mark's lower left corner, so it does not cover the statistic's label.
    void showTip() { QToolTip::showText(mapToGlobal(QPoint(0, height())), toolTip(), this); }
};

// Reads the state once without subscribing. With no project it returns a default state, so callers
// need no separate case for it.
MlClassifierState classifierOf(const std::optional<QString>& projectId) {
    if (!projectId) return {};
    return state::ProviderScope::root().read(mlClassifierProvider(*projectId));
}

}  // namespace

MlProgressBadge::MlProgressBadge(const QString& label, QWidget* parent) : QToolButton(parent), _label(label) {
    setObjectName(QStringLiteral("mlProgressBadge"));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(20, 20));
    _pulse = new QVariantAnimation(this);
    // The opacity runs from 0.45 to 1.0 in 900 ms and back again in another 900 ms, so one full
    // pulse takes 1.8 seconds.
    _pulse->setStartValue(0.45);
    _pulse->setEndValue(1.0);
    _pulse->setDuration(900);
    _pulse->setEasingCurve(QEasingCurve::InOutQuad);
    // Each run covers one direction only. At its end the direction is flipped and the animation
    // started again, which makes the pulse swing instead of jumping back to dim. The test of
    // _running keeps it from restarting once the classifier has stopped.
    connect(_pulse, &QVariantAnimation::finished, this, [this] {
        _pulse->setDirection(_pulse->direction() == QAbstractAnimation::Forward
                                 ? QAbstractAnimation::Backward
                                 : QAbstractAnimation::Forward);
        if (_running) _pulse->start();
    });
    // Every animation step builds a new icon, since the opacity is part of the icon's colour.
    connect(_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        QColor c = kSparkle;
        c.setAlphaF(float(v.toDouble()));
        setIcon(icons::icon(IconKind::verified, c, 20));
    });
    render();
}

void MlProgressBadge::setProjectId(std::optional<QString> projectId) {
    // Nothing to do when the project is unchanged and already subscribed to, or when there was
    // none and still is none.
    if (projectId == _projectId && (_subscription || !projectId)) return;
    _projectId = std::move(projectId);
    // Dropped before the new one is made, so a badge left without a project holds no subscription.
    _subscription.reset();
    if (_projectId)
        _subscription = state::ProviderScope::root().listen(
            mlClassifierProvider(*_projectId),
            [this](const MlClassifierState*, const MlClassifierState&) { render(); });
    // The new project's current state is drawn here directly, without waiting for its next change.
    render();
}

void MlProgressBadge::render() {
    const bool running = classifierOf(_projectId).running;
    const QString tip = running ? _label + QStringLiteral(" (AI scanning…)") : _label;
    setToolTip(tip);
    setAccessibleName(tip);
    // The tooltip is refreshed above on every call, but the icon and animation change only when
    // running flips. Restarting on each progress update would throw the pulse back to its dim
    // start. The null icon test lets the very first call through, when _running is false and
    // nothing has been drawn yet.
    if (running == _running && !icon().isNull()) return;
    _running = running;
    if (running) {
        // An earlier stop may have left the direction backward; setting it makes each new scan
        // begin at the dim end.
        _pulse->setDirection(QAbstractAnimation::Forward);
        _pulse->start();
    } else {
        // Stopped before the idle icon is set, so no further animation step paints over it.
        _pulse->stop();
        setIcon(icons::icon(IconKind::info, AppTheme::current().scheme().onSurfaceVariant, 20));
    }
}

// The clips are reduced to statistics here and not kept. The rest builds the fixed frame (header,
// scrolling column, divider, Done button), and render() then fills the column.
ScanStatsDialog::ScanStatsDialog(QWidget* context, QList<RecoveredClip> clips)
    : OverlayDialog(context, AppLocalizations::of().statsRecoverySummary(), kMaxWidth),
      _stats(RecoveryStats::from(clips)) {
    setObjectName(QStringLiteral("scanStatsDialog"));
    panel()->setMinimumWidth(480);
    // The project is picked once, at opening; a later change of selection does not move the dialog
    // to another classifier. With no project selected there is no subscription, and the rows show
    // the clip figures alone.
    const AppState s = state::ProviderScope::root().read(appStateProvider);
    if (s.selectedProject) _projectId = s.selectedProject->id;
    // The header carries its own icon, title and close button.
    titleLabel()->setText(AppLocalizations::of().statsRecoverySummary());
    titleLabel()->hide();
    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    header->addWidget(ui::iconLabel(IconKind::insights, AppTheme::current().scheme().primary, 24, panel()));
    QLabel* title =
        ui::label(AppLocalizations::of().statsRecoverySummary(), ui::TextStyle::title, {}, panel());
    title->setObjectName(QStringLiteral("scanStatsTitle"));
    title->setWordWrap(true);
    accessibility::setRole(title, QAccessible::Heading);
    header->addWidget(title, 1);
    auto* close = new QToolButton(panel());
    close->setObjectName(QStringLiteral("scanStatsClose"));
    close->setAutoRaise(true);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(icons::icon(IconKind::close, AppTheme::current().scheme().onSurfaceVariant, 20));
    close->setIconSize(QSize(20, 20));
    close->setToolTip(AppLocalizations::of().commonClose());
    close->setAccessibleName(AppLocalizations::of().commonClose());
    // Closing by the header ends with rejected, while the Done button ends with accepted.
    connect(close, &QToolButton::clicked, this, [this] { this->done(rejected); });
    header->addWidget(close, 0, Qt::AlignTop);
    body()->addLayout(header);
    auto* scroll = _scroll = new QScrollArea(panel());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    // The layout's parent widget, content, is also the parent of every row; render() and rows()
    // both reach it through _rows.
    _rows = new QVBoxLayout(content);
    _rows->setContentsMargins(0, 0, 16, 0);
    // The rows sit on the dialog's own surface.
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    _rows->setSpacing(12);
    scroll->setWidget(content);
    body()->addWidget(scroll, 1);
    body()->addWidget(new Divider(Qt::Horizontal, panel()));
    QPushButton* done = addAction(AppLocalizations::of().commonDone(), QStringLiteral("filled"), true);
    done->setObjectName(QStringLiteral("scanStatsDone"));
    // The explicit this-> is needed: the local button named done hides the member function of that
    // name.
    connect(done, &QPushButton::clicked, this, [this] { this->done(accepted); });
    // Only the figures shown rebuild the rows: a rebuild takes keyboard focus off a help mark.
    if (_projectId)
        _subscription = state::ProviderScope::root().listen(
            state::select(
                mlClassifierProvider(*_projectId),
                [](const MlClassifierState& ml) { return std::tuple(ml.running, ml.current, ml.total); }),
            [this](const auto*, const auto&) { render(); });
    // Comes last because it uses _rows and _scroll, both set above.
    render();
}

// Reads back the properties that render() puts on each row widget. Children are listed in the
// order they were created, which is the order in which the rows are added to the layout.
QList<std::pair<QString, QString>> ScanStatsDialog::rows() const {
    QList<std::pair<QString, QString>> out;
    for (auto* row :
         _rows->parentWidget()->findChildren<QWidget*>(QStringLiteral("statRow"), Qt::FindDirectChildrenOnly))
        out.append({row->property("label").toString(), row->property("value").toString()});
    return out;
}

void ScanStatsDialog::render() {
    const AppLocalizations& m = AppLocalizations::of();
    // Taking an item out of the layout does not delete its widget, so both are deleted here. They
    // go at once, not later, so that rows() cannot find old rows beside new ones. The closing
    // stretch has no widget, and deleting null does nothing.
    while (QLayoutItem* item = _rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    QWidget* host = _rows->parentWidget();
    const QColor primary = AppTheme::current().scheme().primary;
    // The optional parts add widgets only when set. An empty progress together with showProgress
    // means that the amount is unknown, not that it is zero.
    struct Row {
        QString label, value;
        std::optional<QString> secondary, tooltip;
        bool emphasized = false, showProgress = false;
        std::optional<double> progress;
    };
    auto add = [&](const Row& r) {
        auto* w = new QWidget(host);
        w->setObjectName(QStringLiteral("statRow"));
        // Kept as properties so that rows() can return the texts without searching the labels.
        w->setProperty("label", r.label);
        w->setProperty("value", r.value);
        auto* col = new QVBoxLayout(w);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(2);
        auto* top = new QHBoxLayout();
        top->setSpacing(6);
        QLabel* label = ui::label(r.label, ui::TextStyle::body, {}, w);
        label->setWordWrap(true);
        top->addWidget(label, 1);
        if (r.tooltip) {
            label->setToolTip(*r.tooltip);
            top->addWidget(new HelpMark(*r.tooltip, w), 0, Qt::AlignTop);
        }
        col->addLayout(top);
        QLabel* value = ui::label(r.value, ui::TextStyle::title, {}, w);
        value->setObjectName(QStringLiteral("statValue"));
        if (r.emphasized)
            value->setStyleSheet(QStringLiteral("color: %1; font-weight: 700;").arg(primary.name()));
        col->addWidget(value);
        if (r.secondary) {
            QLabel* sub = ui::label(*r.secondary, ui::TextStyle::small, QStringLiteral("secondary"), w);
            sub->setWordWrap(true);
            col->addWidget(sub);
        }
        if (r.showProgress) {
            auto* bar = new QProgressBar(w);
            bar->setTextVisible(false);
            bar->setFixedHeight(4);
            // A range of 0 to 0 makes Qt show a busy bar. Otherwise the fraction is counted in
            // thousandths: 150 of 600 is 0.25, which sets the value to 250.
            bar->setRange(0, r.progress ? 1000 : 0);
            if (r.progress) bar->setValue(int(*r.progress * 1000));
            bar->setAccessibleName(r.label);
            bar->setStyleSheet(
                QStringLiteral("QProgressBar { background-color: %1; border: none; }"
                               " QProgressBar::chunk { background-color: %2; }")
                    .arg(AppTheme::current().scheme().surfaceContainerHighest.name(), kSparkle.name()));
            col->addWidget(bar);
        }
        w->setAccessibleName(r.label + QStringLiteral(": ") + r.value);
        _rows->addWidget(w);
    };
    const RecoveryStats& s = _stats;
    const MlClassifierState ml = classifierOf(_projectId);
    add({m.statsClipsRecovered(),
         m.statsClipsRecoveredValue(formatGroupedInt(s.clipCount), formatBytes(s.totalBytes))});
    // Encrypted clips against the others: 3 encrypted out of 10 reads "3 / 7". The row is left out
    // when there are none.
    if (s.encryptedCount > 0)
        add({m.statsEncryptedBreakdown(),
             formatGroupedInt(s.encryptedCount) + QStringLiteral(" / ") +
                 formatGroupedInt(s.clipCount - s.encryptedCount),
             m.statsEncryptedBreakdownSecondary(), std::nullopt, true});
    // The "of total" line is dropped when there are no clips, but the row itself stays.
    add({m.statsFsRecovered(), formatGroupedInt(s.filesystemNamed),
         s.clipCount ? std::optional(m.statsOfTotalCarved(formatGroupedInt(s.clipCount))) : std::nullopt,
         std::nullopt, true});
    // While the classifier runs the row is shown even with nothing named yet, so that its progress
    // has a place.
    if (s.aiNamed > 0 || ml.running) {
        // The larger of the two is the divisor, so the fraction cannot pass 1 when current runs
        // ahead of total: 12 done of a stated 10 gives 12 / 12. If both are 0 there is no fraction
        // and the bar shows as busy.
        const qint64 n = std::max(ml.total, ml.current);
        add({m.statsAiIdentified(), formatGroupedInt(s.aiNamed),
             ml.running ? m.statsAiWorkPopulation(formatGroupedInt(ml.current), formatGroupedInt(n))
                        : m.statsAiIdentifiedSecondary(),
             m.statsAiTooltip(), true, ml.running,
             n > 0 ? std::optional(double(ml.current) / double(n)) : std::nullopt});
    }
    if (s.unknownWithThumbnail > 0)
        add({m.statsAiLowConfidence(), formatGroupedInt(s.unknownWithThumbnail),
             m.statsAiLowConfidenceSecondary(), m.statsAiLowConfidenceTooltip()});
    if (s.unknownWithoutThumbnail > 0)
        add({m.statsAiNoThumb(), formatGroupedInt(s.unknownWithoutThumbnail), m.statsAiNoThumbSecondary()});
    add({m.statsNoFilename(), formatGroupedInt(s.withoutFilename), m.statsNoFilenameSecondary(),
         m.statsNoFilenameTooltip()});
    if (s.eventCount > 0)
        add({m.statsEventsIdentified(), m.statsEventsValue(formatGroupedInt(s.eventCount))});
    if (s.repairedCount > 0)
        add({m.statsRepaired(), formatGroupedInt(s.repairedCount), m.statsRepairedSecondary(),
             m.statsRepairedTooltip(), true});
    // Takes up spare height so that the rows stay together at the top. The clearing loop above
    // removes it again on the next render.
    _rows->addStretch(1);
    // Rows come and go with the classifier's state, so the height has to be worked out again after
    // each rebuild.
    fitToRows();
}

void ScanStatsDialog::fitToRows() {
    // As tall as its rows, up to what the window leaves free; only beyond that does the column scroll.
    const int width = _scroll->isVisible() ? _scroll->viewport()->width() : kMaxWidth - 48;
    QLayout* rows = _rows;
    // Labels that wrap grow taller as the column narrows, so the height is asked for at this
    // width; the plain size hint serves only when no row depends on width.
    const int needed =
        rows->hasHeightForWidth() ? rows->totalHeightForWidth(width) : rows->sizeHint().height();
    const QWidget* window = panel()->window();
    // In a window 700 high the room is 480, so rows needing 350 get 350 and rows needing 600 get
    // 480 and scroll. A window 300 high would leave 80, which is raised to 160.
    const int room = std::max(160, window->height() - 220);
    _scroll->setFixedHeight(std::min(needed, room));
}

void ScanStatsDialog::resizeEvent(QResizeEvent* event) {
    OverlayDialog::resizeEvent(event);
    // Both the free height and the wrapping of the rows can change with the size, so the limit is
    // worked out again.
    fitToRows();
}

// Everything is laid out here and not changed afterwards; another kind or summary needs a new
// widget. The summary is not displayed, only held for the copy button.
BadNewsEmptyState::BadNewsEmptyState(BadNewsKind kind, QString diagnosticSummary, QWidget* parent)
    : QWidget(parent), _summary(std::move(diagnosticSummary)) {
    setObjectName(QStringLiteral("badNewsEmptyState"));
    const AppLocalizations& m = AppLocalizations::of();
    const ColorScheme& scheme = AppTheme::current().scheme();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(32, 24, 32, 24);
    auto* columnHost = new QWidget(page);
    columnHost->setMaximumWidth(560);
    auto* column = new QVBoxLayout(columnHost);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    centre->addStretch(1);
    // The column takes about ten twelfths of the width until it reaches its maximum of 560; beyond
    // that the two equal stretches share the rest and keep it centred.
    centre->addWidget(columnHost, 10);
    centre->addStretch(1);
    column->addWidget(ui::iconLabel(IconKind::videocam, scheme.onSurfaceVariant, 40, columnHost), 0,
                      Qt::AlignLeft);
    column->addSpacing(14);
    // Chooses the title and the explanation below. Any kind other than allUnrecoverable gets the
    // "nothing found" wording; the advice that follows is the same for both.
    const bool overwritten = kind == BadNewsKind::allUnrecoverable;
    _title = ui::label(overwritten ? m.badNewsAllOverwrittenTitle() : m.badNewsNothingTitle(),
                       ui::TextStyle::title, {}, columnHost);
    _title->setObjectName(QStringLiteral("badNewsTitle"));
    _title->setWordWrap(true);
    accessibility::setRole(_title, QAccessible::Heading);
    column->addWidget(_title);
    // The gap above a heading is wider than the one below it, 16 against 6, which ties it to the
    // text that follows. The heading role lets screen readers move between sections.
    auto headingLine = [&](const QString& text) {
        column->addSpacing(16);
        QLabel* h = ui::label(text, ui::TextStyle::bodyStrong, {}, columnHost);
        h->setWordWrap(true);
        accessibility::setRole(h, QAccessible::Heading);
        column->addWidget(h);
        column->addSpacing(6);
    };
    auto paragraph = [&](const QString& text) {
        QLabel* p = ui::label(text, ui::TextStyle::small, QStringLiteral("secondary"), columnHost);
        p->setObjectName(QStringLiteral("badNewsParagraph"));
        p->setWordWrap(true);
        column->addWidget(p);
        column->addSpacing(8);
    };
    headingLine(m.badNewsWhyHeading());
    if (overwritten) {
        paragraph(m.badNewsWhyOverwritten());
    } else {
        paragraph(m.badNewsWhyRolling());
        paragraph(m.badNewsWhyReused());
    }
    headingLine(m.badNewsTryHeading());
    paragraph(m.badNewsTryOtherDrive());
    paragraph(m.badNewsTryImage());
    column->addSpacing(16);
    _copy = ui::button(m.badNewsCopyDiagnostics(), QStringLiteral("text"), columnHost);
    _copy->setObjectName(QStringLiteral("badNewsCopy"));
    _copy->setIcon(icons::icon(IconKind::document, scheme.primary, 16));
    connect(_copy, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(_summary);
        // The text is on the clipboard even when no host is found; only the confirmation is
        // skipped then.
        if (SnackBarHost* host = SnackBarHost::of(this))
            host->showMessage(AppLocalizations::of().badNewsDiagnosticsCopied());
    });
    column->addWidget(_copy, 0, Qt::AlignLeft);
    column->addStretch(1);
    scroll->setWidget(page);
    outer->addWidget(scroll);
}

// Creates the parts without text, icons or colours. These depend on the trust value, and render()
// supplies them.
MetadataTrustBanner::MetadataTrustBanner(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("metadataTrustBanner"));
    accessibility::setRole(this, QAccessible::StaticText);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 4, 8);
    row->setSpacing(12);
    _icon = new QLabel(this);
    row->addWidget(_icon, 0, Qt::AlignTop);
    _text = ui::label(QString(), ui::TextStyle::small, {}, this);
    _text->setObjectName(QStringLiteral("metadataTrustText"));
    _text->setWordWrap(true);
    row->addWidget(_text, 1);
    _close = new QToolButton(this);
    _close->setObjectName(QStringLiteral("metadataTrustClose"));
    _close->setAutoRaise(true);
    _close->setCursor(Qt::PointingHandCursor);
    _close->setToolTip(AppLocalizations::of().commonClose());
    _close->setAccessibleName(AppLocalizations::of().commonClose());
    // Closing is recorded in _dismissal, not just by hiding the widget, because render() sets the
    // visibility anew each time and would otherwise bring the banner back.
    connect(_close, &QToolButton::clicked, this, [this] {
        _dismissal.dismiss();
        render();
    });
    row->addWidget(_close, 0, Qt::AlignTop);
    render();
}

void MetadataTrustBanner::setTrust(const std::optional<core_bridge::ProjectMetadataTrust>& trust) {
    // The dismissal is told of the new value before render() asks whether the banner is dismissed,
    // so the answer belongs to this value and not the previous one.
    _dismissal.update(trust);
    _trust = trust;
    render();
}

void MetadataTrustBanner::render() {
    const std::optional<QString> message = metadataTrustMessage(AppLocalizations::of(), _trust);
    setVisible(message && !_dismissal.dismissed());
    // Visibility is settled before this return, so a missing message also hides a banner that was
    // showing. The code below reads _trust directly and relies on a message being given only when
    // _trust is set.
    if (!message) return;
    const ColorScheme& s = AppTheme::current().scheme();
    // A different volume gets the error colours and the drive icon; every other state that has a
    // message gets the milder secondary colours and the info icon.
    const bool different = _trust->state == core_bridge::MetadataTrustState::differentVolume;
    const QColor background = different ? s.errorContainer : s.secondaryContainer;
    const QColor foreground = different ? s.onErrorContainer : s.onSecondaryContainer;
    // The object name limits the background to the banner itself, while the QLabel rule gives the
    // labels inside it the matching foreground.
    setStyleSheet(QStringLiteral("QFrame#metadataTrustBanner { background-color: %1; } QLabel { color: %2; }")
                      .arg(background.name(), foreground.name()));
    _icon->setPixmap(icons::pixmap(different ? IconKind::usb : IconKind::info, foreground, 20));
    _close->setIcon(icons::icon(IconKind::close, foreground, 18));
    _text->setText(*message);
    // The frame has the static text role, so the message is also its accessible name and is
    // updated together with the label.
    setAccessibleName(*message);
}
