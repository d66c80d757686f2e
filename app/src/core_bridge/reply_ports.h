#pragma once
#include <QObject>
#include <QPointer>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core_bridge/wire_value.h"

// A message for a port: the converted value, or why it could not be converted.
struct PortMessage {
    WireValue value;
    std::exception_ptr error;
};

// Receive ports of the event loop, identified towards the core by 64-bit ids. The
// posting function converts each message on the core's thread and queues it to the
// event loop; no application code runs on the core's thread.
class ReplyPorts {
  public:
    using Handler = std::function<void(PortMessage)>;

    static ReplyPorts& instance();

    // Call on the event-loop thread. A one-shot port closes on its first message.
    int64_t open(Handler handler, bool oneShot);
    void close(int64_t port);
    bool isOpen(int64_t port) const;
    // Calls still waiting: one-shot ports the core has not answered, and answers not yet delivered.
    std::size_t waitingCount() const;

    bool post(int64_t port, const qn_host_object* message);
    // The posting function handed to the core.
    static bool hostPost(int64_t port, qn_host_object* message);

  private:
    struct Entry {
        std::shared_ptr<Handler> handler;
        bool oneShot = false;
    };
    void deliver(int64_t port, const std::shared_ptr<Handler>& handler, bool oneShot, PortMessage message);
    void answerDelivered();

    mutable std::mutex _mutex;
    std::unordered_map<int64_t, Entry> _ports;
    std::size_t _undelivered = 0;
    std::atomic<int64_t> _nextPort{1};
    QPointer<QObject> _dispatcher;
};
