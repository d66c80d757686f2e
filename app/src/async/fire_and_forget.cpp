/*
 * Turns exceptions into text and passes failures of detached tasks to the installed handler, or
 * prints a warning when none is set.
 */
#include "async/fire_and_forget.h"

#include <QDebug>

namespace async {

namespace {
UnhandledErrorHandler& handlerSlot() {
    static UnhandledErrorHandler handler;
    return handler;
}
}  // namespace

QString describeException(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so no error gives an empty string
    // here.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (const QString& text) {
        return text;
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

int& detail::detachedCount() {
    static int count = 0;
    return count;
}

int detachedRunning() { return detail::detachedCount(); }

// Replaces the previous handler; an empty one brings back the warning line.
void setUnhandledErrorHandler(UnhandledErrorHandler handler) { handlerSlot() = std::move(handler); }

void reportUnhandled(const QString& what, std::exception_ptr error) {
    const QString text = describeException(error);
    if (handlerSlot()) {
        handlerSlot()(what, text);
        return;
    }
    qWarning().noquote() << what + QStringLiteral(" failed: ") + text;
}

}  // namespace async
