#include "widgets/export/recovery_progress_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "theme/app_theme.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/ui.h"
#include "widgets/drives/source_notices.h"
#include "widgets/export/mixed_export_progress_view.h"

namespace {

QWidget* iconRow(IconKind kind, const QColor& color, QLabel*& text, const char* name, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    line->addWidget(ui::iconLabel(kind, color, 18, row), 0, Qt::AlignTop);
    text = ui::label(QString(), ui::TextStyle::body, {}, row);
    text->setObjectName(QLatin1String(name));
    text->setWordWrap(true);
    line->addWidget(text, 1);
    return row;
}

QFrame* box(const QColor& background, const QColor& foreground, QLabel*& text, const char* name,
            std::optional<IconKind> icon, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QLatin1String(name) + QStringLiteral("Box"));
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: %2; border-radius: 8px; } QLabel { "
                                        "color: %3; background: transparent; }")
                             .arg(frame->objectName(), background.name(), foreground.name()));
    auto* line = new QHBoxLayout(frame);
    line->setContentsMargins(12, 10, 12, 10);
    line->setSpacing(8);
    if (icon) line->addWidget(ui::iconLabel(*icon, foreground, 18, frame), 0, Qt::AlignTop);
    text = ui::label(QString(), ui::TextStyle::small, {}, frame);
    text->setObjectName(QLatin1String(name));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(text, 1);
    return frame;
}

}  // namespace

RecoveryProgressDialog::RecoveryProgressDialog(QWidget* context, RecoveryProgressRun* run)
    : OverlayDialog(context, QString(), 448), _run(run) {
    setObjectName(QStringLiteral("recoveryProgressDialog"));
    setDismissible(false);
    run->setParent(this);
    const AppLocalizations& m = AppLocalizations::of();
    const ColorScheme& scheme = AppTheme::current().scheme();
    panel()->setFixedWidth(448);

    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(10);
    _icon = new QLabel(panel());
    accessibility::setRole(_icon, QAccessible::Graphic);
    titleRow->addWidget(_icon, 0, Qt::AlignVCenter);
    _heading = ui::label(QString(), ui::TextStyle::title, {}, panel());
    _heading->setObjectName(QStringLiteral("recoveryProgressTitle"));
    _heading->setWordWrap(true);
    titleRow->addWidget(_heading, 1);
    body()->addLayout(titleRow);

    _progressView = new MixedExportProgressView(run->request().progress, panel());
    body()->addWidget(_progressView);
    body()->addSpacing(4);

    _running = new QWidget(panel());
    auto* running = new QVBoxLayout(_running);
    running->setContentsMargins(0, 0, 0, 0);
    running->setSpacing(0);
    _file = ui::label(QString(), ui::TextStyle::body, {}, _running);
    _file->setObjectName(QStringLiteral("recoveryCurrentFile"));
    running->addWidget(_file);
    running->addSpacing(16);
    _bar = new QProgressBar(_running);
    _bar->setObjectName(QStringLiteral("recoveryProgressBar"));
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    running->addWidget(_bar);
    QPointer<RecoveryProgressRun> weakRun(run);
    _driveWait = new DriveReleaseWaitNotice(
        run->request().projectId, [](const QString& id) { return nativeRawDeviceWait(id); },
        std::chrono::milliseconds(500), QMargins(0, 8, 0, 0), _running,
        [weakRun](const RawDeviceWait&) {
            if (weakRun) weakRun->noticeDriveWait();
        });
    running->addWidget(_driveWait);
    running->addSpacing(8);
    _count = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), _running);
    _count->setObjectName(QStringLiteral("recoveryProgressCount"));
    running->addWidget(_count);
    body()->addWidget(_running);

    _completed = new QWidget(panel());
    auto* finishedColumn = new QVBoxLayout(_completed);
    finishedColumn->setContentsMargins(0, 0, 0, 0);
    // The space goes with what is shown: a hidden row or box leaves no gap.
    finishedColumn->setSpacing(12);
    _successRow = iconRow(IconKind::checkCircle, AppTheme::current().successColor(), _success,
                          "recoverySuccessCount", _completed);
    finishedColumn->addWidget(_successRow);
    _partialRow = iconRow(IconKind::warning, AppTheme::current().warningColor(), _partial,
                          "recoveryPartialCount", _completed);
    finishedColumn->addWidget(_partialRow);
    _failRow = iconRow(IconKind::warning, scheme.error, _fail, "recoveryFailCount", _completed);
    finishedColumn->addWidget(_failRow);
    _stoppedBox = box(scheme.surfaceContainerHighest, scheme.onSurface, _stopped, "recoveryStopped",
                      IconKind::info, _completed);
    finishedColumn->addWidget(_stoppedBox);
    _errorBox = box(scheme.errorContainer, scheme.onErrorContainer, _error, "recoveryError", std::nullopt,
                    _completed);
    finishedColumn->addWidget(_errorBox);
    _noticeBox = box(scheme.surfaceContainerHighest, scheme.onSurface, _notice, "recoveryNotice",
                     IconKind::info, _completed);
    finishedColumn->addWidget(_noticeBox);
    _savedTo = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), _completed);
    _savedTo->setObjectName(QStringLiteral("recoverySavedTo"));
    _savedTo->setWordWrap(true);
    _savedTo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    finishedColumn->addWidget(_savedTo);
    body()->addWidget(_completed);

    _cancel = addAction(m.commonCancel(), QStringLiteral("text"));
    _cancel->setObjectName(QStringLiteral("recoveryCancel"));
    connect(_cancel, &QPushButton::clicked, run, &RecoveryProgressRun::cancel);
    _done = addAction(m.commonDone(), QStringLiteral("filled"));
    _done->setObjectName(QStringLiteral("recoveryDone"));
    connect(_done, &QPushButton::clicked, this, [this] { done(accepted); });

    connect(run, &RecoveryProgressRun::changed, this, &RecoveryProgressDialog::render);
    connect(run, &RecoveryProgressRun::closeRequested, this, [this] { done(rejected); });
    render();
}

