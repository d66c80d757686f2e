/*
 * Fetches a small JSON version feed, validates it and reports its entry only when it announces a
 * higher version than the running one. checkForUpdate sends the request under a time and a size
 * limit, then passes the body through decodeBody, the JSON parser, VersionInfo::fromJson,
 * downloadAddress and isNewerVersion in that order. The helpers signal bad input by throwing, and
 * checkForUpdate turns those exceptions into a log line and an empty result. A caller therefore
 * cannot tell a failed check from an up-to-date application except by the log.
 */
#include "services/application/update_service.h"

#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QStringList>
#include <cmath>
#include <stdexcept>

#include "async/clock.h"
#include "utils/links.h"
#include "velmora_version.h"

namespace {

std::runtime_error memberError(const char* name, const char* problem) {
    return std::runtime_error(std::string("version feed member \"") + name + "\" " + problem);
}

// A JSON null counts as absent, so it gives none for an optional member and throws for a required
// one. An empty text passes as present.
std::optional<QString> textMember(const QJsonObject& json, const char* name, bool required) {
    const QJsonValue value = json.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull()) {
        if (required) throw memberError(name, "is missing");
        return std::nullopt;
    }
    if (!value.isString()) throw memberError(name, "is not a text");
    return value.toString();
}

void integerMember(const QJsonObject& json, const char* name) {
    const QJsonValue value = json.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull()) return;
    const double number = value.toDouble();
    if (!value.isDouble() || std::floor(number) != number) throw memberError(name, "is not an integer");
}

QList<int> versionParts(const QString& version) {
    QList<int> parts;
    for (const QString& part : version.split(QLatin1Char('.'))) {
        bool ok = false;
        const int value = part.toInt(&ok, 10);
        // A part that is not a whole decimal number counts as 0 but keeps its place: "1.4.beta"
        // gives 1, 4, 0.
        parts.append(ok ? value : 0);
    }
    return parts;
}

QString failureText(QNetworkReply* reply, bool timedOut) {
    if (timedOut) return QStringLiteral("no answer within 5 seconds");
    return reply->errorString();
}

}  // namespace

VersionInfo VersionInfo::fromJson(const QJsonObject& json) {
    VersionInfo info;
    // textMember throws rather than return none when a member is required, so the dereference here
    // always has a value.
    info.version = *textMember(json, "version", true);
    integerMember(json, "build_number");
    // The result is dropped on purpose: the call only makes a wrongly typed member reject the
    // entry, although VersionInfo does not keep it.
    textMember(json, "release_date", false);
    info.downloadUrl = *textMember(json, "download_url", true);
    textMember(json, "download_url_macos", false);
    info.downloadUrlWindows = textMember(json, "download_url_windows", false);
    info.releaseNotes = textMember(json, "release_notes", false);
    textMember(json, "min_supported_version", false);
    return info;
}

