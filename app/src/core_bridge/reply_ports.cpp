/*
 * Routes messages posted by the core to handlers that run on the event loop. open stores a handler
 * under a fresh id; post finds it under the mutex, converts the message with the mutex released,
 * and queues deliver through _dispatcher. A one-shot entry leaves _ports as soon as it is posted
 * to and is counted in _undelivered until its handler has ended, so waitingCount covers both
 * stages.
 */
#include "core_bridge/reply_ports.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <algorithm>

#include "core_bridge/waiting_calls.h"

ReplyPorts& ReplyPorts::instance() {
    static ReplyPorts ports;
    return ports;
}

int64_t ReplyPorts::open(Handler handler, bool oneShot) {
    std::lock_guard lock(_mutex);
    // The first open creates the dispatcher and ties it to the application's thread, which is
    // where the queued calls then run.
    if (!_dispatcher) {
        _dispatcher = new QObject;
        if (auto* app = QCoreApplication::instance()) _dispatcher->moveToThread(app->thread());
    }
    const int64_t port = _nextPort.fetch_add(1);
    _ports.emplace(port, Entry{std::make_shared<Handler>(std::move(handler)), oneShot});
    return port;
}

void ReplyPorts::close(int64_t port) {
    std::lock_guard lock(_mutex);
    _ports.erase(port);
}

bool ReplyPorts::isOpen(int64_t port) const {
    std::lock_guard lock(_mutex);
    return _ports.count(port) != 0;
}

std::size_t ReplyPorts::waitingCount() const {
    std::lock_guard lock(_mutex);
    return _undelivered +
           static_cast<std::size_t>(std::count_if(_ports.begin(), _ports.end(),
                                                  [](const auto& entry) { return entry.second.oneShot; }));
}

std::size_t coreCallsWaiting() { return ReplyPorts::instance().waitingCount(); }

bool ReplyPorts::post(int64_t port, const qn_host_object* message) {
    std::shared_ptr<Handler> handler;
    bool oneShot = false;
    QPointer<QObject> dispatcher;
    {
        std::lock_guard lock(_mutex);
        auto it = _ports.find(port);
        if (it == _ports.end()) return false;
        // Sharing the handler keeps it alive for the queued call after its entry is erased.
        handler = it->second.handler;
        oneShot = it->second.oneShot;
        // Erasing and counting under one lock leaves no moment in which waitingCount misses the
        // call. A second message for this port gets false.
        if (oneShot) {
            _ports.erase(it);
            ++_undelivered;
        }
        dispatcher = _dispatcher;
    }
    // The message object stays the core's, so it is copied before we return.
    PortMessage converted;
    try {
        converted.value = wire::fromHostObject(message);
    } catch (...) {
        // The failure travels to the handler as part of the message instead of unwinding into the
        // core.
        converted.error = std::current_exception();
    }
    if (!dispatcher) {
        if (oneShot) answerDelivered();
        return false;
    }
    QMetaObject::invokeMethod(
        dispatcher.data(),
        [this, port, handler, oneShot, converted = std::move(converted)]() mutable {
            // The destructor lowers the count after the handler returns, and also if it throws.
            const struct Delivered {
                ReplyPorts* ports;
                bool oneShot;
                ~Delivered() {
                    if (oneShot) ports->answerDelivered();
                }
            } delivered{this, oneShot};
            deliver(port, handler, oneShot, std::move(converted));
        },
        Qt::QueuedConnection);
    return true;
}

void ReplyPorts::answerDelivered() {
    std::lock_guard lock(_mutex);
    --_undelivered;
}

void ReplyPorts::deliver(int64_t port, const std::shared_ptr<Handler>& handler, bool oneShot,
                         PortMessage message) {
    // Messages queued before close are dropped here. A one-shot port is already erased by post, so
    // isOpen would wrongly reject its answer.
    if (!oneShot && !isOpen(port)) return;
    (*handler)(std::move(message));
}

bool ReplyPorts::hostPost(int64_t port, qn_host_object* message) { return instance().post(port, message); }
