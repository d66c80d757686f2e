#pragma once

#include <QString>
#include <memory>

// A cancellable handle on one core-side operation: opened once, closed once, cancelled while open.
class ExportOperation {
  public:
    explicit ExportOperation(QString id) : _id(std::move(id)) {}

    const QString& id() const { return _id; }
    bool isCancelled() const { return _cancelled; }
    bool isStarted() const { return _started; }

    // Opens it in the core once; asks the core to cancel at once when it was cancelled before.
    void start();
    void cancel();
    // Closes it in the core once, only when it was started.
    void finish();

    // "export-" + project id + "-" + the time in microseconds.
    static std::shared_ptr<ExportOperation> forProject(const QString& projectId);

  private:
    QString _id;
    bool _started = false;
    bool _finished = false;
    bool _cancelled = false;
};
