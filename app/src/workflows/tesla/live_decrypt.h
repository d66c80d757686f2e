#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "models/project.h"
#include "models/recovered_clip.h"
#include "services/drives/external_drives.h"
#include "state/provider.h"

class AppLocalizations;

namespace state {
class ProviderContainer;
}

// One row of the decrypt drive picker: a mounted drive or partition.
struct MountedTarget {
    QString label;
    QString mountPoint;
    qint64 sizeBytes = 0;
    bool recommended = false;

    bool operator==(const MountedTarget& other) const { return mountPoint == other.mountPoint; }
};
size_t qHash(const MountedTarget& target, size_t seed = 0) noexcept;

// The mounted partitions (or the drive itself when none of them is mounted), recommended ones first,
// then by label.
QList<MountedTarget> mountedTargetsFrom(const QList<ExternalDrive>& drives);
// The first recommended target, else the only one, else none.
std::optional<MountedTarget> preselectedTarget(const QList<MountedTarget>& targets);
// The last non-empty part of a path split at "/" and "\"; the whole path when there is none.
QString pathBasename(const QString& path);

// The message shown for a failed live listing.
QString describeLiveDecryptFailure(const QString& error, const AppLocalizations& messages);

// The drive listing the picker shows; tests replace it.
extern const state::Provider<std::function<QCoro::Task<QList<ExternalDrive>>()>> externalDrivesLoaderProvider;

// The live listings of a mounted drive or of a disk image, and the mount check.
class LiveDecryptScanService {
  public:
    virtual ~LiveDecryptScanService() = default;
    virtual QCoro::Task<bool> isMounted(QString path) const;
    virtual QCoro::Task<QList<RecoveredClip>> scanMountedDrive(QString path, QString projectId) const;
    virtual QCoro::Task<QList<RecoveredClip>> scanImageLiveClips(QString path, QString projectId) const;
};
extern const state::Provider<std::shared_ptr<const LiveDecryptScanService>> liveDecryptScanServiceProvider;

// Lists the clips still present on a mounted drive or in an image, then assesses the encrypted ones.
class LiveDecryptRunner {
  public:
    explicit LiveDecryptRunner(state::ProviderContainer& container) : _container(container) {}
    // A failed listing ends in the application's error; the assessment's failures reach the caller.
    QCoro::Task<void> run(const AppLocalizations& messages, Project project);

  private:
    state::ProviderContainer& _container;
};
extern const state::Provider<std::shared_ptr<LiveDecryptRunner>> liveDecryptRunnerProvider;

// The picker's start: a project named for the source, opened, and its live decrypt. Fails when the
// project cannot be made or the run passes a failure on.
QCoro::Task<void> startLiveDecryptProject(state::ProviderContainer& container,
                                          const AppLocalizations& messages, QString label, QString path,
                                          ProjectSource source);

// The project list's decrypt entry: without a valid Tesla token the sign-in comes first. True when the
// picker may open: a valid token is held and the screen is still there.
QCoro::Task<bool> readyForLiveDecrypt(state::ProviderContainer& container,
                                      std::function<QCoro::Task<void>()> signIn,
                                      std::function<bool()> mounted);
