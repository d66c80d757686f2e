/*
 * Checks drive naming and sizes, the raw path a project or image reads from, the image form's
 * texts, the relaunch with administrator rights and the image-copy session. Two helpers build
 * drives and partitions with predictable values, and callbacks or a fake backend answer in place
 * of the core. The session tests run in virtual time: a test moves the fake clock, the fake core
 * wakes from its sleeps, and the test then reads what the session made of the answers. Two
 * elevation tests work with real file owners and are skipped unless they run as root.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <stdexcept>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "english_texts.h"
#include "qt_printers.h"
#include "services/drives/elevation.h"
#include "services/drives/external_drives.h"
#include "services/drives/image_creation.h"
#include "task_runner.h"

using testing_support::runToEnd;
using namespace std::chrono_literals;

namespace {

using testing_support::english;

// Id, raw path and authority all follow from the number: partition(3) is part-3 at /dev/sdb3 with
// auth-part-3. The raw path does not depend on the drive the partition is put in, so expectations
// name /dev/sdb3 even under PhysicalDrive2.
ExternalPartition partition(int number, std::optional<QString> label = {},
                            std::optional<QString> mount = {}) {
    ExternalPartition p;
    p.id = QStringLiteral("part-%1").arg(number);
    p.rawPath = QStringLiteral("/dev/sdb%1").arg(number);
    p.number = number;
    p.label = std::move(label);
    p.mountPoint = std::move(mount);
    p.sizeBytes = 1024;
    p.selectionAuthority = QStringLiteral("auth-part-%1").arg(number);
    return p;
}

// Only the id and the partitions vary. The drive has no mount point, and its authority differs
// from that of every partition, so a mix-up between the two shows in the result.
ExternalDrive drive(QString id, QList<ExternalPartition> partitions = {}) {
    return ExternalDrive{.id = id,
                         .name = QStringLiteral("USB DISK"),
                         .mountPoint = std::nullopt,
                         .sizeBytes = 64LL << 30,
                         .isTeslaDrive = true,
                         .selectionAuthority = QStringLiteral("auth-drive"),
                         .partitions = partitions};
}

}  // namespace

TEST(DriveModel, SizesFollowTheirUnitSteps) {
    struct Case {
        qint64 bytes;
        const char* drive;
        const char* image;
    };
    // Units change at powers of 1024, chosen before rounding: 1048575 bytes are 1023.999 KB, which
    // prints as 1024.0 KB and not as 1.0 MB. The two formats differ only from GB on, with one
    // decimal against two, and GB is the largest unit, so 2 TiB stays 2048 GB.
    const Case cases[] = {
        {0, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1.0 KB", "1.0 KB"},
        {1536, "1.5 KB", "1.5 KB"},
        {1048575, "1024.0 KB", "1024.0 KB"},
        {1048576, "1.0 MB", "1.0 MB"},
        {1073741823, "1024.0 MB", "1024.0 MB"},
        {1073741824, "1.0 GB", "1.00 GB"},
        {2LL << 40, "2048.0 GB", "2048.00 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatDriveSize(c.bytes), QString::fromLatin1(c.drive)) << c.bytes;
        EXPECT_EQ(formatImageBytes(c.bytes), QString::fromLatin1(c.image)) << c.bytes;
    }
}

TEST(DriveModel, ConvertsTheCoreRecord) {
    core_bridge::ExternalDrive core;
    core.id = QStringLiteral("/dev/sdb");
    core.name = QStringLiteral("Tesla");
    // The core counts in unsigned 64 bits and the model in signed ones. The conversion has to stop
    // at the largest signed value, since a plain cast would turn this size into -1.
    core.sizeBytes = std::numeric_limits<quint64>::max();
    core.mountPoint = QStringLiteral("E:\\");
    core.unused5 = QStringLiteral("ignored");
    const ExternalDrive model = convertCoreDriveToModel(core);
    EXPECT_EQ(model.sizeBytes, std::numeric_limits<qint64>::max());
    EXPECT_TRUE(model.partitions.isEmpty());
    EXPECT_FALSE(model.selectionAuthority);
    EXPECT_EQ(model.displayName(), QStringLiteral("Tesla (E:\\)"));
    // An empty string is still a mount point that is present, so the parentheses stay. Only an
    // absent optional, as after the reset below, removes them.
    core.mountPoint = QString();
    EXPECT_EQ(convertCoreDriveToModel(core).displayName(), QStringLiteral("Tesla ()"));
    core.mountPoint.reset();
    EXPECT_EQ(convertCoreDriveToModel(core).displayName(), QStringLiteral("Tesla"));
}

TEST(DriveModel, RawProjectSourcesPrefixWholeDrivesOnWindowsOnly) {
    const ExternalDrive windowsDrive = drive(QStringLiteral("PhysicalDrive2"), {partition(3, QString())});
    // A null partition selects the whole drive. Windows needs the device prefix before a bare name
    // such as PhysicalDrive2, while an id that is already a path, like /dev/sdb below, is kept as
    // it is.
    const RawProjectSource onWindows = rawProjectSource(windowsDrive, nullptr, HostPlatform::windows);
    EXPECT_EQ(onWindows.path, QStringLiteral("\\\\.\\PhysicalDrive2"));
    EXPECT_EQ(onWindows.name, QStringLiteral("USB DISK"));
    EXPECT_EQ(onWindows.selectionAuthority, QStringLiteral("auth-drive"));
    EXPECT_EQ(rawProjectSource(windowsDrive, nullptr, HostPlatform::linuxOs).path,
              QStringLiteral("PhysicalDrive2"));
    EXPECT_EQ(rawProjectSource(drive(QStringLiteral("/dev/sdb")), nullptr, HostPlatform::windows).path,
              QStringLiteral("/dev/sdb"));

    // The label is present but empty, so the name falls back to the partition number. The path
    // comes from rawPath, not from the id part-3.
    ExternalPartition unlabeled = windowsDrive.partitions[0];
    unlabeled.selectionAuthority.reset();
    const RawProjectSource part = rawProjectSource(windowsDrive, &unlabeled, HostPlatform::windows);
    EXPECT_EQ(part.path, QStringLiteral("/dev/sdb3"));
    EXPECT_EQ(part.name, QStringLiteral("Partition 3"));
    EXPECT_FALSE(part.selectionAuthority) << "a partition never borrows the drive's authority";

    EXPECT_FALSE(hasSelectionAuthority(std::nullopt));
    // An authority made only of white space counts as none.
    EXPECT_FALSE(hasSelectionAuthority(QStringLiteral("  \t")));
    EXPECT_TRUE(hasSelectionAuthority(QStringLiteral("a")));
}

TEST(DriveModel, PartitionsWithoutMountPointNeedTheWholeDriveOnWindows) {
    // An empty mount point is treated like an absent one. With the flag false, as in the last
    // case, a missing mount point asks for nothing.
    EXPECT_TRUE(partitionRequiresWholeDrive(partition(1, {}, QString()), true));
    EXPECT_TRUE(partitionRequiresWholeDrive(partition(1), true));
    EXPECT_FALSE(partitionRequiresWholeDrive(partition(1, {}, QStringLiteral("E:\\")), true));
    EXPECT_FALSE(partitionRequiresWholeDrive(partition(1, {}, QString()), false));
}

TEST(DriveModel, RecognisesRawDiskPermissionErrors) {
    struct Case {
        const char* text;
        bool disk;
        bool source;
    };
    // The disk check accepts the permission wording in any letter case, or the operator group. The
    // source check also wants a sign that the raw source is meant, so the bare first text passes
    // only the disk check. An error number or a device path without such wording passes neither.
    const Case cases[] = {
        {"Permission denied (os error 13)", true, false},
        {"open /dev/sdb: Permission denied", true, true},
        {"PERMISSION DENIED while reading the raw backing identity", true, true},
        {"User must be in the Operator Group", true, true},
        {"os error 13", false, false},
        {"/dev/sdb: no such device", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isRawDiskAccessError(QString::fromLatin1(c.text)), c.disk) << c.text;
        EXPECT_EQ(isRawSourceAccessError(QString::fromLatin1(c.text)), c.source) << c.text;
    }
}

TEST(ImageForm, SourcesListEachDriveThenItsPartitions) {
    ExternalPartition big = partition(1, QStringLiteral("TESLADRIVE"));
    big.sizeBytes = std::numeric_limits<quint64>::max();
    // The flat order is sdb, part-1, part-2, sdc, and the indexes below depend on it: sources[2]
    // is the second partition and sources[3] the drive without partitions.
    const QList<ImgSource> sources = buildImageSources(
        {drive(QStringLiteral("/dev/sdb"), {big, partition(2)}), drive(QStringLiteral("/dev/sdc"))});
    ASSERT_EQ(sources.size(), 4);
    EXPECT_FALSE(sources[0].partition);
    EXPECT_EQ(sources[1].deviceId(), QStringLiteral("part-1"));
    EXPECT_EQ(sources[1].sizeBytes(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(sources[3].deviceId(), QStringLiteral("/dev/sdc"));
    // Here the Windows prefix goes before the drive id even when that id begins with /dev, where
    // rawProjectSource leaves it alone. A partition uses its own raw path without a prefix.
    EXPECT_EQ(imageSourceRawPath(sources[0], HostPlatform::windows), QStringLiteral("\\\\.\\/dev/sdb"));
    EXPECT_EQ(imageSourceRawPath(sources[0], HostPlatform::linuxOs), QStringLiteral("/dev/sdb"));
    EXPECT_EQ(imageSourceRawPath(sources[2], HostPlatform::windows), QStringLiteral("/dev/sdb2"));

    // The description steps in when there is no label, and the number when there is neither.
    ExternalPartition described = partition(4);
    described.description = QStringLiteral("FAT32");
    EXPECT_EQ(imagePartitionLabel(described), QStringLiteral("FAT32"));
    EXPECT_EQ(imagePartitionLabel(partition(5)), QStringLiteral("Partition 5"));
    // An empty or blank label or description names nothing.
    ExternalPartition blank = partition(6, QStringLiteral(" "));
    blank.description = QString();
    EXPECT_EQ(imagePartitionLabel(blank), QStringLiteral("Partition 6"));
}

TEST(ImageForm, ProposesASafeFileNameJoinedWithThePlatformSeparator) {
    const QDate day(2025, 3, 7);
    EXPECT_EQ(imageFileName(std::nullopt, day), QStringLiteral("drive_2025-03-07.img"));
    // The source is a partition of the drive, yet the file name is taken from the drive.
    ImgSource source{drive(QStringLiteral("/dev/sdb"), {partition(1, QStringLiteral("CAM"))}), partition(1)};
    EXPECT_EQ(imageFileName(source, day), QStringLiteral("USB DISK_2025-03-07.img"))
        << "named after the drive";
    // Each slash, backslash and colon becomes an underscore, so the name cannot add folders to the
    // destination. The leading dots stay, being harmless inside a longer name.
    source.drive.name = QStringLiteral("../a/b\\c:d");
    EXPECT_EQ(imageFileName(source, day), QStringLiteral(".._a_b_c_d_2025-03-07.img"));
    // A name of two dots alone is not used. It gives way to the same word as a missing source.
    source.drive.name = QStringLiteral("..");
    EXPECT_EQ(imageFileName(source, day), QStringLiteral("drive_2025-03-07.img"));

    const QString joined = joinDestination(QStringLiteral("/home/me/images"), QStringLiteral("x.img"));
    EXPECT_EQ(joined, QDir::toNativeSeparators(QStringLiteral("/home/me/images/x.img")));
    // The root already ends in a separator, which must not be doubled.
    EXPECT_EQ(joinDestination(QStringLiteral("/"), QStringLiteral("x.img")),
              QDir::toNativeSeparators("/x.img"));
    // Taking the folder of a joined path gives back the folder that went into it.
    EXPECT_EQ(destinationFolder(joined), QDir::toNativeSeparators(QStringLiteral("/home/me/images")));
}

TEST(ImageForm, EstimatesTheCopyAtOneHundredMiBPerSecond) {
    const AppLocalizations& m = english();
    // 5 GiB are 5120 MiB, or 51.2 seconds at this rate. 10 GiB take 102 seconds, which is cut down
    // to 1 minute, and 400 GiB take 4096 seconds, which is 68 full minutes or 1h 8m.
    EXPECT_EQ(estimatedImageTime(m, 5LL << 30), QStringLiteral("51 seconds"));
    EXPECT_EQ(estimatedImageTime(m, 10LL << 30), QStringLiteral("1 minute"));
    EXPECT_EQ(estimatedImageTime(m, 400LL << 30), QStringLiteral("1h 8m"));
}

TEST(ImageForm, MapsCoreFailuresAndPicksTheErrorBox) {
    const AppLocalizations& m = english();
    // The code before the colon selects the message and the detail after it is dropped. A text
    // without a known code is shown whole behind a general prefix.
    EXPECT_EQ(imageCreationErrorText(m, QStringLiteral("destination_on_source: /media/x")),
              m.createImageDestinationOnSource());
    EXPECT_EQ(imageCreationErrorText(m, QStringLiteral("image_too_large_for_fat: 5 GiB")),
              m.createImageTooLargeForFat());
    EXPECT_EQ(imageCreationErrorText(m, QStringLiteral("disk full")),
              QStringLiteral("Failed to create disk image: disk full"));
    EXPECT_EQ(imageErrorBox(QStringLiteral("grant Full Disk Access")), ImageErrorBox::fullDiskAccess);
    EXPECT_EQ(imageErrorBox(QStringLiteral("Administrator privileges are required")),
              ImageErrorBox::administrator);
    // Same split as in isRawSourceAccessError: the refusal has to name the device, otherwise the
    // plain box is used, as for the bare text below.
    EXPECT_EQ(imageErrorBox(QStringLiteral("open /dev/sdb: Permission denied")),
              ImageErrorBox::rawSourceAccess);
    EXPECT_EQ(imageErrorBox(QStringLiteral("Permission denied (os error 13)")), ImageErrorBox::plain);
    // The partition suffix s1 is cut off. A path that does not follow the disk-number pattern
    // gives no name.
    EXPECT_EQ(diskNameOf(QStringLiteral("/dev/disk4s1")), QStringLiteral("disk4"));
    EXPECT_FALSE(diskNameOf(QStringLiteral("/dev/sdb")));
}

TEST(ImageForm, RefusesDestinationsOnTheSourceAndWhenTheCheckFails) {
    const AppLocalizations& m = english();
    QStringList asked;
    // An empty optional makes the check throw, which stands for a folder that could not be
    // examined.
    auto answer = [&asked](std::optional<bool> onSource) -> DestinationOnSourceCheck {
        // A coroutine lambda keeps its captures in the lambda object and not in the coroutine's
        // frame. The callback must therefore live until the task ends, which holds below because
        // runToEnd finishes within the same expression.
        return [&asked, onSource](QString source, QString folder) -> QCoro::Task<bool> {
            asked << source + QStringLiteral("|") + folder;
            if (!onSource) throw std::runtime_error("stat failed");
            co_return *onSource;
        };
    };
    const QString path = joinDestination(QStringLiteral("/media/usb"), QStringLiteral("x.img"));
    EXPECT_EQ(runToEnd(imageDestinationRefusal(path, answer(true), m, QStringLiteral("/dev/sdb"))),
              m.createImageDestinationOnSource());
    // A failed check refuses with the same text as a destination known to be on the source. Only a
    // clear "no" lets the copy go ahead.
    EXPECT_EQ(runToEnd(imageDestinationRefusal(path, answer(std::nullopt), m, QStringLiteral("/dev/sdb"))),
              m.createImageDestinationOnSource());
    EXPECT_FALSE(runToEnd(imageDestinationRefusal(path, answer(false), m, QStringLiteral("/dev/sdb"))));
    EXPECT_EQ(asked.first(),
              QStringLiteral("/dev/sdb|") + QDir::toNativeSeparators(QStringLiteral("/media/usb")))
        << "the folder is checked, not the file that does not exist yet";
}

TEST(Elevation, RelaunchPassesPathsAsArgumentsNeverAsShellText) {
    // Holds a space, a quote and a shell command. Were the path ever pasted into a command line,
    // it would be split or run, and the comparisons below would fail.
    const QString exe = QStringLiteral("/opt/my app/velmora\"; rm -rf ~ #");
    const auto onLinux =
        elevatedRelaunchCommand(exe, HostPlatform::linuxOs,
                                {{QStringLiteral("DISPLAY"), QStringLiteral(":0")},
                                 {QStringLiteral("XAUTHORITY"), QStringLiteral("/run/x auth")}});
    ASSERT_TRUE(onLinux);
    EXPECT_EQ(onLinux->program, QStringLiteral("pkexec"));
    // env sets the session variables again, since pkexec starts its program with a reduced
    // environment. setsid with -f forks, so pkexec returns at once instead of lasting as long as
    // the new window.
    EXPECT_EQ(onLinux->arguments,
              (QStringList{QStringLiteral("/usr/bin/env"), QStringLiteral("DISPLAY=:0"),
                           QStringLiteral("XAUTHORITY=/run/x auth"), QStringLiteral("/usr/bin/setsid"),
                           QStringLiteral("-f"), exe}));
    const auto windows = elevatedRelaunchCommand(exe, HostPlatform::windows, {});
    ASSERT_TRUE(windows);
    EXPECT_EQ(windows->program, exe);
    EXPECT_TRUE(windows->arguments.isEmpty());
    EXPECT_FALSE(elevatedRelaunchCommand(exe, HostPlatform::macOs, {}));

    // The process id and the path reach the script as arguments and are absent from its text, so
    // neither needs quoting.
    const RelaunchScript script = relaunchScript(4242, exe);
    EXPECT_FALSE(script.text.contains(QStringLiteral("velmora"))) << script.text.toStdString();
    EXPECT_FALSE(script.text.contains(QStringLiteral("4242")));
    EXPECT_EQ(script.arguments, (QStringList{QStringLiteral("4242"), exe}));
    EXPECT_EQ(appBundlePathOf(QStringLiteral("/Applications/Velmora.app/Contents/MacOS/Velmora")),
              QStringLiteral("/Applications/Velmora.app"));
}

// pkexec starts the program with root's home: the user's home and data folders travel with it, so that the
// elevated window shows the user's projects.
TEST(Elevation, TheRelaunchKeepsTheUsersHomeAndDataFolders) {
    const QByteArray names[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
    QHash<QByteArray, QByteArray> saved;
    // The real values are kept because the variables belong to the whole test process.
    for (const QByteArray& name : names) saved.insert(name, qgetenv(name.constData()));
    qputenv("HOME", "/home/ann");
    qputenv("XDG_DATA_HOME", "/home/ann/.local/share");
    qputenv("XDG_CONFIG_HOME", "/home/ann/.config");
    // A variable that is not set has to be missing from the result, not passed on as empty.
    qunsetenv("XDG_CACHE_HOME");
    // The snapshot is taken and the environment restored before the first check, so an ASSERT that
    // leaves early cannot strand later tests with a foreign home.
    const QHash<QString, QString> session = displaySessionEnvironment();
    for (const QByteArray& name : names) {
        if (saved.value(name).isEmpty())
            qunsetenv(name.constData());
        else
            qputenv(name.constData(), saved.value(name));
    }
    EXPECT_EQ(session.value(QStringLiteral("HOME")), QStringLiteral("/home/ann"));
    EXPECT_EQ(session.value(QStringLiteral("XDG_DATA_HOME")), QStringLiteral("/home/ann/.local/share"));
    EXPECT_EQ(session.value(QStringLiteral("XDG_CONFIG_HOME")), QStringLiteral("/home/ann/.config"));
    EXPECT_FALSE(session.contains(QStringLiteral("XDG_CACHE_HOME")));
    const auto command =
        elevatedRelaunchCommand(QStringLiteral("/usr/bin/velmora"), HostPlatform::linuxOs, session);
    ASSERT_TRUE(command);
    EXPECT_TRUE(command->arguments.contains(QStringLiteral("HOME=/home/ann")));
    EXPECT_TRUE(command->arguments.contains(QStringLiteral("XDG_DATA_HOME=/home/ann/.local/share")));
    // env runs the first argument that is not an assignment, so the program has to follow all the
    // variables.
    EXPECT_EQ(command->arguments.last(), QStringLiteral("/usr/bin/velmora"));
}

// What the elevated instance made in the user's folders is the user's afterwards; nothing else changes hands.
TEST(Elevation, WhatAnElevatedInstanceWroteIsHandedBackToTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files for another user";
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The home folder belongs to the invoking user. Everything created below it starts out owned
    // by root, just as an elevated instance would leave it.
    ASSERT_EQ(::chown(home.path().toLocal8Bit().constData(), 65534, 65534), 0);
    const QString data = home.filePath(QStringLiteral(".local/share"));
    const QString project = data + QStringLiteral("/Quintrel/projects/abc");
    // Creates each missing level from .local down to abc, all owned by root.
    ASSERT_TRUE(QDir().mkpath(project));
    QFile results(project + QStringLiteral("/results.db"));
    ASSERT_TRUE(results.open(QIODevice::WriteOnly));
    results.write("x");
    results.close();
    const QString others = home.filePath(QStringLiteral("other.txt"));
    QFile other(others);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    const QString someoneElse = project + QStringLiteral("/kept.txt");
    QFile kept(someoneElse);
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    // A third owner inside the data folder: the hand-back may change only what root owns, not
    // simply everything it finds there.
    ASSERT_EQ(::chown(someoneElse.toLocal8Bit().constData(), 1234, 1234), 0);

    // Only the Quintrel folder is named, but its parents .local and share were also created by
    // root. They have to be handed over too, up to the home folder given last, or the user could
    // not write in them.
    handFoldersBackTo(InvokingUser{65534, 65534}, {data + QStringLiteral("/Quintrel")}, home.path());

    auto ownerOf = [](const QString& path) {
        struct stat st {};
        // lstat reports the owner of the entry itself and does not follow a symbolic link.
        EXPECT_EQ(::lstat(path.toLocal8Bit().constData(), &st), 0) << path.toStdString();
        return st.st_uid;
    };
    for (const QString& path :
         {home.filePath(QStringLiteral(".local")), data, data + QStringLiteral("/Quintrel"), project,
          project + QStringLiteral("/results.db")})
        EXPECT_EQ(ownerOf(path), 65534u) << path.toStdString();
    EXPECT_EQ(ownerOf(someoneElse), 1234u) << "a file of another user keeps its owner";
    EXPECT_EQ(ownerOf(others), 0u) << "nothing outside the data folders changes hands";
}

// The direct scan asks about the drive the user chose: another drive this user may not read is no reason
// to ask for administrator rights.
TEST(Elevation, TheDirectScanAsksAboutTheChosenDrive) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    QTemporaryDir dir;
    const QString mine = dir.filePath(QStringLiteral("mine"));
    const QString rootOnly = dir.filePath(QStringLiteral("root-only"));
    for (const QString& path : {mine, rootOnly}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // The temporary folder is open to its owner alone. Without this the other user could not reach
    // even its own file inside.
    ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    ASSERT_EQ(::chown(mine.toLocal8Bit().constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(mine.toLocal8Bit().constData(), 0600), 0);
    ASSERT_EQ(::chmod(rootOnly.toLocal8Bit().constData(), 0600), 0);
    // Root can read both files, so the answers only mean something for an ordinary user. Giving up
    // root cannot be undone in this process, hence the child, while the parent stays root for the
    // cleanup and the last two checks.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups and group id go first, because after setuid the process may no longer change
        // them. Code 10 cannot be mistaken for a result, as the bits below add up to 7 at most.
        // _exit skips destructors and exit handlers, so the child neither removes the parent's
        // folder nor runs the test framework's shutdown.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        // One bit for each wrong answer, so several can be reported together: 3 means that the own
        // file was unreadable and root's was readable.
        int code = 0;
        if (!deviceReadable(mine)) code |= 1;
        if (deviceReadable(rootOnly)) code |= 2;
        if (deviceReadable(dir.filePath(QStringLiteral("missing")))) code |= 4;
        ::_exit(code);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: own drive unreadable, 2: root's readable, 4: missing readable";
    using core_bridge::ProcessElevation;
    // Back in the parent, which is still root. Being able to read the chosen path gives elevated,
    // and a path that does not exist gives notElevated even for root.
    EXPECT_EQ(runToEnd(elevationQueryFor(mine, HostPlatform::linuxOs)()), ProcessElevation::elevated);
    EXPECT_EQ(runToEnd(elevationQueryFor(dir.filePath(QStringLiteral("missing")), HostPlatform::linuxOs)()),
              ProcessElevation::notElevated);
}

TEST(Elevation, RestartAnswersByTheExitCodeAndNeverThrows) {
    struct Case {
        std::optional<int> exitCode;  // none: the runner fails
        bool started;
    };
    // Only exit code 0 counts as started. A runner that throws gives false just like a non-zero
    // code, and the exception does not reach the caller.
    for (const Case c : {Case{0, true}, Case{1, false}, Case{126, false}, Case{std::nullopt, false}}) {
        std::optional<ProcessCommand> ran;
        RestartOptions options{.executable = QStringLiteral("/usr/bin/velmora"),
                               .run = [&ran, c](ProcessCommand command) -> QCoro::Task<int> {
                                   // Recorded before the throw, so the check below proves that the
                                   // runner was reached in the failing case too.
                                   ran = command;
                                   if (!c.exitCode) throw std::runtime_error("no such program");
                                   co_return *c.exitCode;
                               },
                               .platform = HostPlatform::linuxOs};
        EXPECT_EQ(runToEnd(restartAsAdministrator(options)), c.started);
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->arguments.last(), QStringLiteral("/usr/bin/velmora"));
    }
}

TEST(Elevation, NeedsAdministratorOnlyWhenTheCoreSaysSo) {
    using core_bridge::ProcessElevation;
    auto answer = [](std::optional<ProcessElevation> elevation) -> ElevationQuery {
        return [elevation]() -> QCoro::Task<ProcessElevation> {
            if (!elevation) throw std::runtime_error("core library not loaded");
            co_return *elevation;
        };
    };
    EXPECT_FALSE(runToEnd(needsAdministrator(answer(ProcessElevation::elevated))));
    EXPECT_TRUE(runToEnd(needsAdministrator(answer(ProcessElevation::notElevated))));
    // A query that fails must not lead to a demand for administrator rights.
    EXPECT_FALSE(runToEnd(needsAdministrator(answer(std::nullopt))));
}

TEST(Elevation, ManualGrantCommandNamesTheDiskWhenKnown) {
    EXPECT_EQ(manualGrantCommand(std::nullopt),
              QStringLiteral("sudo dseditgroup -o edit -a $USER -t user operator"));
    // With a known disk both its block and its raw device node change owner first. The && runs the
    // group change only if that worked.
    EXPECT_EQ(
        manualGrantCommand(QStringLiteral("disk4")),
        QStringLiteral(
            "sudo chown $USER /dev/disk4 /dev/rdisk4 && sudo dseditgroup -o edit -a $USER -t user operator"));
    const MacGrantResult result =
        runToEnd(MacAccessService::instance().grantRawDiskAccess(QStringLiteral("disk4")));
    EXPECT_EQ(result.status, MacGrantStatus::notApplicable);
}

namespace {

// A core that answers in virtual time: prepare after a delay, the run when released or cancelled.
struct FakeImageCore : ImageCreationBackend {
    explicit FakeImageCore(async::FakeClock& virtualClock) : clock(virtualClock) {}
    // Held by reference, so the clock must outlive this object.
    async::FakeClock& clock;
    std::chrono::milliseconds prepareDelay{0};
    bool released = false;
    bool runAnswer = true;
    // Makes cancel throw without recording the id, so the run goes on as if nothing had been
    // asked.
    bool cancelFails = false;
    std::optional<QString> runFailure;
    QList<quint32> cancelled;
    QList<quint32> runs;
    qint64 bytesNow = 0;
    int polls = 0;

    QCoro::Task<quint32> prepare() override {
        // Without a delay the coroutine does not suspend here and the id is known at once. With
        // one, a test can act while the session has no id yet.
        if (prepareDelay.count() > 0) co_await clock.sleep(prepareDelay);
        co_return 7u;
    }
    QCoro::Task<bool> run(quint32 id, QString, QString) override {
        // Recorded before the loop, so a run whose id is already cancelled still shows up in the
        // list.
        runs << id;
        while (!released && !cancelled.contains(id)) co_await clock.sleep(100ms);
        if (runFailure) throw std::runtime_error(runFailure->toStdString());
        // A cancelled run answers false and does not throw. A configured failure is checked
        // earlier and wins over both.
        co_return runAnswer && !cancelled.contains(id);
    }
    QCoro::Task<qint64> bytes(quint32) override {
        ++polls;
        co_return bytesNow;
    }
    QCoro::Task<void> cancel(quint32 id) override {
        if (cancelFails) throw std::runtime_error("cancel refused");
        cancelled << id;
        co_return;
    }
    QCoro::Task<bool> destinationOnSource(QString, QString) override { co_return false; }
};

// The member order matters: the core is built from the clock and the session from both, so the
// clock has to be declared first.
struct SessionFixture : ::testing::Test {
    std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
    std::shared_ptr<FakeImageCore> core = std::make_shared<FakeImageCore>(*clock);
    std::shared_ptr<ImageCreationSession> session = ImageCreationSession::create(core, clock);
    int notifications = 0;
    void SetUp() override {
        session->addListener([this] { ++notifications; });
    }
};

}  // namespace

TEST_F(SessionFixture, PollsBytesWhileRunningAndSucceeds) {
    auto run = session->start(QStringLiteral("/dev/sdb"), QStringLiteral("/tmp/x.img"));
    EXPECT_TRUE(session->isRunning());
    core->bytesNow = 4096;
    // Makes the session's poll due. Draining the events then lets the woken coroutines finish
    // before the byte count is read.
    clock->advance(500ms);
    testing_support::drainEvents();
    EXPECT_EQ(session->bytesWritten(), 4096);
    EXPECT_EQ(session->operationId(), 7u);
    core->released = true;
    // The fake run looks at the released flag only when its 100 ms sleep ends, so the clock has to
    // be passed in and moved for the task to finish.
    runToEnd(std::move(run), clock.get());
    EXPECT_TRUE(session->succeeded());
    EXPECT_FALSE(session->isRunning());
    EXPECT_FALSE(session->operationId());
    const int pollsAtEnd = core->polls;
    clock->advance(2000ms);
    EXPECT_EQ(core->polls, pollsAtEnd) << "the poll stops with the run";
}

TEST_F(SessionFixture, StartWhileRunningOrAfterDisposeDoesNothing) {
    auto run = session->start(QStringLiteral("a"), QStringLiteral("b"));
    // The first run is still held back here, so this call can only finish if it returns without
    // waiting for a copy.
    runToEnd(session->start(QStringLiteral("c"), QStringLiteral("d")), clock.get(), 10);
    core->released = true;
    runToEnd(std::move(run), clock.get());
    EXPECT_EQ(core->runs.size(), 1);

    session->dispose();
    runToEnd(session->start(QStringLiteral("a"), QStringLiteral("b")), clock.get());
    EXPECT_EQ(core->runs.size(), 1);
}

TEST_F(SessionFixture, CancelBeforePrepareAnswersCancelsTheIdOnceAndStillRuns) {
    core->prepareDelay = 300ms;
    auto run = session->start(QStringLiteral("a"), QStringLiteral("b"));
    // No id exists yet, so the request is only remembered. The call has to return without any
    // clock movement, as none is passed.
    runToEnd(session->cancel());
    EXPECT_TRUE(session->isCancelling());
    runToEnd(session->cancel());
    // After 300 ms prepare answers 7, the session cancels 7, and run(7) then finds it cancelled
    // and answers false, although released was never set.
    runToEnd(std::move(run), clock.get());
    EXPECT_EQ(core->cancelled, QList<quint32>{7}) << "asked once, as soon as the id is known";
    EXPECT_EQ(core->runs, QList<quint32>{7}) << "the core ends a cancelled run at once";
    EXPECT_FALSE(session->succeeded());
    EXPECT_FALSE(session->isCancelling());
}

TEST_F(SessionFixture, FailedPreStartCancellationIsReportedAndAWinningRunClearsIt) {
    core->prepareDelay = 300ms;
    core->cancelFails = true;
    // Lets the run answer true as soon as it starts, so the copy wins although a cancellation was
    // asked for.
    core->released = true;
    auto run = session->start(QStringLiteral("a"), QStringLiteral("b"));
    runToEnd(session->cancel());
    // Taken after the cancel call, so the later comparison counts only notifications that come
    // once the id has arrived and the cancellation was refused.
    const int before = notifications;
    clock->advance(300ms);
    testing_support::drainEvents();
    EXPECT_GT(notifications, before);
    runToEnd(std::move(run), clock.get());
    EXPECT_TRUE(session->succeeded());
    EXPECT_FALSE(session->error()) << "the run that answered true clears the cancellation's error";
}

TEST_F(SessionFixture, FailedRunKeepsTheCoreText) {
    core->released = true;
    core->runFailure = QStringLiteral("destination_on_source: /media/usb");
    runToEnd(session->start(QStringLiteral("a"), QStringLiteral("b")), clock.get());
    EXPECT_FALSE(session->succeeded());
    ASSERT_TRUE(session->error());
    // The core's code has to survive in the error, because imageCreationErrorText picks its
    // message by it.
    EXPECT_TRUE(session->error()->contains(QStringLiteral("destination_on_source:")));
}

TEST_F(SessionFixture, ACopyNeverStartsOnceItsDialogIsGone) {
    core->prepareDelay = 300ms;
    auto run = session->start(QStringLiteral("a"), QStringLiteral("b"));
    // Disposed while prepare is still pending. When the id arrives, the session must give it back
    // through cancel and must not call run.
    session->dispose();
    const int before = notifications;
    runToEnd(std::move(run), clock.get());
    EXPECT_TRUE(core->runs.isEmpty());
    EXPECT_EQ(core->cancelled, QList<quint32>{7});
    EXPECT_EQ(notifications, before) << "nothing is told after dispose";
}

TEST_F(SessionFixture, ProgressViewCapsBeforeSuccessAndMeasuresSpeed) {
    const AppLocalizations& m = english();
    ImageProgressView view = imageProgressView(m, *session, 0, 0);
    EXPECT_DOUBLE_EQ(view.progress, 0.99) << "an unknown size stops at 99 %";
    auto run = session->start(QStringLiteral("a"), QStringLiteral("b"));
    // The session learns this value only through its poll, so the clock is moved before the view
    // is built.
    core->bytesNow = 3LL << 30;
    clock->advance(500ms);
    testing_support::drainEvents();
    // 3 of 2 GiB would be 1.5, which is capped at 0.99 until the run has succeeded. With no time
    // elapsed the speed is given as 0 instead of dividing by zero.
    view = imageProgressView(m, *session, 2LL << 30, 0);
    EXPECT_DOUBLE_EQ(view.progress, 0.99);
    EXPECT_EQ(view.line, QStringLiteral("Copying: 3.0 / 2.0 GB @ 0 MB/s"));
    // 3 of 4 GiB make 0.75, and 3072 MiB in 2000 ms make 1536 MB/s.
    view = imageProgressView(m, *session, 4LL << 30, 2000);
    EXPECT_DOUBLE_EQ(view.progress, 0.75);
    EXPECT_EQ(view.line, QStringLiteral("Copying: 3.0 / 4.0 GB @ 1536 MB/s"));
    runToEnd(session->cancel());
    // While a cancellation is pending its text replaces the copy line, even though size and speed
    // are known.
    EXPECT_EQ(imageProgressView(m, *session, 4LL << 30, 2000).line, m.createImageCancelling());
    runToEnd(std::move(run), clock.get());
    EXPECT_FALSE(session->succeeded());
}
