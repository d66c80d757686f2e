#include "models/tesla_token.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>

namespace {

constexpr qint64 kFallbackLifetimeSeconds = 8 * 60 * 60;

// The earliest and latest instants a QDateTime holds without overflow in practice.
bool representableSeconds(double seconds) { return seconds > -62135596800.0 && seconds < 253402300799.0; }

}  // namespace

std::optional<TeslaToken> TeslaToken::fromSessionStorage(const QString& jwt,
                                                         std::optional<qint64> expirySeconds) {
    const QString trimmed = jwt.trimmed();
    if (trimmed.isEmpty() || trimmed.count(QLatin1Char('.')) != 2) return std::nullopt;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QDateTime expiry;
    if (expirySeconds && *expirySeconds >= 1 && representableSeconds(double(*expirySeconds))) {
        expiry = QDateTime::fromSecsSinceEpoch(*expirySeconds, Qt::UTC);
    } else if (auto fromJwt = _expiryFromJwt(trimmed)) {
        expiry = *fromJwt;
    } else {
        expiry = now.addSecs(kFallbackLifetimeSeconds);
    }
    return TeslaToken(trimmed, expiry);
}

std::optional<QDateTime> TeslaToken::_expiryFromJwt(const QString& jwt) {
    const QStringList parts = jwt.split(QLatin1Char('.'));
    if (parts.size() != 3) return std::nullopt;
    QByteArray payload = parts[1].toLatin1();
    if (payload.size() % 4 != 0) payload.append(QByteArray(4 - payload.size() % 4, '='));
    const auto decoded = QByteArray::fromBase64Encoding(
        payload, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(*decoded);
    if (utf8.hasError()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonValue exp = document.object().value(QLatin1String("exp"));
    if (!exp.isDouble() || !representableSeconds(exp.toDouble())) return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(exp.toDouble()), Qt::UTC);
}

std::chrono::microseconds TeslaToken::remainingAt(const QDateTime& time) const {
    const qint64 ms = time.toUTC().msecsTo(_expiresAt);
    return std::chrono::microseconds(std::max<qint64>(0, ms) * 1000);
}

QString TeslaToken::remainingLabelAt(const QDateTime& time) const {
    using namespace std::chrono;
    const microseconds remaining = remainingAt(time);
    if (remaining.count() == 0) return QStringLiteral("expired");
    const auto h = duration_cast<hours>(remaining).count();
    const auto m = duration_cast<minutes>(remaining).count() % 60;
    if (h == 0) return m == 0 ? QStringLiteral("<1m") : QStringLiteral("%1m").arg(m);
    return QStringLiteral("%1h %2m").arg(h).arg(m);
}

QString TeslaToken::toString() const {
    return QStringLiteral("TeslaToken(expiresAt: %1, valid: %2, jwt: <redacted>)")
        .arg(_expiresAt.toString(Qt::ISODateWithMs),
             isValid() ? QStringLiteral("true") : QStringLiteral("false"));
}

const TeslaAuthState& TeslaAuthState::loggedOutState() {
    static const TeslaAuthState state{TeslaAuthStatus::loggedOut, {}, {}};
    return state;
}

const TeslaAuthState& TeslaAuthState::loggingInState() {
    static const TeslaAuthState state{TeslaAuthStatus::loggingIn, {}, {}};
    return state;
}

QString TeslaAuthState::toString() const {
    return QStringLiteral("TeslaAuthState(status: %1, token: %2, error: %3)")
        .arg(::toString(status), token ? token->toString() : QStringLiteral("null"),
             error ? *error : QStringLiteral("null"));
}

const TeslaLoginResult& TeslaLoginResult::cancelled() {
    static const TeslaLoginResult result{TeslaLoginOutcome::cancelled, {}, {}};
    return result;
}

QString toString(TeslaAuthStatus status) {
    switch (status) {
        case TeslaAuthStatus::loggedOut:
            return QStringLiteral("TeslaAuthStatus.loggedOut");
        case TeslaAuthStatus::loggingIn:
            return QStringLiteral("TeslaAuthStatus.loggingIn");
        case TeslaAuthStatus::loggedIn:
            return QStringLiteral("TeslaAuthStatus.loggedIn");
        case TeslaAuthStatus::error:
            return QStringLiteral("TeslaAuthStatus.error");
    }
    return {};
}

QString toString(TeslaLoginOutcome outcome) {
    switch (outcome) {
        case TeslaLoginOutcome::success:
            return QStringLiteral("TeslaLoginOutcome.success");
        case TeslaLoginOutcome::cancelled:
            return QStringLiteral("TeslaLoginOutcome.cancelled");
        case TeslaLoginOutcome::unavailable:
            return QStringLiteral("TeslaLoginOutcome.unavailable");
        case TeslaLoginOutcome::error:
            return QStringLiteral("TeslaLoginOutcome.error");
    }
    return {};
}

QDebug operator<<(QDebug debug, const TeslaToken& token) {
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << token.toString();
    return debug;
}

QDebug operator<<(QDebug debug, const TeslaAuthState& state) {
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << state.toString();
    return debug;
}

QDebug operator<<(QDebug debug, TeslaAuthStatus status) {
    QDebugStateSaver saver(debug);
    debug.noquote() << toString(status);
    return debug;
}

QDebug operator<<(QDebug debug, TeslaLoginOutcome outcome) {
    QDebugStateSaver saver(debug);
    debug.noquote() << toString(outcome);
    return debug;
}

bool isTeslaTokenExpiredError(const QString& error) {
    static const QRegularExpression standalone401(QStringLiteral("(?<![0-9])401(?![0-9])"));
    const QString lower = error.toLower();
    return lower.contains(QLatin1String("token expired")) || standalone401.match(lower).hasMatch();
}
