#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>

namespace async {
class Clock;
}

// One entry of the version feed.
struct VersionInfo {
    QString version;
    QString downloadUrl;
    std::optional<QString> downloadUrlWindows;
    std::optional<QString> releaseNotes;

    // Every known member is checked for its type; a missing required member or a wrong type throws.
    static VersionInfo fromJson(const QJsonObject& json);
    bool operator==(const VersionInfo&) const = default;
};

class UpdateService {
  public:
    static constexpr std::chrono::milliseconds kTimeLimit{5000};
    static constexpr qint64 kMaxBodyBytes = 1 << 20;

    struct Request {
        QUrl feed;
        // The limit runs on this clock from the moment the request is sent.
        std::shared_ptr<async::Clock> clock;
        std::chrono::milliseconds timeLimit = kTimeLimit;
    };

    // The feed's entry when it announces a newer version; none when not and on every failure.
    static QCoro::Task<std::optional<VersionInfo>> checkForUpdate(Request request);
    static QCoro::Task<std::optional<VersionInfo>> checkForUpdate();

    static bool isNewerVersion(const QString& candidate, const QString& running);
    static bool isNewerVersion(const QString& candidate);

    // The address Download opens on this platform, or none when it is not https.
    static std::optional<QUrl> downloadAddress(const VersionInfo& info);

    // Decodes a body by the charset its Content-Type names: UTF-8 for JSON without one, else Latin-1.
    static QString decodeBody(const QByteArray& body, const QByteArray& contentType);
};
