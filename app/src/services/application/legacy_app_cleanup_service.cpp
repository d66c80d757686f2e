/*
 * Looks for a leftover application folder, moves it to the Trash through an external scripting
 * host, and remembers a refusal as a marker file in the application-support directory.
 * findLegacyApp tests that marker before it looks at the candidate paths, so one dismissForever
 * silences later searches, after a restart too. moveToTrash does not consult the marker: it waits
 * first for the host's start and then for its end, each under its own limit. Failures are logged
 * and never thrown on by these steps.
 */
#include "services/application/legacy_app_cleanup_service.h"

#include <QCoro/QCoroProcess>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "async/clock.h"
#include "services/application/app_paths.h"

namespace {

constexpr std::chrono::milliseconds kScriptStartLimit{5000};
constexpr std::chrono::milliseconds kScriptStartPoll{10};

QStringList platformCandidates() {
#ifdef Q_OS_MACOS
    return {QStringLiteral("/Applications/Quintrel.app"),
            QDir::homePath() + QStringLiteral("/Applications/Quintrel.app")};
#else
    return {};
#endif
}

}  // namespace

LegacyAppCleanupService::LegacyAppCleanupService() : candidates(platformCandidates()) {}

LegacyAppCleanupService& LegacyAppCleanupService::instance() {
    static LegacyAppCleanupService service;
    return service;
}

QString LegacyAppCleanupService::markerPath() {
    return app_paths::applicationSupportDirectory() + QLatin1Char('/') + QLatin1String(kDismissMarker);
}

bool LegacyAppCleanupService::isDismissed() const { return QFileInfo::exists(markerPath()); }

QCoro::Task<std::optional<QString>> LegacyAppCleanupService::findLegacyApp() {
    if (isDismissed()) co_return std::nullopt;
    for (const QString& candidate : std::as_const(candidates)) {
        // Candidates are tried in list order and the first that is a folder wins; a plain file at
        // such a path does not count.
        if (QFileInfo(candidate).isDir()) co_return candidate;
    }
    co_return std::nullopt;
}

QString LegacyAppCleanupService::trashScript(const QString& path) {
    QString quoted = path;
    // Backslashes are doubled before quotes are escaped. In the other order, the backslash put in
    // front of a quote would itself be doubled and the quote would end the script's string. With
    // this order a"b becomes a\"b, and a\b becomes a\\b.
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    quoted.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QStringLiteral("tell application \"Finder\" to delete POSIX file \"") + quoted + QLatin1Char('"');
}

QCoro::Task<bool> LegacyAppCleanupService::moveToTrash(QString path) {
    QProcess process;
    process.setProgram(scriptHost);
    process.setArguments({QStringLiteral("-e"), trashScript(path)});
    // The start is awaited on the event loop: the window stays live while the host starts. Its state is
    // polled, since a queued wait on QProcess's private-argument signals passes them a null argument.
    process.start();
    const auto clock = async::Clock::system();
    const auto startedAt = clock->monotonic();
    // Looks every 10 ms for at most about 5 s; the sleep gives control back to the event loop,
    // which QProcess needs to report its start.
    while (process.state() == QProcess::Starting && clock->monotonic() - startedAt < kScriptStartLimit)
        co_await clock->sleep(kScriptStartPoll);
    // A quick host may have started and ended between two looks: only a start that failed or never
    // came is an error.
    const bool startFailed =
        process.state() == QProcess::Starting ||
        (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart);
    if (startFailed) {
        if (process.state() == QProcess::Starting) process.kill();
        qDebug().noquote() << QStringLiteral("LegacyAppCleanup: moveToTrash error — ") +
                                  process.errorString();
        co_return false;
    }
    // The file manager may put up a prompt that nobody answers; the dialog must not wait forever.
    const bool finished =
        process.state() == QProcess::NotRunning || co_await qCoro(process).waitForFinished(scriptTimeLimit);
    if (!finished) {
        process.kill();
        // Gives the killed host up to a second to end before the local QProcess is destroyed;
        // unlike the waits above, this one blocks the thread.
        process.waitForFinished(1000);
        qDebug().noquote() << QStringLiteral("LegacyAppCleanup: osascript failed — no answer in time");
        co_return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qDebug().noquote() << QStringLiteral("LegacyAppCleanup: osascript failed — ") +
                                  QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        co_return false;
    }
    // A clean exit of the host is not proof enough: the result depends on whether the folder is
    // really gone.
    co_return !QFileInfo(path).isDir();
}

QCoro::Task<void> LegacyAppCleanupService::dismissForever() {
    const QString marker = markerPath();
    QString error;
    if (!QDir().mkpath(QFileInfo(marker).absolutePath())) {
        error = QStringLiteral("cannot create ") + QFileInfo(marker).absolutePath();
    } else {
        QFile file(marker);
        // Opening the file creates it, and nothing is written because isDismissed tests only that
        // it exists. Append keeps an existing marker as it is.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) error = file.errorString();
    }
    if (!error.isEmpty())
        qDebug().noquote() << QStringLiteral("LegacyAppCleanup: could not write dismiss marker — ") + error;
    co_return;
}
