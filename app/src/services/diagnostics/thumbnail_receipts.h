/*
 * Times the awaited calls of one thumbnail batch and keeps counts by name, so that a summary can
 * go to a line writer. awaitCall brackets a call with beginCall and endCall and passes its value
 * or exception on unchanged, so wrapping a call alters only what is recorded.
 * ThumbnailCycleObservation::begin hands out cycles as shared pointers, which lets a cycle stay
 * alive across suspended calls.
 */
#pragma once

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// One diagnostic receipt per thumbnail batch, on standard output, when VELMORA_THUMBNAIL_DIAGNOSTICS is "1".
class ThumbnailCycle {
  public:
    using LineWriter = std::function<void(const QString& line)>;
    ThumbnailCycle(qint64 requested, LineWriter writer);

    qint64 requested = 0;
    qint64 returnedRows = 0;
    qint64 generatedJpegs = 0;
    qint64 nextSubmitGaps = 0;
    qint64 deliveryToNextSubmitUs = 0;

    // The callable is held by value, so its captures live in the coroutine frame until the await
    // ends. The cycle must outlive the task, because endCall uses it after the await.
    template <typename T>
    QCoro::Task<T> awaitCall(QString stage, std::function<QCoro::Task<T>()> call) {
        beginCall(stage);
        const qint64 start = nowUs();
        std::exception_ptr error;
        // std::optional<void> cannot exist, so a void call stores a bool that is never returned.
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await call();
                result.emplace(true);
            } else {
                T value = co_await call();
                result.emplace(std::move(value));
            }
        } catch (...) {
            error = std::current_exception();
        }
        endCall(stage, start, error != nullptr);
        // Rethrown only after endCall, so a failed call is closed too. Past this point result
        // holds a value.
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*result);
    }
    void callback(const std::function<void()>& fn);
    void countRow(const QString& row);
    void finish(std::optional<bool> cancelledOrStale, bool escapedError);

    // Order-keeping name -> count maps, as the receipt writes them.
    using Counts = QList<std::pair<QString, qint64>>;
    const Counts& calls() const { return _calls; }
    const Counts& errors() const { return _errors; }
    const Counts& persistRows() const { return _persistRows; }

  private:
    void beginCall(const QString& stage);
    void endCall(const QString& stage, qint64 start, bool failed);
    // Whole microseconds, rounded down: 1999 ns gives 1.
    qint64 nowUs() const { return _stopwatch.nsecsElapsed() / 1000; }
    static void add(Counts& counts, const QString& name, qint64 amount);

    Counts _calls, _errors, _wallUs, _persistRows;
    QElapsedTimer _stopwatch;
    std::optional<qint64> _lastDeliveryUs;
    LineWriter _writer;
};

class ThumbnailCycleObservation {
  public:
    static ThumbnailCycleObservation& local();
    // Tests build their own with a chosen switch and writer.
    ThumbnailCycleObservation(bool enabled, ThumbnailCycle::LineWriter writer);

    std::shared_ptr<ThumbnailCycle> begin(qint64 requested);
    bool enabled() const { return _enabled; }
    static constexpr int kMaxCycles = 256;

  private:
    bool _enabled;
    int _begun = 0;
    ThumbnailCycle::LineWriter _writer;
};

// Writes a line and a line end to standard output.
void writeStdoutLine(const QString& line);
