/*
 * Runs timers and sleeps in virtual time, which moves only through advance and advanceToNext. Each
 * timer or sleep becomes an entry in a queue ordered by due time, then by order of scheduling.
 * fireDueUntil takes entries from the front, sets the time to their deadline and runs their
 * actions on the caller's stack. Stopping a handle only clears the entry's active flag; the entry
 * stays queued, and counted by pendingCount, until it reaches the front.
 */
#include "async/fake_clock.h"

#include <QCoreApplication>
#include <coroutine>

namespace async {

struct FakeClock::Entry {
    std::function<void()> action;
    std::chrono::milliseconds interval{0};
    bool periodic = false;
    bool active = true;
};

namespace {

class FakeTimerHandle : public TimerHandle {
  public:
    // The pointer aims at the entry's active flag but shares ownership of the whole entry. Once
    // the entry is gone, lock() gives null, so stop() does nothing and isActive() is false.
    explicit FakeTimerHandle(std::weak_ptr<void> entry) : _entry(std::move(entry)) {}
    ~FakeTimerHandle() override { stop(); }
    void stop() override {
        if (auto entry = _entry.lock()) *static_cast<bool*>(entry.get()) = false;
    }
    bool isActive() const override {
        auto entry = _entry.lock();
        return entry && *static_cast<bool*>(entry.get());
    }

  private:
    std::weak_ptr<void> _entry;
};

}  // namespace

FakeClock::FakeClock(QDateTime start) : _start(std::move(start)), _alive(std::make_shared<bool>(true)) {}

FakeClock::~FakeClock() { *_alive = false; }

QDateTime FakeClock::now() const { return _start.addMSecs(_elapsed.count()); }

void FakeClock::schedule(std::chrono::milliseconds due, std::shared_ptr<Entry> entry) {
    _queue.emplace(Key{due, _sequence++}, std::move(entry));
}

QCoro::Task<void> FakeClock::sleep(std::chrono::milliseconds duration) {
    struct Awaiter {
        FakeClock* clock;
        std::chrono::milliseconds duration;
        // Even a zero-length sleep suspends until time is next advanced.
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            auto entry = std::make_shared<Entry>();
            entry->action = [handle] { handle.resume(); };
            clock->schedule(clock->_elapsed + std::max(duration, std::chrono::milliseconds(0)), entry);
        }
        void await_resume() const noexcept {}
    };
    co_await Awaiter{this, duration};
}

std::unique_ptr<TimerHandle> FakeClock::startPeriodic(std::chrono::milliseconds interval,
                                                      std::function<void()> tick) {
    auto entry = std::make_shared<Entry>();
    entry->action = std::move(tick);
    // With an interval of 0 the next tick would fall due at the same instant and fireDueUntil
    // would never leave its loop.
    entry->interval = std::max(interval, std::chrono::milliseconds(1));
    entry->periodic = true;
    schedule(_elapsed + entry->interval, entry);
    return std::make_unique<FakeTimerHandle>(std::shared_ptr<void>(entry, &entry->active));
}

std::unique_ptr<TimerHandle> FakeClock::startSingleShot(std::chrono::milliseconds delay,
                                                        std::function<void()> fire) {
    auto entry = std::make_shared<Entry>();
    entry->action = std::move(fire);
    schedule(_elapsed + std::max(delay, std::chrono::milliseconds(0)), entry);
    return std::make_unique<FakeTimerHandle>(std::shared_ptr<void>(entry, &entry->active));
}

void FakeClock::fireDueUntil(std::chrono::milliseconds target) {
    while (!_queue.empty()) {
        auto first = _queue.begin();
        if (first->first.due > target) break;
        auto entry = first->second;
        const auto due = first->first.due;
        _queue.erase(first);
        if (!entry->active) continue;
        _elapsed = due;
        // The next tick is queued before the action runs, so an action that stops its own timer
        // cancels that tick too. With a 100 ms interval, advance(250) from 0 fires at 100 and 200,
        // leaves 300 queued and ends at 250.
        if (entry->periodic)
            schedule(due + entry->interval, entry);
        else
            entry->active = false;
        auto action = entry->action;
        std::weak_ptr<bool> alive = _alive;
        action();
        // The action may have destroyed the clock, and _alive with it; no member may be touched
        // then.
        if (alive.expired()) return;
        // Work queued by the woken code (after-frame callbacks, auto-dispose) runs before time moves on.
        if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents();
    }
    // Time reaches the target even when nothing was due. The maximum keeps the time set by an
    // advance call made inside an action.
    _elapsed = std::max(_elapsed, target);
}

void FakeClock::advance(std::chrono::milliseconds duration) { fireDueUntil(_elapsed + duration); }

bool FakeClock::advanceToNext() {
    while (!_queue.empty() && !_queue.begin()->second->active) _queue.erase(_queue.begin());
    if (_queue.empty()) return false;
    // Fires every active entry that shares this deadline, not just the first.
    fireDueUntil(_queue.begin()->first.due);
    return true;
}

}  // namespace async
