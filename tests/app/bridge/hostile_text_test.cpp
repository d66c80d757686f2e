// Texts of any length through the real bridge and core: a damaged registry entry can hand the
// application a project id of tens of thousands of characters, and any error can become a long
// log line.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core_api.h"
#include "core_suite.h"

namespace {

// Core start-up runs once for the whole suite, so the tests share one data folder and any setting
// they leave behind.
class HostileText : public CoreSuite {};

// The ids cover a very long one with the prefix, one just past the limit (10 + 300 = 310
// characters against 256) and a long one with no prefix. Two different operations are asked, and
// between them they check the kind of error and the limit it names.
TEST_F(HostileText, ALongProjectIdIsRefusedWithAClearError) {
    for (const QString& id :
         {QStringLiteral("@scope-v1-") + QString(50'000, QLatin1Char('a')),
          QStringLiteral("@scope-v1-") + QString(300, QLatin1Char('b')), QString(50'000, QLatin1Char('c'))}) {
        const core_api::ProjectId projectId(id);
        const QString clips = failureOf(core_api::loadClips(projectId));
        EXPECT_TRUE(clips.contains(QStringLiteral("Invalid project id"))) << clips.left(200).toStdString();
        const QString count = failureOf(core_api::getClipCount(projectId));
        EXPECT_TRUE(count.contains(QStringLiteral("at most 256"))) << count.left(200).toStdString();
    }
    // A well-formed id of an ordinary length still reaches the store.
    const QString missing =
        failureOf(core_api::getClipCount(core_api::ProjectId(QStringLiteral("@scope-v1-abc_DEF-1"))));
    // The call may still fail because no such project exists; only a refusal of the id itself is
    // ruled out.
    EXPECT_FALSE(missing.contains(QStringLiteral("Invalid project id"))) << missing.toStdString();
}

// The project id is short and well formed, so the refusal has to come from the path of 100,001
// characters. It is tried both as a source path and as a plain text destination.
TEST_F(HostileText, ALongPathIsRefusedWithAClearError) {
    const core_api::ProjectId projectId(QStringLiteral("@scope-v1-abc"));
    const QString path = QStringLiteral("/") + QString(100'000, QLatin1Char('p'));
    const QString scoped = failureOf(core_api::loadScopedClips(projectId, core_api::SourcePath(path)));
    EXPECT_TRUE(scoped.contains(QStringLiteral("Invalid path"))) << scoped.left(200).toStdString();
    const QString bundle = failureOf(core_api::exportDiagnosticsBundle(path));
    EXPECT_TRUE(bundle.contains(QStringLiteral("Invalid path"))) << bundle.left(200).toStdString();
}

TEST_F(HostileText, ALongLogLineIsWrittenMaskedAndTheBundleExports) {
    // Logging has to be on before the line is sent.
    ASSERT_TRUE(runTask(core_api::setDiagnosticLoggingEnabled(true)));
    runTask(core_api::diagnosticLog(
        QStringLiteral("error"),
        QStringLiteral("before ") + QString(40'000, QLatin1Char('x')) + QStringLiteral(" after")));
    const QString target = QDir(data->path()).filePath(QStringLiteral("velmora-diagnostics.txt"));
    EXPECT_GT(runTask(core_api::exportDiagnosticsBundle(target)), 0u);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bundle = file.readAll();
    EXPECT_TRUE(bundle.contains("before [masked] after"));
    // Forty of the 40,000 letters in a row would already show that part of the run escaped the
    // mask.
    EXPECT_FALSE(bundle.contains(QByteArray(40, 'x')));
    // Switched off again because the other tests of the suite use the same core.
    runTask(core_api::setDiagnosticLoggingEnabled(false));
}

}  // namespace
