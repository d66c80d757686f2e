/*
 * Builds and paints one row of the project list from a Project taken by value at construction;
 * this class does not refresh the labels later. The constructor lays out the icon tile, the facts,
 * an optional warning badge and the two buttons, and gathers the text for screen readers in the
 * same pass. Afterwards pointer and focus events drive two things: the visibility of the buttons,
 * decided in updateButtons, and the strength of the highlight, animated by setHovered and read by
 * paintEvent. Opening and deleting are left to the callbacks the owner passes in.
 */
#include "screens/project_row.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app_localizations.h"
#include "providers/projects_provider.h"
#include "theme/app_theme.h"
#include "utils/format.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/ui.h"

namespace {
const QString kDash = QStringLiteral("—");
}

// Whatever is not one of the three named states falls through to the pending text, so "unknown"
// and an empty status both read as pending.
QString ProjectRow::resultStatusText(const Project& project) {
    const AppLocalizations& m = AppLocalizations::of();
    const QString& status = project.resultSnapshotStatus;
    if (status == QLatin1String("checked")) return m.projectResultsChecked();
    if (status == QLatin1String("historical")) return m.projectResultsHistorical();
    if (status == QLatin1String("error")) return m.projectResultsError();
    return m.projectResultsPending();
}

// An "error" status hides the counts only when isScoped() holds; an unscoped project keeps its
// numbers beside the error text. "unknown" hides them in both cases.
bool ProjectRow::showsCounts(const Project& project) {
    if (project.resultSnapshotStatus == QLatin1String("unknown")) return false;
    return !(project.isScoped() && project.resultSnapshotStatus == QLatin1String("error"));
}

ProjectRow::ProjectRow(Project project, std::function<void()> onOpen, std::function<void()> onDelete,
                       QWidget* parent)
    : QFrame(parent),
      _project(std::move(project)),
      _onOpen(std::move(onOpen)),
      _onDelete(std::move(onDelete)) {
    setObjectName(QStringLiteral("projectRow"));
    // The buttons stay hidden until the row is hovered or focused, and a hidden widget cannot take
    // keyboard focus, so the row itself has to be a tab stop for the keyboard to reach them.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    accessibility::setRole(this, QAccessible::ListItem);
    setAccessibleName(_project.name);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(16);
    row->addWidget(buildTile(), 0, Qt::AlignTop);
    // Filled by reference while the visible labels are built, so it may be read only after
    // buildFacts and the badge have run. For a scoped project the order is goal, clip count, size,
    // status, last opened and, if the source is absent, the badge text.
    QStringList description;
    row->addLayout(buildFacts(description), 1);
    if (!_project.imageExists()) row->addWidget(buildMissingSourceBadge(description), 0, Qt::AlignVCenter);
    setAccessibleDescription(description.join(QStringLiteral(", ")));
    buildButtons(row);

    // Each animation step stores a strength between 0 and 1 and asks for a repaint; setHovered
    // picks the end points.
    _fade = new QVariantAnimation(this);
    _fade->setDuration(150);
    connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _highlight = value.toDouble();
        update();
    });
    // Sets the initial visibility. It dereferences _open and _delete, so buildButtons has to run
    // first.
    updateButtons();
}

QWidget* ProjectRow::buildTile() {
    auto* tile = new QFrame(this);
    tile->setProperty("tint", QStringLiteral("primary"));
    tile->setFixedSize(48, 48);
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(ui::iconLabel(IconKind::storage, AppTheme::current().accent(), 24, tile), 0,
                          Qt::AlignCenter);
    return tile;
}

