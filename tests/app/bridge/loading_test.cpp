#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "contract_hash.h"

namespace {

struct ProbeResult {
    int exitCode;
    QString out;
};

ProbeResult probe(const QString& mode, const std::optional<QString>& libDir, const QString& workDir = QDir::tempPath(),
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
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()) + QString::fromUtf8(p.readAllStandardError())};
}

const QString kLibName = QStringLiteral("libquintrel_core.so");

TEST(CoreLoading, ConfiguredFolderWinsOverTheCopyBesideTheExecutable) {
    auto good = probe("init", QStringLiteral(CORE_LIB_DIR));
    EXPECT_EQ(good.exitCode, 0) << good.out.toStdString();
    EXPECT_TRUE(good.out.contains("OK by open(" + QDir::cleanPath(QStringLiteral(CORE_LIB_DIR) + "/" + kLibName) + ")"))
        << good.out.toStdString();

    // The probe sits beside a good library; the configured folder's library reports another hash.
    auto wrong = probe("init", QStringLiteral(WRONG_HASH_LIB_DIR));
    EXPECT_EQ(wrong.exitCode, 3);
    EXPECT_TRUE(wrong.out.contains(QStringLiteral("(%1) is different from the core library side (12345)").arg(kCoreContentHash)))
        << wrong.out.toStdString();
    EXPECT_TRUE(wrong.out.contains("must be rebuilt together"));
}

TEST(CoreLoading, FolderWithoutTheLibraryFallsBackToTheSystemSearch) {
    QTemporaryDir empty;
    auto r = probe("init", empty.path());
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("OK by open(" + kLibName + ")(after trying " + QDir::cleanPath(empty.path() + "/" + kLibName) +
                               " but it does not exist)"))
        << r.out.toStdString();
}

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
    QTemporaryDir alone;
    const QString copy = alone.filePath("bridge_probe");
    ASSERT_TRUE(QFile::copy(QStringLiteral(BRIDGE_PROBE), copy));
    QFile::setPermissions(copy, QFile::permissions(copy) | QFileDevice::ExeOwner);
    auto r = probe("init", alone.path(), alone.path(), copy);
    EXPECT_EQ(r.exitCode, 3) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("FAIL Failed to load dynamic library")) << r.out.toStdString();
}

TEST(CoreLoading, AMissingOperationFailsOnlyItself) {
    auto r = probe("missing-op", QStringLiteral(MISSING_OP_LIB_DIR));
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(r.out.count("MISSING Failed to lookup symbol 'quintrel_app_wire__core_api__get_clip_count'"), 2)
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("OTHER-OP false"));
}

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
