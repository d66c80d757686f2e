/*
 * Checks the project registry on real files in temporary folders: one JSON list for scoped ids and
 * one for the others, loaded and saved by ProjectsNotifier. Tests write a file, load it through a
 * notifier in a ProviderContainer, act on it, and compare the state with what is then on disk.
 * Those about overlapping work start a load, run another operation to its end and only then wait
 * for the load. Environment variables and NativeBridge::instance() belong to the whole process, so
 * they are shared between tests.
 */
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
#include "services/native_bridge/native_bridge.h"
#include "services/projects/project_registry_files.h"
#include "state/provider_container.h"

namespace {

// A file that cannot be opened gives an empty list without a failure, so callers check the size or
// the content. Broken JSON is recorded as a failure, but the test goes on.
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
    // One folder serves all rounds, so later savers replace files that an earlier, killed one left
    // behind.
    QTemporaryDir dir;
    for (int round = 0; round < 25; ++round) {
        QProcess saver;
        saver.start(QStringLiteral(REGISTRY_SAVER), {dir.path()});
        ASSERT_TRUE(saver.waitForStarted());
        // Waits 20 to 79 ms, so the kill lands at a different point of the saver's work from round
        // to round.
        QThread::msleep(20 + QRandomGenerator::global()->bounded(60));
        ::kill(pid_t(saver.processId()), SIGKILL);
        // The process has to be gone before the files are read, or they could still change under
        // the checks.
        saver.waitForFinished();
        for (const bool scoped : {false, true}) {
            const QString path = project_registry::projectsFilePath(dir.path(), scoped);
            // A saver killed before its first save was complete may have left no file yet.
            if (!QFile::exists(path)) continue;
            const QJsonArray list = readList(path);
            // The saver writes at least 20 projects, half of them to each file, so fewer than 10
            // would mean that entries were lost.
            ASSERT_GE(list.size(), 10) << "round " << round;
            for (const auto& entry : list) {
                const QString id = entry.toObject().value("id").toString();
                // Each file may hold only its own kind of id.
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
    // Project folders are resolved below this path, which keeps the test away from the user's own
    // data.
    qputenv("LOCALAPPDATA", base.path().toUtf8());
    // The rows ending in a newline matter because a $ in a regular expression also matches just
    // before a final newline, so a pattern anchored that way would let them through.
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
    // The id has the same form as the accepted my_drive_1700000000000, so the refusal is due to
    // the link and not to the name.
    EXPECT_THROW(project_registry::projectDirFor("linked_1"), StateError);
}

// An entry of a wrong type comes back with its fault and as stored; only a file that is no JSON list fails.
TEST(ProjectRegistry, DecodingRejectsWrongTypes) {
    // 2.0 and 2e3 are whole in value, yet they are rejected for how they are written: a count has
    // to be stored as a plain integer.
    const char* badEntries[] = {
        R"({"id":1,"name":"n","imagePath":"/x"})",
        R"({"id":"a_1","name":"n","imagePath":"/x","clipCount":2.0})",
        R"({"id":"a_1","name":"n","imagePath":"/x","clipCount":2e3})",
        R"(["not an object"])",
    };
    for (const char* entry : badEntries) {
        // A good entry comes first to show that a fault stays with its own entry and that the
        // order of the file is kept.
        const QByteArray text =
            QByteArray("[{\"id\":\"ok_1\",\"name\":\"n\",\"imagePath\":\"/x\"},") + entry + "]";
        const auto decoded = project_registry::decodeProjects(text);
        ASSERT_EQ(decoded.size(), 2) << entry;
        EXPECT_FALSE(decoded[0].fault.has_value()) << entry;
        EXPECT_EQ(decoded[0].project.id, QStringLiteral("ok_1"));
        EXPECT_TRUE(decoded[1].fault.has_value()) << entry;
        // Both sides are wrapped in brackets so that an entry of any JSON kind parses as a
        // document, and they are compared parsed, so spacing does not count.
        EXPECT_EQ(QJsonDocument::fromJson("[" + decoded[1].raw + "]"),
                  QJsonDocument::fromJson(QByteArray("[") + entry + "]"))
            << entry;
    }
    // The first text is valid JSON but an object, the second a list that breaks off; neither can
    // be split into entries.
    for (const char* text : {R"({"id":"a_1"})", R"([{"id":"a_1",)"})
        EXPECT_THROW(project_registry::decodeProjects(text), std::exception) << text;
    // An unknown source is not a fault: the kind is then taken from the path, here
    // \\.\PhysicalDrive1, which makes it a raw device. A null count becomes 0 and a missing
    // snapshot status becomes unknown.
    const auto ok = project_registry::decodeProjects(
        R"([{"id":"a_1","name":"n","imagePath":"\\\\.\\PhysicalDrive1","source":"nonsense","clipCount":null}])");
    ASSERT_EQ(ok.size(), 1);
    EXPECT_EQ(ok[0].project.source, ProjectSource::rawDevice);
    EXPECT_EQ(ok[0].project.clipCount, 0);
    EXPECT_EQ(ok[0].project.resultSnapshotStatus, QStringLiteral("unknown"));
}

// A registry file that is no JSON list is moved aside and never overwritten; entries that belong in the
// other file survive the next save.
TEST(ProjectRegistry, UnreadableFileIsMovedAsideAndStrayEntriesKept) {
    QTemporaryDir dir;
    const QString legacy = project_registry::projectsFilePath(dir.path(), false);
    const QString scoped = project_registry::projectsFilePath(dir.path(), true);
    // The closing brace and bracket are missing, as in a file that was cut off.
    const QByteArray broken = R"([{"id":"a_1","name":"n","imagePath":"/x","clipCount":3)";
    QFile f(legacy);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(broken);
    f.close();
    QFile s(scoped);
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    // The id has no scope prefix and so belongs in the other file.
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
    // The bytes are moved as they were, so whatever can still be read from them is not lost.
    EXPECT_EQ(kept.readAll(), broken);

    runTask(projects._saveProjects(true));
    // The stray entry stays in the file it was found in; the save neither drops it nor moves it
    // across.
    const QJsonArray scopedAfter = readList(scoped);
    ASSERT_EQ(scopedAfter.size(), 1);
    EXPECT_EQ(scopedAfter[0].toObject().value("id").toString(), QStringLiteral("stray_5"));
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure here ends
// only this helper; the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// A file that cannot be opened reads as empty, so a comparison with known content fails in that
// case too.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Sorted, so that comparisons do not depend on the order of the list.
QStringList idsOf(const QList<Project>& projects) {
    QStringList ids;
    for (const auto& p : projects) ids << p.id;
    ids.sort();
    return ids;
}

// One entry of a wrong type is skipped: the others load, the file stays as it is, and a later save
// keeps that entry.
TEST(ProjectRegistry, AnEntryOfAWrongTypeIsSkippedAndTheRestKept) {
    QTemporaryDir dir;
    const QString scoped = project_registry::projectsFilePath(dir.path(), true);
    // The spacing is written by hand, so the byte comparison after the load would show a rewrite
    // even if the entries stayed the same.
    const QByteArray stored = R"([
  {"id": "@scope-v1-good", "name": "Good", "imagePath": "/g.img", "clipCount": 4},
  {"id": "@scope-v1-bad", "name": "Bad", "imagePath": "/b.img", "clipCount": "many"},
  {"id": "@scope-v1-also", "name": "Also", "imagePath": "/a.img"}
])";
    writeFile(scoped, stored);

    state::ProviderContainer container(
        {projectsProvider.overrideWith([p = dir.path()] { return std::make_shared<ProjectsNotifier>(p); })});
    auto& projects = state::notifierOf(container, projectsProvider);
    runTask(projects.loadProjects());
    // The message is evaluated only if the check fails, so the empty optional is not read on
    // success.
    EXPECT_FALSE(projects.state().error.has_value()) << projects.state().error->toStdString();
    EXPECT_EQ(idsOf(projects.state().projects), (QStringList{"@scope-v1-also", "@scope-v1-good"}));
    EXPECT_EQ(readFile(scoped), stored) << "the load rewrote the file";
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.unreadable-*"}).isEmpty()) << "the file was moved aside";

    runTask(projects._saveProjects(true));
    QStringList savedIds;
    for (const auto& e : readList(scoped)) savedIds << e.toObject().value("id").toString();
    savedIds.sort();
    // The bad entry is absent from the state, yet the save writes it back beside the two that
    // loaded.
    EXPECT_EQ(savedIds, (QStringList{"@scope-v1-also", "@scope-v1-bad", "@scope-v1-good"}));
}

// A load waits on the core for every entry; a project created or deleted meanwhile stays so, in the
// list and in the files.
TEST(ProjectRegistry, ALoadKeepsWhatWasCreatedOrDeletedWhileItRead) {
    QTemporaryDir dir;
    qputenv("QUINTREL_CORE_DATA_DIR", dir.filePath("core").toUtf8());
    runTask(NativeBridge::instance().initialize());
    const QString legacy = project_registry::projectsFilePath(dir.path(), false);
    QJsonArray list;
    // Each entry costs the load a wait on the core, so a long list keeps it busy while the delete
    // and the create run.
    for (int i = 1; i <= 20; ++i)
        list.append(QJsonObject{
            {"id", QStringLiteral("drive_%1").arg(i)}, {"name", "Drive"}, {"imagePath", "/d.img"}});
    list.append(QJsonObject{{"id", "gone_1"}, {"name", "Gone"}, {"imagePath", "/g.img"}});
    writeFile(legacy, QJsonDocument(list).toJson());
    const QString image = dir.filePath("fresh.img");
    writeFile(image, QByteArray(4096, '\0'));

    state::ProviderContainer container(
        {projectsProvider.overrideWith([p = dir.path()] { return std::make_shared<ProjectsNotifier>(p); })});
    auto& projects = state::notifierOf(container, projectsProvider);
    // This load runs to its end first, so that gone_1 is in the list and can be deleted during the
    // second one.
    runTask(projects.loadProjects());
    ASSERT_EQ(projects.state().projects.size(), 21);

    // A QCoro task starts running when it is called, so this load is already under way when the
    // delete begins. It is awaited only after both changes are done.
    auto reload = projects.loadProjects();
    runTask(projects.deleteProject("gone_1"));
    const Project fresh = runTask(projects.createProject(image, "Fresh"));
    runTask(std::move(reload));

    const QStringList ids = idsOf(projects.state().projects);
    EXPECT_TRUE(ids.contains(fresh.id)) << "the project created during the load is lost";
    EXPECT_FALSE(ids.contains("gone_1")) << "the project deleted during the load came back";
    // 21 projects less the deleted one plus the new one make 21 again.
    EXPECT_EQ(ids.size(), 21);
    QStringList saved;
    for (const auto& e : readList(legacy)) saved << e.toObject().value("id").toString();
    saved.sort();
    EXPECT_EQ(saved, ids);
    // Called while the folder and the container still exist, as both are destroyed when the test
    // ends.
    testing_support::settleDetachedWork();
}

// A create that saves while a load still waits on the core keeps what the file holds: the entries
// set aside, and the projects the load had not yet put in the list.
TEST(ProjectRegistry, ASaveWhileALoadWaitsKeepsEveryEntryOfTheFile) {
    QTemporaryDir dir;
    qputenv("QUINTREL_CORE_DATA_DIR", dir.filePath("core").toUtf8());
    runTask(NativeBridge::instance().initialize());
    const QString legacy = project_registry::projectsFilePath(dir.path(), false);
    QJsonArray list;
    for (int i = 1; i <= 20; ++i)
        list.append(QJsonObject{
            {"id", QStringLiteral("drive_%1").arg(i)}, {"name", "Drive"}, {"imagePath", "/d.img"}});
    // The text in clipCount makes the load set this entry aside, so a save that wrote only the
    // project list would lose it.
    list.append(
        QJsonObject{{"id", "bad_1"}, {"name", "Bad"}, {"imagePath", "/b.img"}, {"clipCount", "many"}});
    writeFile(legacy, QJsonDocument(list).toJson());
    const QString image = dir.filePath("fresh.img");
    writeFile(image, QByteArray(4096, '\0'));

    state::ProviderContainer container(
        {projectsProvider.overrideWith([p = dir.path()] { return std::make_shared<ProjectsNotifier>(p); })});
    auto& projects = state::notifierOf(container, projectsProvider);
    // In the first round the create saves while the notifier has never finished a load; in the
    // second the list is already full and is being read again.
    for (const bool first : {true, false}) {
        auto load = projects.loadProjects();
        const Project fresh = runTask(projects.createProject(image, first ? "First" : "Second"));
        runTask(std::move(load));
        QStringList saved;
        for (const auto& e : readList(legacy)) saved << e.toObject().value("id").toString();
        EXPECT_TRUE(saved.contains("bad_1"))
            << (first ? "first" : "second") << " load: the entry set aside is lost";
        // The last good entry of the file is the one a load working in order would add latest, so
        // it is the first to go missing if a save wrote a half-filled list.
        EXPECT_TRUE(saved.contains("drive_20")) << (first ? "first" : "second") << " load: a project is lost";
        EXPECT_TRUE(saved.contains(fresh.id));
        // 20 drives, bad_1 and First make 22; the second round adds Second for 23. More than that
        // would mean an entry was written twice.
        EXPECT_EQ(saved.size(), first ? 22 : 23);
    }
    testing_support::settleDetachedWork();
}

}  // namespace
