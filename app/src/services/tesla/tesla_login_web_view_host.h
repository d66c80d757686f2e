#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "models/tesla_token.h"

// Runs one sign-in window and hands back what it captured.
class TeslaLoginWebViewHost {
  public:
    virtual ~TeslaLoginWebViewHost() = default;
    virtual QCoro::Task<bool> isAvailable() = 0;
    virtual QCoro::Task<TeslaLoginResult> captureToken() = 0;
    // Ends a capture in progress as its window's closing would (its window closes); nothing otherwise.
    virtual void cancelCapture() {}
    // Told, while a capture runs, of a failure its window shows in place of the page (the page cannot be
    // reached), and with none once the page is back.
    virtual void setNoticeListener(std::function<void(std::optional<QString>)> listener) { (void)listener; }
};

// The host when no window can be shown (the logic alone, without the views).
class UnavailableTeslaLoginWebViewHost : public TeslaLoginWebViewHost {
  public:
    QCoro::Task<bool> isAvailable() override { co_return false; }
    QCoro::Task<TeslaLoginResult> captureToken() override { co_return TeslaLoginResult::unavailable(); }
};