// The name and the facts below it; what they say goes into the row's accessible description too.
QVBoxLayout* ProjectRow::buildFacts(QStringList& description) {
    const QColor secondary = AppTheme::current().scheme().onSurfaceVariant;
    auto* text = new QVBoxLayout();
    text->setSpacing(4);
    auto* name = ui::label(_project.name, ui::TextStyle::titleSmall, QString(), this);
    name->setObjectName(QStringLiteral("project-name"));
    text->addWidget(name);
    if (_project.isScoped()) {
        auto* goal = ui::label(recoveryGoalLabel(_project.scanIntent, AppLocalizations::of()),
                               ui::TextStyle::small, QStringLiteral("primary"), this);
        goal->setObjectName(QStringLiteral("project-recovery-goal"));
        text->addWidget(goal);
        description << goal->text();
    }
    // One flag rules both figures, so the clip count and the size turn into dashes together.
    const bool counts = showsCounts(_project);
    auto* facts = new QHBoxLayout();
    facts->setSpacing(6);
    facts->addWidget(ui::iconLabel(IconKind::film, secondary, 14, this));
    auto* clipCount =
        ui::label(counts ? QString::number(_project.clipCount) + QStringLiteral(" clips") : kDash,
                  ui::TextStyle::small, QStringLiteral("secondary"), this);
    clipCount->setObjectName(QStringLiteral("project-clip-count"));
    facts->addWidget(clipCount);
    facts->addSpacing(12);
    facts->addWidget(ui::iconLabel(IconKind::document, secondary, 14, this));
    auto* size = ui::label(counts ? formatBytes(_project.totalSize) : kDash, ui::TextStyle::small,
                           QStringLiteral("secondary"), this);
    size->setObjectName(QStringLiteral("project-total-size"));
    facts->addWidget(size);
    facts->addStretch(1);
    text->addLayout(facts);
    // Taken from the labels instead of being formatted again, so the spoken text matches the
    // visible one, dashes included.
    description << clipCount->text() << size->text();
    auto* status =
        ui::label(resultStatusText(_project), ui::TextStyle::small, QStringLiteral("secondary"), this);
    status->setObjectName(QStringLiteral("project-result-status"));
    text->addWidget(status);
    auto* opened = ui::label(QStringLiteral("Last opened: ") + _project.formattedLastOpenedDate(),
                             ui::TextStyle::caption, QStringLiteral("secondary"), this);
    opened->setObjectName(QStringLiteral("project-last-opened"));
    text->addWidget(opened);
    description << status->text() << opened->text();
    return text;
}

QWidget* ProjectRow::buildMissingSourceBadge(QStringList& description) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* badge = new QFrame(this);
    badge->setObjectName(QStringLiteral("project-missing-source"));
    badge->setProperty("tint", QStringLiteral("warning"));
    auto* badgeRow = new QHBoxLayout(badge);
    badgeRow->setContentsMargins(8, 4, 10, 4);
    badgeRow->setSpacing(6);
    badgeRow->addWidget(ui::iconLabel(IconKind::warning, AppTheme::current().warningColor(), 14, badge));
    const QString badgeText = _project.source == ProjectSource::mountedDrive ? m.projectRowDriveUnplugged()
                                                                             : m.projectRowImageMissing();
    auto* badgeLabel = ui::label(badgeText, ui::TextStyle::small, QStringLiteral("warning"), badge);
    badgeRow->addWidget(badgeLabel);
    description << badgeText;
    return badge;
}

