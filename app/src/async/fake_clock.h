#pragma once

#include <map>
#include <memory>

#include "async/clock.h"

namespace async {

// Virtual time for tests: nothing fires until advance() moves time past it.
class FakeClock : public Clock {
  public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2024, 1, 1), QTime(12, 0)));
    ~FakeClock() override;

    QDateTime now() const override;
    std::chrono::milliseconds monotonic() const override { return _elapsed; }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override;
    std::unique_ptr<TimerHandle> startPeriodic(std::chrono::milliseconds interval,
                                               std::function<void()> tick) override;
    std::unique_ptr<TimerHandle> startSingleShot(std::chrono::milliseconds delay,
                                                 std::function<void()> fire) override;

    // Moves time forward, firing every timer and waking every sleep that falls due, in time order.
    void advance(std::chrono::milliseconds duration);
    // Advances to the next pending deadline; false when nothing is pending.
    bool advanceToNext();
    int pendingCount() const { return static_cast<int>(_queue.size()); }

  private:
    struct Entry;
    struct Key {
        std::chrono::milliseconds due;
        quint64 sequence;
        bool operator<(const Key& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };
    void schedule(std::chrono::milliseconds due, std::shared_ptr<Entry> entry);
    void fireDueUntil(std::chrono::milliseconds target);

    QDateTime _start;
    std::chrono::milliseconds _elapsed{0};
    quint64 _sequence = 0;
    std::map<Key, std::shared_ptr<Entry>> _queue;
    std::shared_ptr<bool> _alive;
};

}  // namespace async
