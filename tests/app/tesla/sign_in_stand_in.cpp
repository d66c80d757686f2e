#include "sign_in_stand_in.h"

#include <QFile>
#include <QJsonDocument>
#include <stdexcept>

SignInStandIn::SignInStandIn(const QJsonObject& config) {
    QJsonObject full = config;
    if (!full.contains(QLatin1String("cars"))) full.insert(QStringLiteral("cars"), QJsonObject());
    if (!full.contains(QLatin1String("tokens"))) full.insert(QStringLiteral("tokens"), QJsonObject());
    QFile file(_dir.filePath(QStringLiteral("config.json")));
    if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the stand-in's config");
    file.write(QJsonDocument(full).toJson());
    file.close();
    _process.setProgram(QStringLiteral("python3"));
    _process.setArguments({QStringLiteral(VELMORA_SOURCE_DIR "/tests/fixtures/key_service_standin.py"),
                           file.fileName(), _dir.filePath(QStringLiteral("requests.jsonl"))});
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start();
    if (!_process.waitForStarted() || !_process.waitForReadyRead(20000))
        throw std::runtime_error("the key stand-in did not start");
    bool ok = false;
    _port = _process.readLine().trimmed().toInt(&ok);
    if (!ok) throw std::runtime_error("the key stand-in gave no port");
}

SignInStandIn::~SignInStandIn() {
    _process.terminate();
    _process.waitForFinished(5000);
}

QString SignInStandIn::requestLog() const {
    QFile file(_dir.filePath(QStringLiteral("requests.jsonl")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
