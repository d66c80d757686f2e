#pragma once

#include <QString>
#include <functional>
#include <memory>

// A cancellable handle on one core-side operation: opened once, closed once, cancelled while open.
class ExportOperation {
  public:
    using Hook = std::function<void(const QString& id)>;

    // Without hooks it opens, cancels and closes the operation in the core.
    explicit ExportOperation(QString id);
    ExportOperation(QString id, Hook onStart, Hook onCancel, Hook onFinish);

    const QString& id() const { return _id; }
    bool isCancelled() const { return _cancelled; }
    bool isStarted() const { return _started; }
    bool isFinished() const { return _finished; }

    // Opens it once; asks to cancel at once when it was cancelled before. When the core refuses to
    // begin it, the failure is passed on and the operation stays unstarted.
    void start();
    void cancel();
    // Closes it once, only when it was started.
    void finish();

    // "export-" + project id + "-" + the time in microseconds, strictly increasing within the process.
    static std::shared_ptr<ExportOperation> forProject(const QString& projectId);
    static QString nextId(const QString& projectId);

  private:
    QString _id;
    Hook _onStart;
    Hook _onCancel;
    Hook _onFinish;
    bool _started = false;
    bool _finished = false;
    bool _cancelled = false;
};
