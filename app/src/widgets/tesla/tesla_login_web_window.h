#pragma once

#include "services/tesla/tesla_login_host.h"

// The sign-in window on Qt WebEngine: a named profile whose storage lies in the given data folder.
class WebEngineLoginPlatform : public TeslaLoginWebPlatform {
  public:
    QCoro::Task<bool> isAvailable() override;
    std::unique_ptr<TeslaLoginWindow> createWindow(const TeslaLoginWindowConfig& config,
                                                   const QUrl& signInUrl) override;
    QCoro::Task<void> clearAll(QString userDataFolder) override;
};

// The host the application uses: the WebEngine window, probed every 800 ms.
std::shared_ptr<DesktopTeslaLoginWebViewHost> makeDesktopTeslaLoginHost();
