#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

// The key service stand-in on 127.0.0.1 (tests/fixtures/key_service_standin.py), here with the
// sign-in page too. The test points QUINTREL_KEY_SERVICE_URL at it.
class SignInStandIn {
  public:
    // config: {"cars": {vin: pem}, "tokens": {token: behaviour}, "sign_in": {...}}
    explicit SignInStandIn(const QJsonObject& config);
    ~SignInStandIn();

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_port)); }
    QString requestLog() const;

  private:
    QTemporaryDir _dir;
    QProcess _process;
    int _port = 0;
};
