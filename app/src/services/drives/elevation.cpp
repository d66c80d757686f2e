/*
 * Starts the program again with administrator rights and answers whether such rights are needed.
 * restartAsAdministrator collects the session variables, has elevatedRelaunchCommand build the
 * platform's command and gives it to a runner, whose exit code 0 means success. The macOS relaunch
 * takes another path: startRelaunchScript writes a shell script that outlives this process.
 * restartAsAdministrator and needsAdministrator turn exceptions into false, while runCommandToEnd
 * and startRelaunchScript throw when a start fails.
 */
#include "services/drives/elevation.h"

#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryFile>

#include "async/fire_and_forget.h"
#include "services/application/app_paths.h"
#include "services/native_bridge/native_bridge.h"

// On Linux, a session of DISPLAY=:0 and HOME=/home/u gives pkexec the arguments /usr/bin/env
// DISPLAY=:0 HOME=/home/u /usr/bin/setsid -f and the executable. The assignments must come first,
// since env takes the first argument without "=" as the program to run.
std::optional<ProcessCommand> elevatedRelaunchCommand(const QString& executable, HostPlatform platform,
                                                      const QHash<QString, QString>& session) {
    switch (platform) {
        case HostPlatform::windows:
            // Handed to the shell's "runas" verb as the file to start, never inside command text.
            return ProcessCommand{executable, {}, {}};
        case HostPlatform::linuxOs: {
            // pkexec clears the environment, so the display variables travel as env's arguments; setsid -f
            // lets pkexec answer as soon as the elevated instance runs.
            QStringList arguments{QStringLiteral("/usr/bin/env")};
            // QHash has no fixed key order; sorting gives equal sessions equal commands, which
            // ProcessCommand's comparison relies on.
            QStringList names = session.keys();
            names.sort();
            for (const QString& name : names) arguments.append(name + QLatin1Char('=') + session.value(name));
            arguments << QStringLiteral("/usr/bin/setsid") << QStringLiteral("-f") << executable;
            return ProcessCommand{QStringLiteral("pkexec"), arguments, {}};
        }
        case HostPlatform::macOs:
            return std::nullopt;
    }
    return std::nullopt;
}

// A variable that is not set is left out, so the elevated instance does not see it as set but
// empty.
QHash<QString, QString> displaySessionEnvironment() {
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QHash<QString, QString> session;
    // The user's home and data folders too: an elevated instance works on the user's projects, not root's.
    for (const char* name :
         {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME",
          "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "QUINTREL_CORE_DATA_DIR"}) {
        const QString key = QString::fromLatin1(name);
        if (env.contains(key)) session.insert(key, env.value(key));
    }
    return session;
}

// The environment variable replaces the core's folder alone, and an empty value counts as unset.
// With a base of /b and no override, the last two entries are /b/Quintrel and /b/Velmora/core.
QStringList userDataFolders() {
    const QString base = app_paths::perUserDataBase();
    QStringList folders{app_paths::applicationSupportDirectory(),
                        QDir(base).filePath(QStringLiteral("Quintrel"))};
    const QString core = qEnvironmentVariable("QUINTREL_CORE_DATA_DIR");
    folders.append(core.isEmpty() ? QDir(base).filePath(QStringLiteral("Velmora/core")) : core);
    return folders;
}

// The command's variables are laid over this process's environment and win on equal names. A
// program that cannot start throws; one that crashes answers -1, so neither can pass for exit code
// 0.
QCoro::Task<int> runCommandToEnd(ProcessCommand command) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = command.environment.cbegin(); it != command.environment.cend(); ++it)
        env.insert(it.key(), it.value());
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A program that reads its input gets end of file at once instead of waiting.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(command.program, command.arguments);
    // The start is waited for on the calling thread; only the wait for the end suspends the
    // coroutine. Neither has a time limit.
    if (!process.waitForStarted(-1)) throw std::runtime_error(process.errorString().toStdString());
    co_await qCoro(process).waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit) co_return -1;
    co_return process.exitCode();
}

