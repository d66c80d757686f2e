#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

// Finds a leftover installation of the application that Velmora replaced and moves it to the Trash.
class LegacyAppCleanupService {
  public:
    static constexpr std::chrono::milliseconds kScriptTimeLimit{30000};
    static constexpr const char* kDismissMarker = ".legacy_app_cleanup_dismissed";

    static LegacyAppCleanupService& instance();

    // The path of the leftover installation, or none: none once the user chose never to be asked
    // again, and always none where the former application never existed (only macOS has one).
    QCoro::Task<std::optional<QString>> findLegacyApp();
    // True only when the folder is gone afterwards.
    QCoro::Task<bool> moveToTrash(QString path);
    // Records that the user never wants to be asked again; a failure is only printed.
    QCoro::Task<void> dismissForever();
    bool isDismissed() const;

    // The one-line script that has the file manager delete the folder; the path cannot end its string.
    static QString trashScript(const QString& path);
    static QString markerPath();

    // Where the former application may be installed, and the scripting host that moves it; replaced by tests.
    QStringList candidates;
    QString scriptHost = QStringLiteral("osascript");
    std::chrono::milliseconds scriptTimeLimit = kScriptTimeLimit;

  private:
    LegacyAppCleanupService();
};
