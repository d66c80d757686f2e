#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

namespace async {

// A running timer; destroying the handle stops it.
class TimerHandle {
  public:
    virtual ~TimerHandle() = default;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// Time as the application sees it, replaceable so that tests run timers and waits in virtual time.
class Clock {
  public:
    virtual ~Clock() = default;

    // Wall-clock time now (local time).
    virtual QDateTime now() const = 0;
    // Monotonic time, for measuring how long something took.
    virtual std::chrono::milliseconds monotonic() const = 0;

    virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration) = 0;

    // The callback runs every interval until the handle is stopped or destroyed.
    [[nodiscard]] virtual std::unique_ptr<TimerHandle> startPeriodic(std::chrono::milliseconds interval,
                                                                     std::function<void()> tick) = 0;
    [[nodiscard]] virtual std::unique_ptr<TimerHandle> startSingleShot(std::chrono::milliseconds delay,
                                                                       std::function<void()> fire) = 0;

    // The process's real clock, on the Qt event loop.
    static std::shared_ptr<Clock> system();
};

class SystemClock : public Clock {
  public:
    QDateTime now() const override;
    std::chrono::milliseconds monotonic() const override;
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override;
    std::unique_ptr<TimerHandle> startPeriodic(std::chrono::milliseconds interval,
                                               std::function<void()> tick) override;
    std::unique_ptr<TimerHandle> startSingleShot(std::chrono::milliseconds delay,
                                                 std::function<void()> fire) override;
};

// Runs the callback after the current event-loop turn ("after the frame"), only while context lives.
void afterFrame(QObject* context, std::function<void()> callback);

}  // namespace async