void RecoveryProgressDialog::showEvent(QShowEvent* event) {
    OverlayDialog::showEvent(event);
    if (_scheduled) return;
    _scheduled = true;
    // After the first frame, and only while the dialog is still there.
    QPointer<RecoveryProgressDialog> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            async::fireAndForget(self->_run->start(AppLocalizations::of()), QStringLiteral("recovery batch"));
    });
}

void RecoveryProgressDialog::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const RecoveryProgressRun& r = *_run;
    const AppTheme& theme = AppTheme::current();
    IconKind icon = IconKind::warning;
    QColor color = theme.warningColor();
    QString title;
    switch (r.title()) {
        case RecoveryProgressRun::Title::running:
            icon = IconKind::arrowForward;
            color = theme.scheme().primary;
            title = m.clipsGridRecoveringFiles();
            break;
        case RecoveryProgressRun::Title::pending:
            title = m.selectedExportPendingTitle();
            break;
        case RecoveryProgressRun::Title::complete:
            icon = IconKind::checkCircle;
            color = theme.successColor();
            title = m.clipsGridRecoveryComplete();
            break;
        case RecoveryProgressRun::Title::completeWithFailures:
            title = m.clipsGridRecoveryComplete();
            break;
        case RecoveryProgressRun::Title::unavailable:
            title = m.selectedExportUnavailableTitle();
            break;
        case RecoveryProgressRun::Title::issues:
            title = m.selectedExportIssuesTitle();
            break;
    }
    _icon->setPixmap(icons::pixmap(icon, color, 24));
    ui::setTextIfChanged(_heading, title);
    setAccessibleName(title);

    const bool completed = r.completed();
    _running->setVisible(!completed);
    _completed->setVisible(completed);
    _cancel->setVisible(!completed);
    _cancel->setEnabled(!r.cancelled());
    _cancel->setText(ui::buttonText(r.cancelled() ? m.commonCancelling() : m.commonCancel()));
    // Room for the focus frame around the text.
    _cancel->setMinimumWidth(_cancel->fontMetrics().horizontalAdvance(_cancel->text()) + 40);
    _done->setVisible(completed);
    if (!completed) {
        ui::setElidedText(_file, m.clipsGridRecoveringFile(r.currentFile()), 400);
        _bar->setRange(0, int(std::max<qint64>(1, r.clipCount())));
        _bar->setValue(int(r.clipCount() > 0 ? r.processed() : 0));
        const QString count = m.clipsGridProgressXofY(r.processed(), r.clipCount());
        ui::setTextIfChanged(_count, count);
        _bar->setAccessibleName(count);
        return;
    }
    // A stopped export says what it kept and what it left instead of a count of successes.
    const std::optional<QString> stopped = r.stoppedText(m);
    _stoppedBox->setVisible(stopped.has_value());
    ui::setTextIfChanged(_stopped, stopped.value_or(QString()));
    _successRow->setVisible(!stopped && r.wholeCount() > 0);
    ui::setTextIfChanged(_success, m.clipsGridSuccessCount(r.wholeCount()));
    _partialRow->setVisible(r.partialCount() > 0);
    ui::setTextIfChanged(_partial, m.exportPartialSavedNotice(r.partialCount()));
    _failRow->setVisible(r.failCount() > 0);
    ui::setTextIfChanged(_fail, m.clipsGridFailCount(r.failCount()));
    _errorBox->setVisible(r.errorMessage().has_value());
    ui::setTextIfChanged(_error, r.errorMessage().value_or(QString()));
    _noticeBox->setVisible(r.notice().has_value());
    ui::setTextIfChanged(_notice, r.notice().value_or(QString()));
    _savedTo->setVisible(r.anySaved());
    ui::setTextIfChanged(_savedTo, m.clipsGridFilesSavedTo(r.request().destination));
    if (defaultButton() != _done) {
        setDefaultButton(_done);
        _done->setFocus(Qt::OtherFocusReason);
    }
}

void RecoveryProgressDialog::keyPressEvent(QKeyEvent* event) {
    // Only Done closes it; Escape cancels while it runs.
    if (event->key() == Qt::Key_Escape) {
        if (_run->completed())
            _done->click();
        else if (_cancel->isEnabled())
            _cancel->click();
        return;
    }
    OverlayDialog::keyPressEvent(event);
}
