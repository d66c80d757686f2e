/*
 * Runs the built application as a separate process against a core that does not match or cannot be
 * found, and checks how start-up ends. runApplication prepares the environment, waits and returns
 * the exit code with both output streams, which the tests search for the expected error. The last
 * test loads the real core into the test process itself and calls it through the bridge.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "contract_hash.h"
#include "core_bridge/core_lib.h"
#include "qt_printers.h"
#include "services/diagnostics/diagnostic_log.h"
#include "services/diagnostics/telemetry_sink.h"
#include "services/native_bridge/native_bridge.h"
#include "task_runner.h"

using testing_support::runToEnd;

namespace {

// exitCode stays at -1 for a process that crashed or was killed.
struct AppRun {
    int exitCode = -1;
    QString errors;
    QString output;
};

AppRun runApplication(const QString& executable, const QString& coreDirectory) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child gets a copy of this environment, so the test process keeps its own. The offscreen
    // platform needs no display, and without LD_LIBRARY_PATH the loader cannot pick up a core from
    // a folder listed there.
    environment.insert(QStringLiteral("QUINTREL_CORE_LIB_DIR"), coreDirectory);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    process.setProcessEnvironment(environment);
    process.start(executable, {});
    // A start-up that does not fail keeps running; the test then fails on the exit code.
    if (!process.waitForFinished(30000)) {
        process.kill();
        // kill() only asks for the end; this second wait makes the exit status final before it is
        // read.
        process.waitForFinished();
    }
    return AppRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                  QString::fromUtf8(process.readAllStandardError()),
                  QString::fromUtf8(process.readAllStandardOutput())};
}

TEST(Startup, ACoreOfAnotherInterfaceEndsStartUpWithTheMismatchError) {
    const AppRun run =
        runApplication(QStringLiteral(VELMORA_EXECUTABLE), QStringLiteral(OTHER_HASH_CORE_DIR));
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.errors.contains(QStringLiteral("Unhandled exception:"))) << run.errors.toStdString();
    // The other core answers 7, or 8 if the application's hash is 7, so the two always differ. The
    // message must name the hash the application expects.
    EXPECT_TRUE(run.errors.contains(QString::number(kCoreContentHash))) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains(QStringLiteral("rebuilt together"))) << run.errors.toStdString();
}

TEST(Startup, AMissingCoreEndsStartUpWithTheLoadingError) {
    // A copy of the executable with no core beside it, and a configured folder that is empty.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("velmora"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VELMORA_EXECUTABLE), copy));
    // The copy must be executable by its owner, or the process would not start and no error text
    // could be read.
    QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
    QTemporaryDir empty;
    const AppRun run = runApplication(copy, empty.path());
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.errors.contains(QStringLiteral("Unhandled exception:"))) << run.errors.toStdString();
    EXPECT_TRUE(run.errors.contains(QStringLiteral("quintrel_core"))) << run.errors.toStdString();
}

TEST(StartupWithCore, DiagnosticEntriesAndConsentReadsReachALoadedCore) {
    // The bridge comes first: the calls below need a loaded core.
    ASSERT_NO_THROW(runToEnd(NativeBridge::instance().initialize()));
    ASSERT_TRUE(CoreLib::instance().isInitialized());
    EXPECT_NO_THROW(
        runToEnd(DiagnosticLog::_toCore(QStringLiteral("error"), QStringLiteral("start-up test entry"))));
    CoreTelemetrySink sink;
    // Whatever the stored switch says, the read answers without failing.
    EXPECT_NO_THROW(runToEnd(sink.isEnabled()));
    EXPECT_NO_THROW(runToEnd(NativeBridge::instance().initialize())) << "a second initialisation is harmless";
}

}  // namespace
