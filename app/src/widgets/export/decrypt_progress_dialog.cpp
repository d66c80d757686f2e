#include "widgets/export/decrypt_progress_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "services/export/chunked_export.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/ui.h"
#include "widgets/export/mixed_export_progress_view.h"

namespace {

QString activityText(const AppLocalizations& m, ExportActivity activity) {
    switch (activity) {
        case ExportActivity::savingEventDetails:
            return m.exportSavingEventDetails();
        case ExportActivity::identifyingCameras:
            return m.classificationTitle();
        case ExportActivity::readingSelected:
            break;
    }
    return m.batchDecryptWorking();
}

}  // namespace

DecryptProgressDialog::DecryptProgressDialog(QWidget* context, std::shared_ptr<MixedExportProgress> progress,
                                             QString projectId, std::function<void()> cancel,
                                             RawDeviceWaitReader readWait)
    : OverlayDialog(context, QString(), 448), _progress(progress), _onCancel(std::move(cancel)) {
    setObjectName(QStringLiteral("decryptProgressDialog"));
    setDismissible(false);
    // As wide as the plain export's dialog: the counts stay on one line each, also in German.
    panel()->setFixedWidth(448);
    const AppLocalizations& m = AppLocalizations::of();
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    auto* spinner = new CircularSpinner(24, panel());
    spinner->setAccessibleName(m.batchDecryptWorking());
    row->addWidget(spinner, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(8);
    _activity = ui::label(QString(), ui::TextStyle::body, {}, panel());
    _activity->setObjectName(QStringLiteral("decryptProgressActivity"));
    _activity->setWordWrap(true);
    column->addWidget(_activity);
    auto* view = new MixedExportProgressView(progress, panel());
    view->setObjectName(QStringLiteral("decryptProgressCounts"));
    column->addWidget(view);
    column->addWidget(new DriveReleaseWaitNotice(std::move(projectId), std::move(readWait),
                                                 std::chrono::milliseconds(500), QMargins(0, 8, 0, 0),
                                                 panel()));
    row->addLayout(column, 1);
    body()->addLayout(row);

    // Not the default: Enter pressed by habit must not stop a long decrypt.
    _cancel = addAction(m.commonCancel(), QStringLiteral("text"));
    _cancel->setObjectName(QStringLiteral("decryptProgressCancel"));
    connect(_cancel, &QPushButton::clicked, this, &DecryptProgressDialog::requestCancel);
    connect(progress.get(), &MixedExportProgress::changed, this, &DecryptProgressDialog::render);
    render();
}

void DecryptProgressDialog::render() {
    const AppLocalizations& m = AppLocalizations::of();
    auto progress = _progress.lock();
    const QString text = activityText(m, progress ? progress->activity() : ExportActivity::readingSelected);
    ui::setTextIfChanged(_activity, text);
    setAccessibleName(text);
    const QString label = _cancelRequested ? m.commonCancelling() : m.commonCancel();
    _cancel->setText(ui::buttonText(label));
    _cancel->setAccessibleName(label);
    _cancel->setMinimumWidth(_cancel->fontMetrics().horizontalAdvance(_cancel->text()) + 40);
    _cancel->setEnabled(!_cancelRequested);
}

void DecryptProgressDialog::requestCancel() {
    if (_cancelRequested) return;
    _cancelRequested = true;
    render();
    // The disabled button gives up focus; the dialog keeps it so that keys still reach it.
    setFocus(Qt::OtherFocusReason);
    if (_onCancel) _onCancel();
}

void DecryptProgressDialog::keyPressEvent(QKeyEvent* event) {
    // Closing it would hide a decrypt that goes on; Escape asks it to stop instead.
    if (event->key() == Qt::Key_Escape) {
        requestCancel();
        return;
    }
    OverlayDialog::keyPressEvent(event);
}
