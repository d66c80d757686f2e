#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// The core's diagnostic-logging setting, its log folder and its diagnostics bundle.
class DiagnosticLoggingBackend {
  public:
    virtual ~DiagnosticLoggingBackend() = default;
    // False on any error.
    virtual QCoro::Task<bool> isEnabled() = 0;
    // True when the core applied and stored the setting; false on any error.
    virtual QCoro::Task<bool> setEnabled(bool enabled) = 0;
    // Errors reach the caller.
    virtual QCoro::Task<QString> logDirectory() = 0;
    // The count the core reports; errors reach the caller.
    virtual QCoro::Task<qint64> exportBundle(QString filePath) = 0;
};

class CoreDiagnosticLoggingBackend : public DiagnosticLoggingBackend {
  public:
    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<bool> setEnabled(bool enabled) override;
    QCoro::Task<QString> logDirectory() override;
    QCoro::Task<qint64> exportBundle(QString filePath) override;
};
