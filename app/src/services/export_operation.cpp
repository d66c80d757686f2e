/*
 * Tracks one core-side export operation through start, cancel and finish, using three flags that
 * make repeated calls harmless no-ops. The flags decide whether a core call is made: begin goes
 * out on the first start, end only after a start, and a cancel made too early is remembered until
 * start sends it.
 */
#include "services/export_operation.h"

#include <QDateTime>
#include <QDebug>

#include "core_api.h"
#include "core_bridge/core_exceptions.h"

void ExportOperation::start() {
    if (_started) return;
    _started = true;
    core_api::beginExportOperation(core_api::OperationId{_id});
    if (_cancelled) core_api::cancelExportOperation(core_api::OperationId{_id});
}

void ExportOperation::cancel() {
    // Set before the early return, so a cancel that arrives before start() is still passed on by
    // it.
    _cancelled = true;
    if (!_started || _finished) return;
    try {
        core_api::cancelExportOperation(core_api::OperationId{_id});
    } catch (const std::exception& error) {
        qDebug().noquote() << "ExportOperation: cancel failed for" << _id << ":" << errorText(error);
    }
}

void ExportOperation::finish() {
    if (!_started || _finished) return;
    _finished = true;
    core_api::endExportOperation(core_api::OperationId{_id});
}

std::shared_ptr<ExportOperation> ExportOperation::forProject(const QString& projectId) {
    static qint64 lastMicros = 0;
    // The clock ticks in milliseconds, so two calls within one tick both compute, say, 5000; the
    // second then becomes 5001.
    qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
    // Two operations started in the same microsecond still get distinct ids.
    if (micros <= lastMicros) micros = lastMicros + 1;
    lastMicros = micros;
    return std::make_shared<ExportOperation>(QStringLiteral("export-") + projectId + QLatin1Char('-') +
                                             QString::number(micros));
}
