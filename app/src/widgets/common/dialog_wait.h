#pragma once

#include <QCoro/QCoroTask>

#include "async/shared_future.h"
#include "widgets/common/overlay_dialog.h"

// Opens the dialog and completes once it has closed or gone.
inline QCoro::Task<void> openUntilClosed(OverlayDialog* dialog) {
    async::Completer<void> closed;
    QObject::connect(dialog, &OverlayDialog::finished, [closed](int) mutable { closed.complete(); });
    QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.complete(); });
    dialog->open();
    co_await closed.future();
}
