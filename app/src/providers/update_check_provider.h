#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "services/application/update_service.h"
#include "state/notifier_provider.h"

struct UpdateCheckState {
    bool hasChecked = false;
    bool updateAvailable = false;
    bool userDismissed = false;
    std::optional<VersionInfo> latestVersion;
};

// Where the newest published version comes from; a failure of any kind counts as no update.
class VersionFeed {
  public:
    virtual ~VersionFeed() = default;
    virtual QCoro::Task<std::optional<VersionInfo>> newerVersion() = 0;
};

// The maker's version feed over https.
class HttpVersionFeed : public VersionFeed {
  public:
    QCoro::Task<std::optional<VersionInfo>> newerVersion() override {
        return UpdateService::checkForUpdate();
    }
};

class UpdateCheckNotifier : public state::Notifier<UpdateCheckState> {
  public:
    explicit UpdateCheckNotifier(std::shared_ptr<VersionFeed> feed = std::make_shared<HttpVersionFeed>())
        : _feed(std::move(feed)) {}

    // Asks the feed once per run; never fails outward.
    QCoro::Task<void> checkForUpdates();
    void dismissUpdate();

  protected:
    UpdateCheckState build() override { return {}; }

  private:
    std::shared_ptr<VersionFeed> _feed;
};

extern const state::NotifierProvider<UpdateCheckNotifier> updateCheckProvider;
