#pragma once

#include <QCoro/QCoroTask>
#include <QMargins>
#include <QRect>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "models/tesla_token.h"
#include "services/tesla/tesla_login_web_view_host.h"

// The script the window runs in the page: the empty text, or {"jwt", "inProgress", "expire"}.
extern const QString kTeslaTokenProbeScript;

// The probe's text as the page handed it back; none unless it holds a finished sign-in's token.
std::optional<TeslaToken> parseTokenProbeResult(const std::optional<QString>& probe);

// The sign-in page: the configured site's root page. Only https, or http on a loopback address.
QUrl teslaSignInUrl();

struct TeslaLoginWindowConfig {
    int width = 520;
    int height = 720;
    QString title = QStringLiteral("Log in to Tesla");
    int titleBarHeight = 40;
    QString userDataFolder;
};

// Where the sign-in window goes: its configured size, cut to what the screen's available area holds with the
// window's frame around it, centred over the application's window (or the screen) and kept inside the screen.
// The rectangle's corner is the frame's; its size is the window's own.
QRect teslaLoginWindowPlacement(const QSize& wanted, const QRect& screenArea,
                                const std::optional<QRect>& applicationFrame, const QMargins& frame);

// One sign-in window of the web-view platform.
class TeslaLoginWindow {
  public:
    virtual ~TeslaLoginWindow() = default;
    // Called once the user closed the window: with the failure it showed when it showed one (the page
    // could not be reached), else with none.
    virtual void onClosed(std::function<void(std::optional<QString> failure)> callback) = 0;
    // Called when the window starts showing a failure in place of the page, and with none when the page is
    // back.
    virtual void onNotice(std::function<void(std::optional<QString> failure)> callback) { (void)callback; }
    virtual void load(const QUrl& url) = 0;
    // The script's text result; throws when the page is not on the sign-in origin.
    virtual QCoro::Task<QString> runScript(QString script) = 0;
    virtual void close() = 0;
};

// What the host needs of the web-view platform.
class TeslaLoginWebPlatform {
  public:
    virtual ~TeslaLoginWebPlatform() = default;
    virtual QCoro::Task<bool> isAvailable() = 0;
    virtual std::unique_ptr<TeslaLoginWindow> createWindow(const TeslaLoginWindowConfig& config,
                                                           const QUrl& signInUrl) = 0;
    virtual QCoro::Task<void> clearAll(QString userDataFolder) = 0;
};

class DesktopTeslaLoginWebViewHost : public TeslaLoginWebViewHost {
  public:
    DesktopTeslaLoginWebViewHost(std::shared_ptr<TeslaLoginWebPlatform> platform,
                                 std::chrono::milliseconds probeInterval = std::chrono::milliseconds(800),
                                 std::shared_ptr<async::Clock> clock = async::Clock::system());

    const std::chrono::milliseconds probeInterval;

    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<TeslaLoginResult> captureToken() override;
    void cancelCapture() override;
    void setNoticeListener(std::function<void(std::optional<QString>)> listener) override {
        _notice = std::move(listener);
    }

    // At start-up: no web session of an earlier run survives it.
    QCoro::Task<void> clearLeftoverSession();

    static QString _resolveUserDataFolder();
    QCoro::Task<void> _clearSessionWithRetry(QString folder);

  private:
    std::shared_ptr<TeslaLoginWebPlatform> _platform;
    std::shared_ptr<async::Clock> _clock;
    // Ends the run in progress as if its window had been closed; empty between runs.
    std::function<void()> _cancelCurrent;
    std::function<void(std::optional<QString>)> _notice;
};
