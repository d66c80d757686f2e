#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "services/drives/external_drives.h"

// A program started with an argument vector; nothing here is ever parsed by a shell.
struct ProcessCommand {
    QString program;
    QStringList arguments;
    QHash<QString, QString> environment;
    bool operator==(const ProcessCommand&) const = default;
};

// Runs a command to its end and answers its exit code.
using CommandRunner = std::function<QCoro::Task<int>(ProcessCommand command)>;

// The command that starts the executable again through the system's elevation prompt; none where the
// platform has no such prompt. `session` holds the variables a graphical program needs to find its display.
std::optional<ProcessCommand> elevatedRelaunchCommand(const QString& executable, HostPlatform platform,
                                                      const QHash<QString, QString>& session);
// The variables of this process that an elevated graphical program needs.
QHash<QString, QString> displaySessionEnvironment();
// The platform's way of running an elevation command (on Windows the shell's "runas" verb).
QCoro::Task<int> runElevationCommand(ProcessCommand command);

// The user who started this elevated instance (pkexec names them); none for any other process.
struct InvokingUser {
    uint uid = 0;
    uint gid = 0;
};
std::optional<InvokingUser> elevationInvokingUser();
// What an elevated instance wrote belongs to the user: every entry under the folders, and each folder's
// parents up to home, that root owns is handed to the user. Nothing owned by anyone else is touched.
void handFoldersBackTo(const InvokingUser& user, const QStringList& folders, const QString& home);
// The folders the application and the core keep the user's data in.
QStringList userDataFolders();

struct RestartOptions {
    std::optional<QString> executable;
    CommandRunner run;
    std::optional<HostPlatform> platform;
};
// True when the system accepted to start the elevated instance; the caller then ends this one.
QCoro::Task<bool> restartAsAdministrator(RestartOptions options = {});

using ElevationQuery = std::function<QCoro::Task<core_bridge::ProcessElevation>()>;
// True unless the core says the process can read drives raw; false when the core cannot answer.
QCoro::Task<bool> needsAdministrator(ElevationQuery query = {});
// The question for a direct scan of devicePath: on Linux whether this process may read that drive (any
// other drive it may not read is no reason to ask for administrator rights); elsewhere the core's.
// Whether this process may open the device for reading (nothing is read).
bool deviceReadable(const QString& devicePath);
ElevationQuery elevationQueryFor(const QString& devicePath, HostPlatform platform = hostPlatform());

// The relaunch after the macOS grant: a script made as a QTemporaryFile that waits for this process to
// end and opens the bundle, which reaches it as an argument.
struct RelaunchScript {
    QString text;
    QStringList arguments;  // after the script's path
};
RelaunchScript relaunchScript(qint64 pid, const QString& bundlePath);
// The folder three levels above the executable (the bundle of an executable in Contents/MacOS).
QString appBundlePathOf(const QString& executable);
// Writes the script, starts it detached and answers; throws with the reason on failure.
void startRelaunchScript(qint64 pid, const QString& bundlePath);

enum class MacGrantStatus { granted, cancelled, failed, notApplicable };
struct MacGrantResult {
    MacGrantStatus status = MacGrantStatus::notApplicable;
    std::optional<QString> error;
};
// The raw-disk grant of macOS; this build has nothing to grant.
class MacAccessService {
  public:
    static MacAccessService& instance();
    QCoro::Task<MacGrantResult> grantRawDiskAccess(std::optional<QString> diskName);
};

// The manual Terminal command shown when the grant fails.
QString manualGrantCommand(const std::optional<QString>& diskName);