bool UpdateService::isNewerVersion(const QString& candidate, const QString& running) {
    const QList<int> theirs = versionParts(candidate);
    const QList<int> ours = versionParts(running);
    // Compares three parts as numbers, the leftmost difference deciding. "1.10.0" beats "1.9.5"
    // because 10 > 9, where a text comparison would say the opposite. Absent parts count as 0, so
    // "1.2" equals "1.2.0", and a fourth part is ignored.
    for (int i = 0; i < 3; ++i) {
        const int a = i < theirs.size() ? theirs[i] : 0;
        const int b = i < ours.size() ? ours[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

bool UpdateService::isNewerVersion(const QString& candidate) {
    return isNewerVersion(candidate, QString::fromLatin1(velmora::kVersion));
}

std::optional<QUrl> UpdateService::downloadAddress(const VersionInfo& info) {
#ifdef Q_OS_WIN
    // The general address is used only when the Windows one is absent; an empty Windows text is
    // not replaced.
    const QString chosen = info.downloadUrlWindows.value_or(info.downloadUrl);
#else
    const QString chosen = info.downloadUrl;
#endif
    // Strict mode leaves a malformed address invalid instead of letting QUrl correct it into
    // something the feed did not say.
    const QUrl address(chosen, QUrl::StrictMode);
    if (!links::isHttpsAddress(address)) return std::nullopt;
    return address;
}

// The part before the first ";" is the media type, the rest are parameters. For application/json;
// charset="utf-8" the media type is application/json and the charset is utf-8 once its quotes are
// removed. If several charset parameters occur, the last one counts. An unknown charset, or bytes
// that do not fit it, throw.
QString UpdateService::decodeBody(const QByteArray& body, const QByteArray& contentType) {
    QByteArray charset;
    QByteArray mediaType;
    const QList<QByteArray> fields = contentType.split(';');
    if (!fields.isEmpty()) mediaType = fields.first().trimmed().toLower();
    for (qsizetype i = 1; i < fields.size(); ++i) {
        const QByteArray field = fields[i].trimmed();
        if (field.toLower().startsWith("charset=")) {
            charset = field.mid(8).trimmed();
            if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"'))
                charset = charset.mid(1, charset.size() - 2);
        }
    }
    if (charset.isEmpty())
        charset =
            mediaType == "application/json" ? QByteArrayLiteral("UTF-8") : QByteArrayLiteral("ISO-8859-1");
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid()) throw std::runtime_error("unknown charset " + charset.toStdString());
    QString text = decoder.decode(body);
    if (decoder.hasError()) throw std::runtime_error("body is not valid " + charset.toStdString());
    return text;
}

QCoro::Task<std::optional<VersionInfo>> UpdateService::checkForUpdate(Request request) {
    const QString running = QString::fromLatin1(velmora::kVersion);
    // Owns the reply; both go when the check ends.
    QNetworkAccessManager network;
    // A guarded pointer, so the two callbacks below can test whether the reply still exists before
    // they touch it.
    QPointer<QNetworkReply> reply;
    std::unique_ptr<async::TimerHandle> limit;
    bool timedOut = false;
    try {
        QNetworkRequest get(request.feed);
        get.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        reply = network.get(get);
        // The feed is a few hundred bytes: a larger body is cut off rather than kept in memory.
        QByteArray body;
        bool tooLarge = false;
        QObject::connect(reply.data(), &QNetworkReply::readyRead, reply.data(), [&reply, &body, &tooLarge] {
            if (!reply || tooLarge) return;
            // Reads at most one byte past the limit. That extra byte tells a body of exactly
            // 1048576 bytes, which is accepted, from a longer one, without holding more than
            // 1048577 bytes.
            body += reply->read(kMaxBodyBytes + 1 - body.size());
            if (body.size() > kMaxBodyBytes) {
                tooLarge = true;
                reply->abort();
            }
        });
        // Counted from the request and never restarted: a server that trickles bytes is still cut off.
        limit = request.clock->startSingleShot(request.timeLimit, [&reply, &timedOut] {
            // The flag is set before abort because abort makes the reply finish, which ends the
            // wait below, and the code after it must already see why.
            timedOut = true;
            if (reply) reply->abort();
        });
        // finished is not emitted a second time, so waiting on a reply that has already ended
        // would never return.
        if (!reply->isFinished()) co_await qCoro(reply.data(), &QNetworkReply::finished);
        limit.reset();
        // Takes the bytes that no readyRead call has collected; after an abort for size there is
        // nothing more to read.
        if (!tooLarge) body += reply->read(kMaxBodyBytes + 1 - body.size());
        if (tooLarge || body.size() > kMaxBodyBytes)
            throw std::runtime_error("the feed is larger than 1 MiB");
        if (timedOut || reply->error() != QNetworkReply::NoError) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // Qt reports a status such as 404 as a network error too. It is logged by its number
            // here, while a status of 0 means no HTTP answer came and the error text is used
            // instead.
            if (!timedOut && status != 0 && status != 200) {
                qDebug().noquote() << QStringLiteral("UpdateService: HTTP ") + QString::number(status);
                co_return std::nullopt;
            }
            throw std::runtime_error(failureText(reply, timedOut).toStdString());
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
        // Catches answers that Qt does not treat as errors but that are not a plain 200, such as
        // 204.
        if (status != 200) {
            qDebug().noquote() << QStringLiteral("UpdateService: HTTP ") + QString::number(status);
            co_return std::nullopt;
        }
        const QString text = decodeBody(body, contentType);
        QJsonParseError parseError{};
        // QJsonDocument parses UTF-8 only, so the decoded text is encoded again whatever charset
        // the feed came in.
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError)
            throw std::runtime_error("malformed JSON: " + parseError.errorString().toStdString());
        if (!document.isObject()) throw std::runtime_error("the feed is not a JSON object");
        const VersionInfo info = VersionInfo::fromJson(document.object());
        // Tested before the versions are compared, so an entry that is returned has an address
        // downloadAddress accepts.
        if (!downloadAddress(info)) throw std::runtime_error("the download address is not https");
        if (isNewerVersion(info.version, running)) {
            qDebug().noquote() << QStringLiteral("UpdateService: Update available ") + info.version +
                                      QStringLiteral(" > ") + running;
            co_return info;
        }
        qDebug().noquote() << QStringLiteral("UpdateService: Current version ") + running +
                                  QStringLiteral(" is up to date");
    } catch (const std::exception& error) {
        limit.reset();
        qDebug().noquote() << QStringLiteral("UpdateService: Check failed - ") +
                                  QString::fromUtf8(error.what());
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<VersionInfo>> UpdateService::checkForUpdate() {
    return checkForUpdate(Request{links::versionFeed(), async::Clock::system()});
}