void ProjectRow::buildButtons(QHBoxLayout* row) {
    const AppLocalizations& m = AppLocalizations::of();
    _open = ui::button(m.commonOpen(), QStringLiteral("filled"), this);
    _open->setObjectName(QStringLiteral("projectOpen"));
    _open->setIcon(icons::icon(IconKind::arrowForward, Qt::white, 18));
    _open->setAccessibleName(m.commonOpen() + QStringLiteral(" ") + _project.name);
    connect(_open, &QPushButton::clicked, this, [this] {
        if (_onOpen) _onOpen();
    });
    row->addWidget(_open, 0, Qt::AlignVCenter);
    _delete = ui::button(QString(), QStringLiteral("outlined"), this);
    _delete->setObjectName(QStringLiteral("projectDelete"));
    ui::setTone(_delete, QStringLiteral("error"));
    _delete->setIcon(icons::icon(IconKind::deleteBin, AppTheme::current().scheme().error, 18));
    _delete->setToolTip(m.commonDelete());
    // This button shows only an icon, so the accessible name has to supply the action; the project
    // name tells it apart from the same button in other rows.
    _delete->setAccessibleName(m.commonDelete() + QStringLiteral(" ") + _project.name);
    connect(_delete, &QPushButton::clicked, this, [this] {
        if (_onDelete) _onDelete();
    });
    row->addWidget(_delete, 0, Qt::AlignVCenter);
    // Focus events of a child do not reach the row's own focusInEvent and focusOutEvent, so the
    // row watches both buttons to learn when focus enters or leaves them.
    _open->installEventFilter(this);
    _delete->installEventFilter(this);
}

// Starts the fade from the current strength, which avoids a jump when the pointer turns back
// midway: leaving at 0.4 fades from 0.4 to 0 over the full 150 ms. A call that changes nothing
// returns early and leaves a running fade alone.
void ProjectRow::setHovered(bool hovered) {
    if (_hovered == hovered) return;
    _hovered = hovered;
    _fade->stop();
    _fade->setStartValue(_highlight);
    _fade->setEndValue(hovered ? 1.0 : 0.0);
    _fade->start();
    updateButtons();
}

void ProjectRow::updateButtons() {
    // Keyboard users reach the buttons too: they also show while focus is inside the row.
    const QWidget* focused = QApplication::focusWidget();
    const bool focusInside = focused && (focused == this || isAncestorOf(focused));
    const bool shown = _hovered || focusInside;
    _open->setVisible(shown);
    _delete->setVisible(shown);
}

void ProjectRow::enterEvent(QEnterEvent* event) {
    QFrame::enterEvent(event);
    setHovered(true);
}

void ProjectRow::leaveEvent(QEvent* event) {
    QFrame::leaveEvent(event);
    setHovered(false);
}

void ProjectRow::focusInEvent(QFocusEvent* event) {
    QFrame::focusInEvent(event);
    // The border in paintEvent depends on hasFocus(), so a focus change needs a repaint too.
    update();
    updateButtons();
}

void ProjectRow::focusOutEvent(QFocusEvent* event) {
    QFrame::focusOutEvent(event);
    update();
    // Queued so that the check runs after the focus change has been delivered. When focus moves
    // from the row to Open, updateButtons then finds it inside and keeps both buttons visible.
    // With this as context, a pending call is dropped if the row is destroyed.
    QMetaObject::invokeMethod(
        this, [this] { updateButtons(); }, Qt::QueuedConnection);
}

bool ProjectRow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut || event->type() == QEvent::FocusIn) {
        QMetaObject::invokeMethod(
            this, [this] { updateButtons(); }, Qt::QueuedConnection);
    }
    // The filter only observes: the event goes on to the button whatever its type.
    return QFrame::eventFilter(watched, event);
}

void ProjectRow::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    if (_onOpen) _onOpen();
}

void ProjectRow::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && _onOpen) {
        _onOpen();
        return;
    }
    QFrame::keyPressEvent(event);
}

void ProjectRow::paintEvent(QPaintEvent*) {
    const AppTheme& theme = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = theme.scheme().secondary;
    // The hover tint peaks at 10 percent opacity; halfway through the fade, at 0.5, the alpha is
    // 0.05.
    fill.setAlphaF(0.10 * _highlight);
    QColor border = theme.scheme().secondary;
    border.setAlphaF(hasFocus() ? 0.8 : 0.2);
    QPainterPath path;
    // A one-pixel pen is centred on the path, so the half-pixel inset keeps the whole stroke
    // inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(path, fill);
    painter.setPen(QPen(border, hasFocus() ? 2 : 1));
    painter.drawPath(path);
}
