#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

// Forwards the messages that the application shows as errors to the core's diagnostic log.
class DiagnosticLog {
  public:
    using Sink = std::function<QCoro::Task<void>(QString level, QString message)>;

    // Replaceable; the default writes to the core once the core library is initialised.
    static Sink sink;

    // Level "error"; never waited for, never failing.
    static void _write(const QString& message);

    static QCoro::Task<void> _toCore(QString level, QString message);
};
