#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "run_task.h"
#include "services/projects/project_registry_files.h"
#include "state/provider_container.h"

namespace {

QJsonArray readList(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(f.readAll(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError)
        << path.toStdString() << ": " << error.errorString().toStdString();
    EXPECT_TRUE(doc.isArray()) << path.toStdString();
    return doc.array();
}

// A save interrupted by kill -9 at any moment leaves each file either old or new, never torn or empty.
TEST(ProjectRegistry, SurvivesKillDuringSave) {
    QTemporaryDir dir;
    for (int round = 0; round < 25; ++round) {
        QProcess saver;
        saver.start(QStringLiteral(REGISTRY_SAVER), {dir.path()});
        ASSERT_TRUE(saver.waitForStarted());
        QThread::msleep(20 + QRandomGenerator::global()->bounded(60));
        ::kill(pid_t(saver.processId()), SIGKILL);
        saver.waitForFinished();
        for (const bool scoped : {false, true}) {
            const QString path = project_registry::projectsFilePath(dir.path(), scoped);
            if (!QFile::exists(path)) continue;
            const QJsonArray list = readList(path);
            ASSERT_GE(list.size(), 10) << "round " << round;
            for (const auto& entry : list) {
                const QString id = entry.toObject().value("id").toString();
                EXPECT_EQ(id.startsWith("@scope-"), scoped) << id.toStdString();
                EXPECT_TRUE(entry.toObject().value("totalSize").isDouble());
            }
        }
    }
    // Temporary files of killed saves are the only leftovers; the registry itself is whole.
    for (const auto& name : QDir(dir.path()).entryList(QDir::Files)) {
        EXPECT_TRUE(name == "projects.json" || name == "scoped_projects_v1.json" || name.endsWith(".tmp"))
            << name.toStdString();
    }
}

struct DirCase {
    const char* id;
    bool accepted;
};

// Deletion never reaches outside the projects folder: only ids the registry makes name a folder.
TEST(ProjectRegistry, ProjectFolderOnlyForIdsTheRegistryMakes) {
    QTemporaryDir base;
    qputenv("LOCALAPPDATA", base.path().toUtf8());
    const DirCase cases[] = {
        {"my_drive_1700000000000", true},
        {"@scope-v1-abc_DEF-9", true},
        {"/etc", false},
        {"../../etc", false},
        {"my_drive_17\n", false},
        {"@scope-v1-abc\n", false},
        {"@scope-v1-../x", false},
        {"@scope-v2-abc", false},
        {"My Drive_1", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const QString id = QString::fromUtf8(c.id);
        if (c.accepted) {
            const QString folder = project_registry::projectDirFor(id);
            EXPECT_TRUE(folder.startsWith(QDir::cleanPath(base.path() + "/Quintrel/")))
                << folder.toStdString();
            EXPECT_TRUE(folder.endsWith("/" + id)) << folder.toStdString();
        } else {
            EXPECT_THROW(project_registry::projectDirFor(id), StateError) << c.id;
        }
    }
    // A project folder that is a link out of the base is refused too.
    QDir().mkpath(base.filePath("Quintrel/projects"));
    QTemporaryDir outside;
    QFile(outside.filePath("keep.txt")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(outside.path(), base.filePath("Quintrel/projects/linked_1")));
    EXPECT_THROW(project_registry::projectDirFor("linked_1"), StateError);
}

TEST(ProjectRegistry, DecodingRejectsWrongTypes) {
    const char* bad[] = {
        R"([{"id":1,"name":"n","imagePath":"/x"}])",
        R"([{"id":"a_1","name":"n","imagePath":"/x","clipCount":2.0}])",
        R"([{"id":"a_1","name":"n","imagePath":"/x","clipCount":2e3}])",
        R"([["not an object"]])",
        R"({"id":"a_1"})",
    };
    for (const char* text : bad) EXPECT_THROW(project_registry::decodeProjects(text), std::exception) << text;
    const auto ok = project_registry::decodeProjects(
        R"([{"id":"a_1","name":"n","imagePath":"\\\\.\\PhysicalDrive1","source":"nonsense","clipCount":null}])");
    ASSERT_EQ(ok.size(), 1);
    EXPECT_EQ(ok[0].project.source, ProjectSource::rawDevice);
    EXPECT_EQ(ok[0].project.clipCount, 0);
    EXPECT_EQ(ok[0].project.resultSnapshotStatus, QStringLiteral("unknown"));
}

// A registry file that fails to load is moved aside and never overwritten; entries that belong in the
// other file survive the next save.
TEST(ProjectRegistry, UnreadableFileIsMovedAsideAndStrayEntriesKept) {
    QTemporaryDir dir;
    const QString legacy = project_registry::projectsFilePath(dir.path(), false);
    const QString scoped = project_registry::projectsFilePath(dir.path(), true);
    const QByteArray broken = R"([{"id":"a_1","name":"n","imagePath":"/x","clipCount":"many"}])";
    QFile f(legacy);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(broken);
    f.close();
    QFile s(scoped);
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    s.write(R"([{"id":"stray_5","name":"s","imagePath":"/s.img"}])");
    s.close();

    state::ProviderContainer container(
        {projectsProvider.overrideWith([p = dir.path()] { return std::make_shared<ProjectsNotifier>(p); })});
    auto& projects = state::notifierOf(container, projectsProvider);
    runTask(projects.loadProjects());
    ASSERT_TRUE(projects.state().error.has_value());
    EXPECT_TRUE(projects.state().error->startsWith("Failed to load projects: "));
    const auto aside = QDir(dir.path()).entryList({"projects.json.unreadable-*"});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(dir.filePath(aside.first()));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), broken);

    runTask(projects._saveProjects(true));
    const QJsonArray scopedAfter = readList(scoped);
    ASSERT_EQ(scopedAfter.size(), 1);
    EXPECT_EQ(scopedAfter[0].toObject().value("id").toString(), QStringLiteral("stray_5"));
}

}  // namespace
