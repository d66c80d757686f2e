#pragma once

#include <QDateTime>
#include <QDebug>
#include <QString>
#include <chrono>
#include <optional>

// The Tesla access token; its text never leaves through a printed form.
class TeslaToken {
  public:
    TeslaToken(QString jwt, QDateTime expiresAt) : _jwt(std::move(jwt)), _expiresAt(expiresAt.toUTC()) {}

    const QString& jwt() const { return _jwt; }
    const QDateTime& expiresAt() const { return _expiresAt; }

    // From the sign-in page's session storage; none for a text that is not a JWT.
    static std::optional<TeslaToken> fromSessionStorage(const QString& jwt,
                                                        std::optional<qint64> expirySeconds = std::nullopt);
    static std::optional<QDateTime> _expiryFromJwt(const QString& jwt);

    bool isValid() const { return isValidAt(QDateTime::currentDateTimeUtc()); }
    bool isValidAt(const QDateTime& time) const { return time.toUTC() < _expiresAt; }
    std::chrono::microseconds remainingAt(const QDateTime& time) const;
    QString remainingLabel() const { return remainingLabelAt(QDateTime::currentDateTimeUtc()); }
    QString remainingLabelAt(const QDateTime& time) const;

    QString toString() const;
    bool operator==(const TeslaToken&) const = default;

  private:
    QString _jwt;
    QDateTime _expiresAt;
};

enum class TeslaAuthStatus { loggedOut, loggingIn, loggedIn, error };

struct TeslaAuthState {
    TeslaAuthStatus status = TeslaAuthStatus::loggedOut;
    std::optional<TeslaToken> token;
    std::optional<QString> error;

    static const TeslaAuthState& loggedOutState();
    static const TeslaAuthState& loggingInState();
    static TeslaAuthState loggedIn(TeslaToken token) {
        return {TeslaAuthStatus::loggedIn, std::move(token), {}};
    }
    static TeslaAuthState failed(QString message) { return {TeslaAuthStatus::error, {}, std::move(message)}; }

    bool isLoggedIn() const { return isLoggedInAt(QDateTime::currentDateTimeUtc()); }
    bool isLoggedInAt(const QDateTime& time) const {
        return status == TeslaAuthStatus::loggedIn && token && token->isValidAt(time);
    }
    std::optional<TeslaToken> validToken() const { return validTokenAt(QDateTime::currentDateTimeUtc()); }
    std::optional<TeslaToken> validTokenAt(const QDateTime& time) const {
        return isLoggedInAt(time) ? token : std::nullopt;
    }

    QString toString() const;
    bool operator==(const TeslaAuthState&) const = default;
};

enum class TeslaLoginOutcome { success, cancelled, unavailable, error };

// What one run of the sign-in window gave.
struct TeslaLoginResult {
    TeslaLoginOutcome outcome = TeslaLoginOutcome::cancelled;
    std::optional<TeslaToken> token;
    std::optional<QString> message;

    static TeslaLoginResult success(std::optional<TeslaToken> token) {
        return {TeslaLoginOutcome::success, std::move(token), {}};
    }
    static TeslaLoginResult unavailable() {
        return {TeslaLoginOutcome::unavailable,
                {},
                QStringLiteral("No embedded WebView engine is available on this device.")};
    }
    static TeslaLoginResult error(QString message) {
        return {TeslaLoginOutcome::error, {}, std::move(message)};
    }
    static const TeslaLoginResult& cancelled();
};

QString toString(TeslaAuthStatus status);
QString toString(TeslaLoginOutcome outcome);

QDebug operator<<(QDebug debug, const TeslaToken& token);
QDebug operator<<(QDebug debug, const TeslaAuthState& state);
QDebug operator<<(QDebug debug, TeslaAuthStatus status);
QDebug operator<<(QDebug debug, TeslaLoginOutcome outcome);

// A core or service error that says the token was refused: the number 401 standing alone, or
// "token expired" in any letter case.
bool isTeslaTokenExpiredError(const QString& error);
