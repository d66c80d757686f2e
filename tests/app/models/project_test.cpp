/*
 * Checks the rules of a project record that work on text alone and the one that looks at the disk.
 * Folder names are cleaned from free text, and the source kind is taken from the path unless
 * Project::create is given one. That kind then decides how imageExists and imageFilename treat a
 * path. Sources also have a text form that must survive a round trip. The existence test works
 * with a real file inside a temporary folder.
 */
#include "models/project.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "qt_printers.h"

namespace {

TEST(SanitizeProjectFolderName, Table) {
    // Letters are lowered, runs of spaces or underscores shrink to one underscore, and punctuation
    // and accented letters drop out, so Été leaves only t. Hyphens and digits stay. Underscores at
    // either end are trimmed, and when nothing is left the name becomes project. The no-break and
    // ideographic spaces count as spaces too.
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("  My   Tesla!!  Drive "), QStringLiteral("my_tesla_drive")},
        {QStringLiteral("!!!...???"), QStringLiteral("project")},
        {QString(), QStringLiteral("project")},
        {QString(80, QLatin1Char('a')), QString(50, QLatin1Char('a'))},
        {QStringLiteral("a__b"), QStringLiteral("a_b")},
        {QStringLiteral("Trip-2024 Été"), QStringLiteral("trip-2024_t")},
        {QStringLiteral("__x__"), QStringLiteral("x")},
        {QStringLiteral("Tesla\u00A0Drive"), QStringLiteral("tesla_drive")},
        {QStringLiteral("Tesla\u3000\u3000Drive\u2003"), QStringLiteral("tesla_drive")},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(sanitizeProjectFolderName(name), expected) << name.toStdString();
    // The cleaned text is 49 letters, an underscore and b, 51 characters in all. The cut to 50
    // comes after the ends are trimmed, so the underscore stays last.
    const QString cut = sanitizeProjectFolderName(QString(49, QLatin1Char('a')) + QStringLiteral(" b"));
    EXPECT_EQ(cut, QString(49, QLatin1Char('a')) + QStringLiteral("_"))
        << "a cut may leave a trailing underscore";
}

TEST(Project, SniffSourceRecognisesDevicePrefixes) {
    EXPECT_EQ(Project::sniffSource(QStringLiteral("\\\\.\\PhysicalDrive2")), ProjectSource::rawDevice);
    EXPECT_EQ(Project::sniffSource(QStringLiteral("\\\\?\\Volume{x}")), ProjectSource::rawDevice);
    EXPECT_EQ(Project::sniffSource(QStringLiteral("/dev/sdb")), ProjectSource::rawDevice);
    // The device prefix must stand at the start; /dev/ further inside a path is an ordinary
    // folder.
    EXPECT_EQ(Project::sniffSource(QStringLiteral("/home/u/dev/sdb.img")), ProjectSource::image);
    EXPECT_EQ(Project::create(QStringLiteral("i"), QStringLiteral("n"), QStringLiteral("/dev/sdc")).source,
              ProjectSource::rawDevice);
    EXPECT_EQ(Project::create(QStringLiteral("i"), QStringLiteral("n"), QStringLiteral("/dev/sdc"),
                              ProjectSource::image)
                  .source,
              ProjectSource::image);
}

TEST(Project, SourceTextFormRoundTrips) {
    for (auto source : {ProjectSource::image, ProjectSource::rawDevice, ProjectSource::mountedDrive,
                        ProjectSource::imageLive}) {
        EXPECT_EQ(projectSourceFromString(toString(source)), source);
    }
    EXPECT_EQ(toString(ProjectSource::mountedDrive), QStringLiteral("mountedDrive"));
    // An unknown text gives no source instead of a default one.
    EXPECT_FALSE(projectSourceFromString(QStringLiteral("usb")));
}

