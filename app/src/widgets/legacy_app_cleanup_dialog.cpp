/*
 * Shows a path in a window-modal dialog and suspends the caller until that dialog has been
 * destroyed.
 */
#include "widgets/legacy_app_cleanup_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "async/shared_future.h"

QCoro::Task<void> LegacyAppCleanupDialog::show(QWidget* context, QString path) {
    auto* dialog = new QDialog(context);
    dialog->setObjectName(QStringLiteral("legacyAppCleanupDialog"));
    // Closing has to delete the dialog, because the wait below ends on destroyed; a dialog that
    // was merely hidden would leave the caller suspended.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(path, dialog));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // Closing the dialog, or its window going away, both end the wait.
    async::Completer<void> closed;
    QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.complete(); });
    dialog->open();
    co_await closed.future();
}
