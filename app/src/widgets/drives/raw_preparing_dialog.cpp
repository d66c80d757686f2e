#include "widgets/drives/raw_preparing_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/shared_future.h"
#include "widgets/common/ui.h"
#include "workflows/clips/grid_actions.h"

RawPreparingDialog::RawPreparingDialog(QWidget* context, std::shared_ptr<RawPreparation> preparation)
    : OverlayDialog(context, AppLocalizations::of().rawPreparingSource()),
      _preparation(std::move(preparation)) {
    const AppLocalizations& m = AppLocalizations::of();
    setObjectName(QStringLiteral("rawPreparingDialog"));
    setDismissible(false);
    setAccessibleName(m.rawPreparingSource());
    _bar = new QProgressBar(panel());
    _bar->setObjectName(QStringLiteral("rawPreparingBar"));
    _bar->setAccessibleName(m.rawPreparingSource());
    _bar->setTextVisible(false);
    body()->addWidget(_bar);
    _count = ui::label(QString(), ui::TextStyle::body, QStringLiteral("secondary"), panel());
    _count->setObjectName(QStringLiteral("rawPreparingCount"));
    _count->setContentsMargins(0, 8, 0, 0);
    body()->addWidget(_count);
    _cancel = addAction(ui::buttonText(m.commonCancel()), QStringLiteral("text"), true);
    _cancel->setObjectName(QStringLiteral("rawPreparingCancel"));
    // Room for the focus frame around long words.
    _cancel->setMinimumWidth(_cancel->fontMetrics().horizontalAdvance(_cancel->text()) + 40);
    connect(_cancel, &QPushButton::clicked, this, [this] { _preparation->cancel(); });
    connect(_preparation.get(), &RawPreparation::changed, this, &RawPreparingDialog::render);
    connect(_preparation.get(), &RawPreparation::closeRequested, this, [this] { done(accepted); });
    render();
}

void RawPreparingDialog::render() {
    const auto percent = _preparation->percent();
    if (percent) {
        _bar->setRange(0, 100);
        _bar->setValue(*percent);
        const auto& [done, total] = *_preparation->progress();
        _count->setText(AppLocalizations::of().processingSalvageProgress(done, total));
    } else {
        _bar->setRange(0, 0);
    }
    _count->setVisible(percent.has_value());
}

void RawPreparingDialog::keyPressEvent(QKeyEvent* event) {
    // Escape does not close it: the drive is being held and only the raw action may end that.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    OverlayDialog::keyPressEvent(event);
}

QCoro::Task<void> RawPreparingDialog::show(QWidget* context, std::shared_ptr<RawPreparation> preparation) {
    if (!context || preparation->closed()) co_return;
    auto* dialog = new RawPreparingDialog(context, std::move(preparation));
    dialog->open();
    // Shown once the event loop has laid it out and painted it.
    async::Completer<void> shown;
    QTimer::singleShot(0, dialog, [shown]() mutable { shown.complete(); });
    QObject::connect(dialog, &QObject::destroyed, [shown]() mutable { shown.complete(); });
    auto waiting = shown.future();
    co_await waiting;
}