TEST(Project, DefaultsEqualityAndCopyWith) {
    const auto project =
        Project::create(QStringLiteral("@scope-v1-a"), QStringLiteral("A"), QStringLiteral("/x.img"));
    EXPECT_TRUE(project.isScoped());
    EXPECT_EQ(project.resultSnapshotStatus, QStringLiteral("unknown"));
    EXPECT_EQ(project.clipCount, 0);
    EXPECT_TRUE(project.createdAt.isValid());
    const auto changed = project.copyWith({.scanIntent = std::optional<QString>(QStringLiteral("everything")),
                                           .clipCount = 4,
                                           .resultSnapshotStatus = QStringLiteral("checked")});
    // Equality leaves out the three changed fields, so an updated copy still counts as the same
    // project.
    EXPECT_EQ(changed, project);
    EXPECT_EQ(changed.clipCount, 4);
    EXPECT_EQ(changed.scanIntent, QStringLiteral("everything"));
    EXPECT_EQ(changed.name, QStringLiteral("A"));
    EXPECT_FALSE(Project::create(QStringLiteral("legacy_1"), QString(), QString()).isScoped());
}

TEST(Project, ImageExistsPerSource) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("disk.img"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_TRUE(Project::create(QStringLiteral("a"), QString(), file).imageExists());
    EXPECT_FALSE(Project::create(QStringLiteral("a"), QString(), dir.filePath(QStringLiteral("gone.img")))
                     .imageExists());
    EXPECT_FALSE(Project::create(QStringLiteral("a"), QString(), dir.path()).imageExists())
        << "a folder is not an image";
    EXPECT_TRUE(Project::create(QStringLiteral("a"), QString(), dir.path(), ProjectSource::mountedDrive)
                    .imageExists());
    EXPECT_FALSE(
        Project::create(QStringLiteral("a"), QString(), file, ProjectSource::mountedDrive).imageExists());
    // A path taken for a raw device counts as present without a file being found there.
    EXPECT_TRUE(
        Project::create(QStringLiteral("a"), QString(), QStringLiteral("/dev/nothing-here")).imageExists());
}

TEST(Project, ImageFilenamePerSource) {
    EXPECT_EQ(Project::create(QStringLiteral("a"), QString(), QStringLiteral("/dev/sdb")).imageFilename(),
              QStringLiteral("/dev/sdb"));
    EXPECT_EQ(Project::create(QStringLiteral("a"), QString(), QStringLiteral("/media/u/TESLA/"),
                              ProjectSource::mountedDrive)
                  .imageFilename(),
              QStringLiteral("TESLA"));
    // The root has no last folder name, so the path itself is returned instead of an empty text.
    EXPECT_EQ(
        Project::create(QStringLiteral("a"), QString(), QStringLiteral("/"), ProjectSource::mountedDrive)
            .imageFilename(),
        QStringLiteral("/"));
    // Backslashes split the path wherever the test runs, not just on Windows.
    EXPECT_EQ(Project::create(QStringLiteral("a"), QString(), QStringLiteral("C:\\images\\usb.img"))
                  .imageFilename(),
              QStringLiteral("usb.img"));
    EXPECT_EQ(
        Project::create(QStringLiteral("a"), QString(), QStringLiteral("usb.img"), ProjectSource::imageLive)
            .imageFilename(),
        QStringLiteral("usb.img"));
}

TEST(Project, FormattedTotalSize) {
    auto project = Project::create(QStringLiteral("a"), QString(), QString());
    // Gigabytes get two decimals and kilobytes one; 1023 is the last count shown in plain bytes.
    const std::vector<std::pair<qint64, QString>> cases = {{1023, QStringLiteral("1023 B")},
                                                           {1024, QStringLiteral("1.0 KB")},
                                                           {1073741824, QStringLiteral("1.00 GB")}};
    for (const auto& [bytes, text] : cases) {
        project.totalSize = bytes;
        EXPECT_EQ(project.formattedTotalSize(), text);
    }
}

}  // namespace
