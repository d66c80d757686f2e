/*
 * Builds each receipt by hand as one JSON object, so its members keep a fixed order, and hands it
 * to the line writer. A disabled instance returns before touching anything. Enabled ones read one
 * process-wide clock that starts on first use, so monotonic timestamps compare only between lines
 * with the same clock_id. Nothing thrown while building or writing reaches the caller.
 */
#include "services/diagnostics/ml_diagnostic_receipts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "services/diagnostics/thumbnail_receipts.h"

namespace {

// Shared by every receipt of the process; started with the first receipt written.
struct ReceiptClock {
    QString id;
    QElapsedTimer stopwatch;
};

ReceiptClock& receiptClock() {
    static ReceiptClock clock = [] {
        ReceiptClock c;
        // Milliseconds are scaled to microseconds, so the last three digits of the id are zeros:
        // 1700000000123 becomes 1700000000123000.
        c.id = QStringLiteral("app-stopwatch-%1-%2")
                   .arg(QCoreApplication::applicationPid())
                   .arg(QDateTime::currentMSecsSinceEpoch() * 1000);
        c.stopwatch.start();
        return c;
    }();
    return clock;
}

// QJsonDocument holds only an array or an object at the top level, so the value is wrapped in an
// array and the brackets are cut off again: the text abc becomes ["abc"] and then "abc".
QString json(const QJsonValue& value) {
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
        .mid(1)
        .chopped(1);
}

// A missing value must appear as null, not vanish from the line. Integers go through double, which
// is exact up to 2 to the power of 53.
template <typename T>
QJsonValue orNull(const std::optional<T>& value) {
    if (!value) return QJsonValue(QJsonValue::Null);
    if constexpr (std::is_same_v<T, qint64>)
        return QJsonValue(double(*value));
    else
        return QJsonValue(*value);
}

}  // namespace

MlDiagnosticReceipts& MlDiagnosticReceipts::local() {
    static MlDiagnosticReceipts receipts(qgetenv("VELMORA_ML_DIAGNOSTICS") == "1", writeStdoutLine);
    return receipts;
}

MlDiagnosticReceipts::MlDiagnosticReceipts(bool enabled, LineWriter writer)
    : _enabled(enabled), _processId(QCoreApplication::applicationPid()), _writer(std::move(writer)) {}

void MlDiagnosticReceipts::emitReceipt(const QString& event, qint64 generation, const QString& projectId,
                                       const std::optional<QString>& runId, const QString& visitId,
                                       const Fields& fields) {
    if (!_enabled) return;
    try {
        auto& clock = receiptClock();
        // The process id goes in first, as plain digits. The other three share one arg call, so a
        // "%3" inside a project id is not taken for a placeholder.
        const QString appRun =
            QStringLiteral("{\"process_id\":%1,\"project_id\":%2,\"visit_id\":%3,\"run_id\":%4}")
                .arg(_processId)
                .arg(json(projectId), json(visitId), json(orNull(runId)));
        QStringList members;
        members << QStringLiteral("\"receipt\":\"velmora_ml_v1\"")
                << QStringLiteral("\"event\":") + json(event)
                << QStringLiteral("\"time_utc\":") +
                       json(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))
                << QStringLiteral("\"clock_id\":") + json(clock.id)
                << QStringLiteral("\"monotonic_timestamp_us\":") +
                       QString::number(clock.stopwatch.nsecsElapsed() / 1000)
                << QStringLiteral("\"app_run\":") + appRun
                << QStringLiteral("\"generation\":") + QString::number(generation)
                << QStringLiteral("\"attempted\":") + json(orNull(fields.attempted))
                << QStringLiteral("\"total\":") + json(orNull(fields.total))
                << QStringLiteral("\"done\":") + json(orNull(fields.done))
                << QStringLiteral("\"cancelled\":") + json(fields.cancelled)
                << QStringLiteral("\"native_error\":") + json(fields.nativeError)
                << QStringLiteral("\"stats_error\":") + json(fields.statsError)
                << QStringLiteral("\"reload_result\":") + json(orNull(fields.reloadResult));
        if (_writer) _writer(QLatin1Char('{') + members.join(QLatin1Char(',')) + QLatin1Char('}'));
    } catch (...) {
    }
}
