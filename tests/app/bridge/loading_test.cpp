/*
 * Checks which copy of the core library gets loaded and how start-up fails, then whether settings,
 * logs and usage counts outlast a process. Each case starts a helper program and judges it by its
 * exit code and printed text, because a library already loaded in the test's own process would
 * hide the search. The helpers receive the library folder and the data folder through environment
 * variables, so a case steers the search by what it sets, leaves unset or puts on disk. Cases that
 * share a data folder see what earlier processes stored there.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "contract_hash.h"
#include "velmora_version.h"

namespace {

// The text holds standard output followed by standard error, so a check finds a line whichever
// stream it was printed to. In these tests exit code 3 goes with a failed start-up.
struct ProbeResult {
    int exitCode;
    QString out;
};

// Runs the probe once in the given mode. The inherited library folder is removed first, so a
// setting in the developer's shell cannot decide the outcome, and with no folder given the
// variable stays unset. The working folder matters because the development build is looked for
// relative to it. Each run gets a data folder of its own, deleted on return.
ProbeResult probe(const QString& mode, const std::optional<QString>& libDir,
                  const QString& workDir = QDir::tempPath(),
                  const QString& program = QStringLiteral(BRIDGE_PROBE)) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QUINTREL_CORE_LIB_DIR"));
    if (libDir) env.insert(QStringLiteral("QUINTREL_CORE_LIB_DIR"), *libDir);
    QTemporaryDir data;
    env.insert(QStringLiteral("QUINTREL_CORE_DATA_DIR"), data.path());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(workDir);
    p.start(program, {mode});
    EXPECT_TRUE(p.waitForFinished(30000));
    return {p.exitCode(),
            QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError())};
}

const QString kLibName = QStringLiteral("libquintrel_core.so");

TEST(CoreLoading, ConfiguredFolderWinsOverTheCopyBesideTheExecutable) {
    // The exit code alone would not tell the configured copy from the one beside the program, so
    // the printed path is compared as well.
    auto good = probe("init", QStringLiteral(CORE_LIB_DIR));
    EXPECT_EQ(good.exitCode, 0) << good.out.toStdString();
    EXPECT_TRUE(good.out.contains("OK by open(" +
                                  QDir::cleanPath(QStringLiteral(CORE_LIB_DIR) + "/" + kLibName) + ")"))
        << good.out.toStdString();

    // The probe sits beside a good library; the configured folder's library reports another hash.
    auto wrong = probe("init", QStringLiteral(WRONG_HASH_LIB_DIR));
    EXPECT_EQ(wrong.exitCode, 3);
    EXPECT_TRUE(wrong.out.contains(
        QStringLiteral("(%1) is different from the core library side (12345)").arg(kCoreContentHash)))
        << wrong.out.toStdString();
    EXPECT_TRUE(wrong.out.contains("must be rebuilt together"));
}

// The folder exists but is empty. The message must record both attempts: the full path that was
// not there, then the bare file name, which leaves the search to the system loader.
TEST(CoreLoading, FolderWithoutTheLibraryFallsBackToTheSystemSearch) {
    QTemporaryDir empty;
    auto r = probe("init", empty.path());
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("OK by open(" + kLibName + ")(after trying " +
                               QDir::cleanPath(empty.path() + "/" + kLibName) + " but it does not exist)"))
        << r.out.toStdString();
}

// The development folder is a sibling of the working folder: from root/work it is
// ../quintrel_core/target/release. The first run finds it empty and falls back to a good library.
// The second differs only in the file copied there, so exit code 3 and the hash 12345 prove that
// this copy was chosen.
TEST(CoreLoading, DevelopmentBuildFolderIsUsedWhenNothingIsConfigured) {
    QTemporaryDir root;
    const QString work = root.filePath("work");
    const QString dev = root.filePath("quintrel_core/target/release");
    ASSERT_TRUE(QDir().mkpath(work));
    ASSERT_TRUE(QDir().mkpath(dev));
    auto bare = probe("init", std::nullopt, work);
    EXPECT_EQ(bare.exitCode, 0) << bare.out.toStdString();
    EXPECT_TRUE(bare.out.contains("(after trying")) << bare.out.toStdString();

    ASSERT_TRUE(QFile::copy(QStringLiteral(WRONG_HASH_LIB_DIR) + "/" + kLibName, dev + "/" + kLibName));
    auto fromDev = probe("init", std::nullopt, work);
    EXPECT_EQ(fromDev.exitCode, 3) << fromDev.out.toStdString();
    EXPECT_TRUE(fromDev.out.contains("(12345)")) << fromDev.out.toStdString();
}

TEST(CoreLoading, MissingLibraryFailsWithTheLoadingError) {
    // The probe is copied into an empty folder that also serves as the configured one, so there is
    // no library in that folder or beside the program.
    QTemporaryDir alone;
    const QString copy = alone.filePath("bridge_probe");
    ASSERT_TRUE(QFile::copy(QStringLiteral(BRIDGE_PROBE), copy));
    // The owner's execute right is added to whatever rights the copy has, since the child could
    // not start without it.
    QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
    auto r = probe("init", alone.path(), alone.path(), copy);
    EXPECT_EQ(r.exitCode, 3) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("FAIL Failed to load dynamic library")) << r.out.toStdString();
}

// This library lacks one symbol, yet start-up succeeds. The lookup error must appear twice, so a
// repeated failure stays a plain error, and another operation must still get its answer, false.
TEST(CoreLoading, AMissingOperationFailsOnlyItself) {
    auto r = probe("missing-op", QStringLiteral(MISSING_OP_LIB_DIR));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(r.out.count("MISSING Failed to lookup symbol 'quintrel_app_wire__core_api__get_clip_count'"), 2)
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("OTHER-OP false"));
}

// Looked up at start-up, not when the first synchronous reply is released (in a destructor).
TEST(CoreLoading, AMissingReleaseFunctionFailsStartUpWithThePlainLookupError) {
    auto r = probe("init", QStringLiteral(NO_SYNC_FREE_LIB_DIR));
    EXPECT_EQ(r.exitCode, 3) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("FAIL Failed to lookup symbol 'core_free_wire_sync_result'"))
        << r.out.toStdString();
    // The error must stay the bare lookup message, with no advice containing these words added to
    // it.
    EXPECT_FALSE(r.out.contains("often means")) << r.out.toStdString();
}

// The configured folder holds a usable library, so the NOT-MAPPED line cannot be explained by a
// failed search.
TEST(CoreLoading, WrappersBeforeInitialisationDoNotTouchTheLibrary) {
    auto r = probe("before-init", QStringLiteral(CORE_LIB_DIR));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("STATE The core bridge has not been initialised")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("NOT-MAPPED"));
}

TEST(CoreLoading, SecondInitialisationReturnsAtOnce) {
    auto r = probe("init-twice", QStringLiteral(CORE_LIB_DIR));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("SECOND-READY")) << r.out.toStdString();
}

}  // namespace

namespace {

// Runs one operation in a new process and returns its printed reply without the trailing newline.
// Text arguments and replies are JSON, so they keep their quotation marks ("\"recorded\""), while
// booleans are bare. The caller owns the data folder; calls given the same one build on each
// other's stored state.
QString corecall(const QString& dataDir, const QStringList& args) {
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUINTREL_CORE_LIB_DIR"), QStringLiteral(CORE_LIB_DIR));
    env.insert(QStringLiteral("QUINTREL_CORE_DATA_DIR"), dataDir);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(CORECALL), args);
    EXPECT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Each call is a fresh process, so every answer comes from what the core stored.
TEST(CoreSettings, SurviveARestartOfTheLibrary) {
    QTemporaryDir data;
    // Reading the defaults first makes the later answers meaningful: a "true" can then only come
    // from the stored value.
    EXPECT_EQ(corecall(data.path(), {"telemetryEnabled"}), "false");
    EXPECT_EQ(corecall(data.path(), {"approximatePreviewEnabled"}), "false");
    EXPECT_EQ(corecall(data.path(), {"setTelemetryEnabled", "true"}), "true");
    EXPECT_EQ(corecall(data.path(), {"setApproximatePreviewEnabled", "true"}), "true");
    EXPECT_EQ(corecall(data.path(), {"setDiagnosticLoggingEnabled", "true"}), "true");
    corecall(data.path(), {"setAnalyticsChoiceMade"});
    EXPECT_EQ(corecall(data.path(), {"telemetryEnabled"}), "true");
    EXPECT_EQ(corecall(data.path(), {"analyticsChoiceMade"}), "true");
    EXPECT_EQ(corecall(data.path(), {"approximatePreviewEnabled"}), "true");
    EXPECT_EQ(corecall(data.path(), {"diagnosticLoggingEnabled"}), "true");

    // The log is written while logging is on, and the bundle carries it.
    corecall(data.path(), {"diagnosticLog", "\"error\"", "\"Export failed: disk full\""});
    const QString bundle = data.filePath("bundle.txt");
    // The reply is a number sent as JSON text, so an empty bundle would answer with a quoted zero.
    EXPECT_NE(corecall(data.path(), {"exportDiagnosticsBundle", "\"" + bundle + "\""}), "\"0\"");
    QFile f(bundle);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("error Export failed: disk full"));
    EXPECT_TRUE(text.contains(QByteArray("application: ") + velmora::kBuildString));
}

TEST(CoreSettings, UsageEventsStayLocalAndCoarse) {
    QTemporaryDir data;
    // Telemetry is off in a fresh data folder, so the event is dropped; the same operation is
    // recorded once the setting is on.
    EXPECT_EQ(corecall(data.path(), {"recordScanFailed", "\"io_error\""}), "\"dropped\"");
    corecall(data.path(), {"setTelemetryEnabled", "true"});
    EXPECT_EQ(corecall(data.path(), {"recordScanFailed", "\"/home/alice/My Drive.img\""}), "\"recorded\"");
    EXPECT_EQ(corecall(data.path(), {"recordRecoveryBatch", "12", "0", "1", "\"plain\""}), "\"recorded\"");
    QFile f(data.filePath("usage_counts.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray counts = f.readAll();
    EXPECT_FALSE(counts.contains("alice"));
    // The reason given was a file path, which is counted as "other", so neither the path nor the
    // user name in it reaches the file.
    EXPECT_TRUE(counts.contains("reason=other"));
    // Exact numbers are not kept: 12 saved clips are stored as the range 6 to 20.
    EXPECT_TRUE(counts.contains("saved=6-20"));
}

}  // namespace