// Any exit code but 0 is a refusal: pkexec answers 126 when its prompt is dismissed, and a runner
// passing that on yields false. A platform without a command also gives false, before any runner
// is called.
QCoro::Task<bool> restartAsAdministrator(RestartOptions options) {
    try {
        const QString executable = options.executable.value_or(
            QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
        const auto command = elevatedRelaunchCommand(executable, options.platform.value_or(hostPlatform()),
                                                     displaySessionEnvironment());
        if (!command) co_return false;
        CommandRunner run = options.run ? options.run : CommandRunner(runElevationCommand);
        co_return co_await run(*command) == 0;
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Restart as administrator failed: ") +
                                  async::describeException(std::current_exception());
        co_return false;
    }
}

QCoro::Task<bool> needsAdministrator(ElevationQuery query) {
    try {
        if (!query) query = [] { return NativeBridge::instance().processElevation(); };
        // The query stays in this coroutine's frame during the await, which keeps alive the
        // devicePath captured by the lambda from elevationQueryFor.
        const auto elevation = co_await query();
        co_return elevation != core_bridge::ProcessElevation::elevated;
    } catch (...) {
        co_return false;
    }
}

// On Linux "elevated" stands for "can read this device": an ordinary user with read access to it
// makes needsAdministrator answer false.
ElevationQuery elevationQueryFor(const QString& devicePath, HostPlatform platform) {
    if (platform != HostPlatform::linuxOs) return [] { return NativeBridge::instance().processElevation(); };
    return [devicePath]() -> QCoro::Task<core_bridge::ProcessElevation> {
        co_return deviceReadable(devicePath) ? core_bridge::ProcessElevation::elevated
                                             : core_bridge::ProcessElevation::notElevated;
    };
}

// The pid arrives as $1 and the bundle as $2, so spaces or quotes in the path cannot change the
// script. kill -0 sends no signal and only tests that the process exists; the script deletes its
// own file before opening the bundle.
RelaunchScript relaunchScript(qint64 pid, const QString& bundlePath) {
    const QString text = QStringLiteral(
        "#!/bin/sh\n"
        "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done\n"
        "sleep 0.3\n"
        "rm -f \"$0\"\n"
        "open -a \"$2\"\n");
    return {text, {QString::number(pid), bundlePath}};
}

// Works on the text alone: /Applications/V.app/Contents/MacOS/v loses v, MacOS and Contents and
// becomes /Applications/V.app.
QString appBundlePathOf(const QString& executable) {
    return QDir::cleanPath(QFileInfo(executable).absoluteFilePath() + QStringLiteral("/../../.."));
}

void startRelaunchScript(qint64 pid, const QString& bundlePath) {
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/velmora_relaunch_XXXXXX.sh"));
    // The shell still needs the file after this object is destroyed, so the script removes it
    // itself, or the failure branch below does.
    file.setAutoRemove(false);
    if (!file.open()) throw std::runtime_error(file.errorString().toStdString());
    const RelaunchScript script = relaunchScript(pid, bundlePath);
    // Flushing here brings a late write error to light before the shell is given the file.
    if (file.write(script.text.toUtf8()) < 0 || !file.flush())
        throw std::runtime_error(file.errorString().toStdString());
    file.close();
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"),
                                 QStringList{file.fileName()} + script.arguments)) {
        QFile::remove(file.fileName());
        throw std::runtime_error("the relaunch script could not be started");
    }
}

MacAccessService& MacAccessService::instance() {
    static MacAccessService service;
    return service;
}

QCoro::Task<MacGrantResult> MacAccessService::grantRawDiskAccess(std::optional<QString>) {
    co_return MacGrantResult{MacGrantStatus::notApplicable, std::nullopt};
}

// For disk4 the command names both /dev/disk4 and /dev/rdisk4, then adds the group step; without a
// disk it is the group step alone. $USER stays as text for the Terminal's shell to expand.
QString manualGrantCommand(const std::optional<QString>& diskName) {
    const QString group = QStringLiteral("sudo dseditgroup -o edit -a $USER -t user operator");
    if (!diskName) return group;
    return QStringLiteral("sudo chown $USER /dev/") + *diskName + QStringLiteral(" /dev/r") + *diskName +
           QStringLiteral(" && ") + group;
}
