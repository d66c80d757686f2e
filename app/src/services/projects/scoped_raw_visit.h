#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "async/shared_future.h"
#include "core_bridge/core_exceptions.h"
#include "core_records.h"
#include "state/provider.h"

// Hold, admission and cancellation of one scoped visit of a raw-device project's drive.
struct ScopedRawVisitBackend {
    std::function<QCoro::Task<qint64>(QString projectId)> sourceGeneration;
    std::function<QCoro::Task<core_bridge::RawDeviceSessionStatus>(QString projectId, QString devicePath,
                                                                   QString visitId)>
        beginHold;
    std::function<QCoro::Task<core_bridge::ScopedRawVisitAdmission>(QString projectId, QString devicePath,
                                                                    QString visitId, qint64 generation)>
        admitVisit;
    std::function<QCoro::Task<void>(QString projectId, QString visitId)> endHold;
    std::function<QCoro::Task<void>(QString projectId, QString visitId)> cancelHoldStart;
    std::function<QCoro::Task<void>(QString projectId, QString visitId)> cancelVisit;
};

// The scope in which the core checks clip content on the drive.
struct ScopedContentProofs {
    std::function<QCoro::Task<quint64>(QString projectId)> begin;
    std::function<QCoro::Task<void>(quint64 proofScope)> end;
    // (clips checked, clips in all), or none.
    std::function<QCoro::Task<std::optional<std::pair<qint64, qint64>>>(QString projectId)> progress;
};

// A hold that was not granted; its text names the selection code or the holder.
class ScopedRawHoldRefusal : public StateError {
  public:
    explicit ScopedRawHoldRefusal(core_bridge::RawDeviceSessionStatus status);
    core_bridge::RawDeviceSessionStatus status;
    QString toString() const { return _text; }
    const char* what() const noexcept override { return _textUtf8.c_str(); }

  private:
    QString _text;
    std::string _textUtf8;
};

// The visit's watchdog tick; tests put a virtual clock in.
QCoro::Task<void> withScopedRawVisitImpl(ScopedRawVisitBackend backend, std::function<bool()> isCurrent,
                                         QString projectId, QString visitId, QString devicePath,
                                         std::function<QCoro::Task<void>()> body,
                                         std::shared_ptr<async::Clock> clock);

// Runs body inside a visit the core admits; ends the hold exactly once, also on failure.
template <typename T>
QCoro::Task<T> withScopedRawVisit(ScopedRawVisitBackend backend, std::function<bool()> isCurrent,
                                  QString projectId, QString visitId, QString devicePath,
                                  std::function<QCoro::Task<T>()> body,
                                  std::shared_ptr<async::Clock> clock = async::Clock::system()) {
    if constexpr (std::is_void_v<T>) {
        co_await withScopedRawVisitImpl(std::move(backend), std::move(isCurrent), std::move(projectId),
                                        std::move(visitId), std::move(devicePath), std::move(body),
                                        std::move(clock));
    } else {
        auto result = std::make_shared<std::optional<T>>();
        // Built outside the awaited expression: GCC 12 destroys a lambda there twice.
        std::function<QCoro::Task<void>()> keepResult = [body, result]() -> QCoro::Task<void> {
            // Awaited on its own: GCC 12 mishandles a co_await inside a larger expression.
            T value = co_await body();
            result->emplace(std::move(value));
        };
        auto visit = withScopedRawVisitImpl(std::move(backend), std::move(isCurrent), std::move(projectId),
                                            std::move(visitId), std::move(devicePath), std::move(keepResult),
                                            std::move(clock));
        co_await visit;
        co_return std::move(**result);
    }
}

// The hold that the legacy scans take on a legacy raw-device project's drive.
class RawDeviceSession : public std::enable_shared_from_this<RawDeviceSession> {
  public:
    QString projectId;
    QString token;
    std::optional<core_bridge::RawDeviceHold> hold;
    core_bridge::DriveHolder holder = core_bridge::DriveHolder::nobody;
    bool ended = false;
    int refCount = 1;

    static QCoro::Task<std::shared_ptr<RawDeviceSession>> begin(QString projectId, QString devicePath);
    QCoro::Task<void> end();
    QCoro::Task<void> release();
    static void cancelPending(const QString& projectId);

  private:
    static QCoro::Task<void> _retireCancelledStart(QString projectId, QString token);
    static QHash<QString, QString> _pending;
    static QSet<QString> _cancelled;
    static QHash<QString, async::SharedFuture<bool>> _pendingCancelCalls;
    static QHash<QString, std::shared_ptr<RawDeviceSession>> _latest;
    static quint64 _sequence;
};

// Replacements the clips grid uses when set (none by default).
extern const state::Provider<std::optional<ScopedRawVisitBackend>> scopedRawActionBackendProvider;
extern const state::Provider<std::optional<ScopedContentProofs>> scopedContentProofsProvider;
extern const state::Provider<
    std::optional<std::function<QCoro::Task<void>(QString projectId, QString imagePath)>>>
    scopedRawResultPreparationProvider;
