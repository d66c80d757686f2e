#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <optional>
#include <stdexcept>

#include "task_runner.h"

namespace testing_support {

// An HTTP server on 127.0.0.1 that answers each request with one scripted reply, or holds it.
class LoopbackFeed : public QObject {
  public:
    enum class Mode { answer, silent, trickle };

    LoopbackFeed() {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRead(socket); });
            }
        });
        _server.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(_server.serverPort()));
    }

    void answer(int status, QByteArray contentType, QByteArray body) {
        _mode = Mode::answer;
        _status = status;
        _contentType = std::move(contentType);
        _body = std::move(body);
    }
    void holdSilent() { _mode = Mode::silent; }
    // Announces a long body and sends one byte of it now and one on each sendMore().
    void trickle() { _mode = Mode::trickle; }
    void sendMore() {
        if (_client) _client->write(" ");
    }
    int requests() const { return _requests; }

  private:
    void onRead(QTcpSocket* socket) {
        _pending += socket->readAll();
        if (!_pending.contains("\r\n\r\n")) return;
        _pending.clear();
        ++_requests;
        _client = socket;
        if (_mode == Mode::silent) return;
        if (_mode == Mode::trickle) {
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n{");
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(_status) + " Status\r\n";
        if (!_contentType.isEmpty()) head += "Content-Type: " + _contentType + "\r\n";
        if (_status != 304) head += "Content-Length: " + QByteArray::number(_body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head + (_status == 304 ? QByteArray() : _body));
        socket->disconnectFromHost();
    }

    QTcpServer _server;
    QPointer<QTcpSocket> _client;
    QByteArray _pending;
    Mode _mode = Mode::answer;
    int _status = 200;
    QByteArray _contentType;
    QByteArray _body;
    int _requests = 0;
};

// Runs the event loop until the condition holds; the bound only stops a broken test from hanging.
template <typename Condition>
bool spinUntil(Condition condition) {
    QElapsedTimer bound;
    bound.start();
    while (!condition() && bound.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// Drives a task to its end on this thread, waiting for sockets, processes and the core as it goes.
template <typename T>
T finish(QCoro::Task<T> task) {
    return runToEnd(std::move(task), TaskTime::realTime(30000));
}

}  // namespace testing_support
