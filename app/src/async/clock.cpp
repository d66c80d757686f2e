/*
 * Supplies real time, with sleeps and timers built on QTimer, so they fire only while the event
 * loop of the thread that started them runs. A timer's handle owns its QTimer, so dropping the
 * handle ends the timer and its callbacks. Callers of system() share one SystemClock.
 */
#include "async/clock.h"

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace async {

namespace {

class QtTimerHandle : public TimerHandle {
  public:
    QtTimerHandle(std::chrono::milliseconds interval, bool singleShot, std::function<void()> callback) {
        _timer.setSingleShot(singleShot);
        // Qt's default coarse timers may be off by up to 5 percent of the interval.
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [callback = std::move(callback)] { callback(); });
        _timer.start(interval);
    }
    void stop() override { _timer.stop(); }
    bool isActive() const override { return _timer.isActive(); }

  private:
    QTimer _timer;
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

std::chrono::milliseconds SystemClock::monotonic() const {
    // The steady clock's origin is arbitrary, so only the difference between two readings means
    // anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

QCoro::Task<void> SystemClock::sleep(std::chrono::milliseconds duration) {
    // Lives in the coroutine frame, so it survives the suspension.
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await timer;
}

std::unique_ptr<TimerHandle> SystemClock::startPeriodic(std::chrono::milliseconds interval,
                                                        std::function<void()> tick) {
    return std::make_unique<QtTimerHandle>(interval, false, std::move(tick));
}

std::unique_ptr<TimerHandle> SystemClock::startSingleShot(std::chrono::milliseconds delay,
                                                          std::function<void()> fire) {
    return std::make_unique<QtTimerHandle>(delay, true, std::move(fire));
}

void afterFrame(QObject* context, std::function<void()> callback) {
    // With context as the receiver, Qt drops the call if context is destroyed first.
    QTimer::singleShot(0, context, std::move(callback));
}

}  // namespace async
