/*
 * Classifies failures by searching their text for fixed phrases. The exception overloads reduce
 * the error with errorText and hand it to the QString overload, so each phrase test stands in one
 * place. A change of wording in the core would make a check miss.
 */
#include "services/native_bridge/native_errors.h"

// Lower-cases the text first, so "Scan Cancelled" matches too, whereas the other checks need the
// exact case.
bool isScanCancelledError(const QString& text) {
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("scan cancelled")) ||
           lower.contains(QLatin1String("operation cancelled")) ||
           lower.contains(QLatin1String("playable-section analysis cancelled"));
}
bool isScanCancelledError(const std::exception& error) { return isScanCancelledError(errorText(error)); }
bool isScanCancelledError(const std::exception_ptr& error) { return isScanCancelledError(errorText(error)); }

bool isOperationCancelledError(const QString& text) {
    return text.contains(QLatin1String("operation cancelled"));
}
bool isOperationCancelledError(const std::exception& error) {
    return isOperationCancelledError(errorText(error));
}
bool isOperationCancelledError(const std::exception_ptr& error) {
    return isOperationCancelledError(errorText(error));
}

bool isProjectBusyError(const QString& text) {
    return text.contains(QLatin1String("project scan already active"));
}
bool isProjectBusyError(const std::exception& error) { return isProjectBusyError(errorText(error)); }
bool isProjectBusyError(const std::exception_ptr& error) { return isProjectBusyError(errorText(error)); }

bool isMediaAdmissionBusyError(const QString& text) {
    return text.contains(QLatin1String("media admission busy"));
}

// "Operation cancelled by user" becomes just "scan cancelled", while "disk full" keeps its text.
StateError nativeScanResultError(const QString& message) {
    return StateError(isScanCancelledError(message) ? QStringLiteral("scan cancelled") : message);
}
