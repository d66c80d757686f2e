#include "services/projects/scoped_raw_visit.h"

#include <QDateTime>
#include <QDebug>

#include "services/export/export_error_text.h"
#include "services/native_bridge/native_bridge.h"

namespace {

QString refusalText(const core_bridge::RawDeviceSessionStatus& status) {
    for (const char* code : {"scoped_raw_fresh_selection_required", "scoped_raw_selection_unavailable",
                             "scoped_raw_source_mismatch"}) {
        if (status.detail == QLatin1String(code)) return status.detail;
    }
    QString text = QStringLiteral("scoped_raw_hold_refused:") + core_bridge::nameOf(status.holder);
    // Where the system mounted the drive is what the user can act on.
    if (mountPointOfHoldDetail(status.detail))
        text += QStringLiteral(" (") + status.detail + QLatin1Char(')');
    return text;
}

StateError operationCancelled() { return StateError(QStringLiteral("operation cancelled")); }

}  // namespace

ScopedRawHoldRefusal::ScopedRawHoldRefusal(core_bridge::RawDeviceSessionStatus refused)
    : StateError(QStringLiteral("scoped_raw_hold_refused")),
      status(std::move(refused)),
      _text(refusalText(this->status)),
      _textUtf8(_text.toStdString()) {}

QCoro::Task<void> withScopedRawVisitImpl(ScopedRawVisitBackend backend, std::function<bool()> isCurrent,
                                         QString projectId, QString visitId, QString devicePath,
                                         std::function<QCoro::Task<void>()> body,
                                         std::shared_ptr<async::Clock> clock) {
    if (!isCurrent()) throw operationCancelled();
    const qint64 generation = co_await backend.sourceGeneration(projectId);
    if (!isCurrent()) throw operationCancelled();

    struct Visit {
        std::optional<async::SharedFuture<void>> endFuture;
        std::optional<async::SharedFuture<void>> cancelFuture;
        bool holdAnswered = false;
    };
    auto visit = std::make_shared<Visit>();
    auto endOnce = [visit, backend, projectId, visitId]() -> async::SharedFuture<void> {
        if (!visit->endFuture)
            visit->endFuture = async::SharedFuture<void>(backend.endHold(projectId, visitId));
        return *visit->endFuture;
    };
    auto watchdog = clock->startPeriodic(std::chrono::milliseconds(100), [=] {
        if (isCurrent() || visit->cancelFuture) return;
        auto cancelTask = [](std::shared_ptr<Visit> v, ScopedRawVisitBackend b, QString p, QString id,
                             std::function<async::SharedFuture<void>()> end) -> QCoro::Task<void> {
            try {
                if (v->holdAnswered) {
                    co_await b.cancelVisit(p, id);
                } else {
                    co_await b.cancelHoldStart(p, id);
                }
                auto ended = end();
                co_await ended;
            } catch (...) {
            }
        };
        visit->cancelFuture =
            async::SharedFuture<void>(cancelTask(visit, backend, projectId, visitId, endOnce));
    });

    std::exception_ptr failure;
    try {
        const auto status = co_await backend.beginHold(projectId, devicePath, visitId);
        visit->holdAnswered = true;
        if (!isCurrent()) throw operationCancelled();
        if (status.hold == core_bridge::RawDeviceHold::cancelled) throw operationCancelled();
        if (status.hold != core_bridge::RawDeviceHold::held) throw ScopedRawHoldRefusal(status);
        const auto admission = co_await backend.admitVisit(projectId, devicePath, visitId, generation);
        if (!isCurrent()) throw operationCancelled();
        if (!admission.admitted) throw StateError(QStringLiteral("scoped_raw_reconnect_unavailable"));
        co_await body();
        if (!isCurrent()) throw operationCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    watchdog->stop();
    // A hold that does not end leaves the drive unmountable and unejectable: the visit fails with it,
    // naming the drive, in place of any other outcome.
    try {
        auto ended = endOnce();
        co_await ended;
    } catch (...) {
        const QString why = errorText(std::current_exception());
        qDebug().noquote() << QStringLiteral("Raw-device hold for ") + projectId +
                                  QStringLiteral(" could not end: ") + why;
        throw StateError(QLatin1String(kRawReleaseFailedCode) + devicePath + QStringLiteral(" (") + why +
                         QLatin1Char(')'));
    }
    if (failure) std::rethrow_exception(failure);
}

QHash<QString, QString> RawDeviceSession::_pending;
QSet<QString> RawDeviceSession::_cancelled;
QHash<QString, async::SharedFuture<bool>> RawDeviceSession::_pendingCancelCalls;
QHash<QString, std::shared_ptr<RawDeviceSession>> RawDeviceSession::_latest;
quint64 RawDeviceSession::_sequence = 0;

void RawDeviceSession::cancelPending(const QString& projectId) {
    const QString token = _pending.take(projectId);
    if (token.isEmpty()) return;
    _cancelled.insert(token);
    auto call = [](QString project, QString key) -> QCoro::Task<bool> {
        bool answer = false;
        try {
            answer = co_await NativeBridge::instance().cancelRawDeviceSessionStart(project, key);
        } catch (const std::exception& error) {
            qDebug().noquote() << QStringLiteral("Raw-device pending session cancellation failed: ") +
                                      errorText(error);
        }
        co_return answer;
    };
    _pendingCancelCalls.insert(token, async::SharedFuture<bool>(call(projectId, token)));
}

QCoro::Task<void> RawDeviceSession::_retireCancelledStart(QString projectId, QString token) {
    try {
        if (auto it = _pendingCancelCalls.find(token); it != _pendingCancelCalls.end()) {
            auto pendingCall = *it;
            co_await pendingCall;
        }
        co_await NativeBridge::instance().endRawDeviceSession(projectId, token);
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("Raw-device cancelled session cleanup failed: ") +
                                  errorText(error);
    }
}

QCoro::Task<std::shared_ptr<RawDeviceSession>> RawDeviceSession::begin(QString projectId,
                                                                       QString devicePath) {
    cancelPending(projectId);
    const QString token = QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) + QLatin1Char('-') +
                          QString::number(++_sequence);
    _pending.insert(projectId, token);
    auto session = std::make_shared<RawDeviceSession>();
    session->projectId = projectId;
    session->token = token;
    auto retired = [&] { return _cancelled.contains(token) || _pending.value(projectId) != token; };
    std::exception_ptr failure;
    std::optional<core_bridge::RawDeviceSessionStatus> status;
    try {
        // Built outside the awaited expression: GCC 12 destroys a lambda there twice.
        std::function<bool()> cancelled = [token] { return _cancelled.contains(token); };
        auto starting = NativeBridge::instance().beginRawDeviceSession(projectId, devicePath, token,
                                                                       std::move(cancelled));
        status = co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    bool record = false;
    try {
        if (status && !retired()) {
            if (!status->detail.isEmpty()) {
                qDebug().noquote() << QStringLiteral("Raw-device session for ") + projectId +
                                          QStringLiteral(": ") + core_bridge::nameOf(status->hold) +
                                          QStringLiteral(" (") + status->detail + QStringLiteral(")");
            }
            session->hold = status->hold;
            session->holder = status->holder;
            record = true;
        } else if (failure && !retired()) {
            qDebug().noquote() << QStringLiteral("Raw-device session for ") + projectId +
                                      QStringLiteral(" could not start: ") + errorText(failure);
            record = true;
        } else {
            if (failure) {
                qDebug().noquote() << QStringLiteral("Raw-device session for ") + projectId +
                                          QStringLiteral(" could not start: ") + errorText(failure);
            }
            co_await _retireCancelledStart(projectId, token);
            session->hold = core_bridge::RawDeviceHold::cancelled;
            session->holder = core_bridge::DriveHolder::nobody;
        }
    } catch (...) {
    }
    if (_pending.value(projectId) == token) _pending.remove(projectId);
    _cancelled.remove(token);
    _pendingCancelCalls.remove(token);
    if (record) _latest.insert(projectId, session);
    co_return session;
}

QCoro::Task<void> RawDeviceSession::end() {
    if (ended) co_return;
    ended = true;
    auto self = shared_from_this();
    if (_latest.value(projectId) != self) co_return;
    _latest.remove(projectId);
    try {
        co_await NativeBridge::instance().endRawDeviceSession(projectId, token);
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("Raw-device session for ") + projectId +
                                  QStringLiteral(" could not end: ") + errorText(error);
    }
}

QCoro::Task<void> RawDeviceSession::release() {
    if (ended) co_return;
    if (--refCount <= 0) co_await end();
}

const state::Provider<std::optional<ScopedRawVisitBackend>> scopedRawActionBackendProvider(
    QStringLiteral("scopedRawActionBackend"),
    [](state::Ref&) { return std::optional<ScopedRawVisitBackend>{}; });
const state::Provider<std::optional<ScopedContentProofs>> scopedContentProofsProvider(
    QStringLiteral("scopedContentProofs"), [](state::Ref&) { return std::optional<ScopedContentProofs>{}; });
const state::Provider<std::optional<std::function<QCoro::Task<void>(QString projectId, QString imagePath)>>>
    scopedRawResultPreparationProvider(QStringLiteral("scopedRawResultPreparation"), [](state::Ref&) {
        return std::optional<std::function<QCoro::Task<void>(QString, QString)>>{};
    });
