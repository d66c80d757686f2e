/*
 * Keeps one export operation's state and calls its hooks in order: start, perhaps cancel, then
 * finish. The flags decide whether a hook is called, so repeated starts and finishes do nothing.
 * They are plain bools without locking; only the id counter is atomic.
 */
#include "services/export/export_operation.h"

#include <QDateTime>
#include <QDebug>
#include <atomic>

#include "core_api.h"
#include "core_bridge/core_exceptions.h"

ExportOperation::ExportOperation(QString id)
    : ExportOperation(
          std::move(id), [](const QString& op) { core_api::beginExportOperation(core_api::OperationId{op}); },
          [](const QString& op) { core_api::cancelExportOperation(core_api::OperationId{op}); },
          [](const QString& op) { core_api::endExportOperation(core_api::OperationId{op}); }) {}

ExportOperation::ExportOperation(QString id, Hook onStart, Hook onCancel, Hook onFinish)
    : _id(std::move(id)),
      _onStart(std::move(onStart)),
      _onCancel(std::move(onCancel)),
      _onFinish(std::move(onFinish)) {}

void ExportOperation::start() {
    if (_started) return;
    // Started only once the core began it: a refused begin leaves nothing for finish() to end.
    if (_onStart) _onStart(_id);
    _started = true;
    // Delivers a cancel that came before the start. Unlike in cancel(), an exception from the hook
    // reaches the caller here, with the operation already marked as started.
    if (_cancelled && _onCancel) _onCancel(_id);
}

void ExportOperation::cancel() {
    // Set before the early return, so that start() can still see a cancel that came too soon.
    _cancelled = true;
    if (!_started || _finished || !_onCancel) return;
    try {
        _onCancel(_id);
    } catch (const std::exception& error) {
        qDebug().noquote() << "ExportOperation: cancel failed for" << _id << ":" << errorText(error);
    }
}

void ExportOperation::finish() {
    if (!_started || _finished) return;
    // Marked first, so a hook that throws is not called again by a second finish().
    _finished = true;
    if (_onFinish) _onFinish(_id);
}

QString ExportOperation::nextId(const QString& projectId) {
    static std::atomic<qint64> lastMicros{0};
    const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
    // A coarse clock repeats values: the next id is always above the last one.
    qint64 previous = lastMicros.load();
    qint64 micros = 0;
    // If the last value is 5000 and now is also 5000, the id gets 5001. When another thread stores
    // first, the failed exchange reloads previous and the maximum is taken again.
    do {
        micros = std::max(now, previous + 1);
    } while (!lastMicros.compare_exchange_weak(previous, micros));
    return QStringLiteral("export-") + projectId + QLatin1Char('-') + QString::number(micros);
}

std::shared_ptr<ExportOperation> ExportOperation::forProject(const QString& projectId) {
    return std::make_shared<ExportOperation>(nextId(projectId));
}
