#pragma once

#include <QMargins>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core_records.h"
#include "services/drives/external_drives.h"
#include "state/provider_container.h"

class AppLocalizations;
class QLabel;
class CircularSpinner;
namespace async {
class TimerHandle;
}

using RawDeviceWait = core_bridge::RawDeviceWait;
using RawDeviceWaitReader = std::function<std::optional<RawDeviceWait>(const QString& projectId)>;

QString driveWaitText(const AppLocalizations& messages, core_bridge::DriveHolder holder);
// The wait's line: on Linux, where the system mounted the drive when the core knows it.
QString driveWaitText(const AppLocalizations& messages, const RawDeviceWait& wait,
                      HostPlatform platform = hostPlatform());
QString scanSourceNoticeText(const AppLocalizations& messages, core_bridge::DriveHolder holder);

// Asks the core whether the project's run waits for another holder to let go of the USB drive;
// a failing query counts as no wait.
std::optional<RawDeviceWait> nativeRawDeviceWait(const QString& projectId);

// Polls a project's raw-device wait and, while there is one, shows a spinner and who holds the drive.
class DriveReleaseWaitNotice : public QWidget {
    Q_OBJECT
  public:
    DriveReleaseWaitNotice(std::optional<QString> projectId, RawDeviceWaitReader readWait,
                           std::chrono::milliseconds interval, QMargins padding, QWidget* parent = nullptr,
                           std::function<void(const RawDeviceWait&)> onWait = {});
    ~DriveReleaseWaitNotice() override;

    // Used from the next tick on.
    void setProjectId(std::optional<QString> projectId) { _projectId = std::move(projectId); }
    void setReader(RawDeviceWaitReader readWait) { _readWait = std::move(readWait); }
    std::optional<core_bridge::DriveHolder> shownHolder() const;
    QString text() const;

  private:
    std::optional<RawDeviceWait> read();
    void tick();
    void render();

    std::optional<QString> _projectId;
    RawDeviceWaitReader _readWait;
    std::function<void(const RawDeviceWait&)> _onWait;
    std::optional<RawDeviceWait> _shown;
    std::unique_ptr<async::TimerHandle> _timer;
    CircularSpinner* _spinner;
    QLabel* _label;
};

// While the run could not take sole access to the drive, says who is using it.
class ScanSourceNotice : public QWidget {
    Q_OBJECT
  public:
    explicit ScanSourceNotice(QMargins padding, QWidget* parent = nullptr);
    QString text() const;

  private:
    void render(bool inUse, core_bridge::DriveHolder holder);

    QLabel* _label;
    state::ProviderSubscription _subscription;
};

// On Windows only: the system may write to a connected USB drive.
class WindowsSourceNotice : public QWidget {
    Q_OBJECT
  public:
    explicit WindowsSourceNotice(QWidget* parent = nullptr);
};
