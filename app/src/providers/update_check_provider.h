#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "state/notifier_provider.h"

struct VersionInfo {
    QString version;
    std::optional<int> build;
    QString downloadUrl;
    QString releaseNotes;
    bool operator==(const VersionInfo&) const = default;
};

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

// The feed until the version service is wired in: it reports no newer version.
class NoUpdateFeed : public VersionFeed {
  public:
    QCoro::Task<std::optional<VersionInfo>> newerVersion() override { co_return std::nullopt; }
};

class UpdateCheckNotifier : public state::Notifier<UpdateCheckState> {
  public:
    explicit UpdateCheckNotifier(std::shared_ptr<VersionFeed> feed = std::make_shared<NoUpdateFeed>())
        : _feed(std::move(feed)) {}

    // Asks the feed once per run; never fails outward.
    QCoro::Task<void> checkForUpdates();
    void dismiss();

  protected:
    UpdateCheckState build() override { return {}; }

  private:
    std::shared_ptr<VersionFeed> _feed;
};

extern const state::NotifierProvider<UpdateCheckNotifier> updateCheckProvider;
