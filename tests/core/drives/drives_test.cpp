/*
 * Runs the drive operations against real loop devices: listing, exclusive holds, scoped raw
 * projects, content proofs and image creation. Each test builds or copies an image under its own
 * folder, attaches it and calls the ops functions as a client would, and it skips where the
 * machine offers no loop devices or a needed tool or mount. Work on a raw project follows a fixed
 * order: list the drive, create the project with the listing's authority, begin a session under a
 * key, admit the visit with the current generation, scan, then end the session.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "core_ops.h"
#include "devices/content_proofs.h"
#include "devices/raw_sessions.h"
#include "fat_image.h"
#include "imaging/image_creation.h"
#include "loop_device.h"
#include "store/project_store.h"
#include "teslacam_fixtures.h"

using namespace quintrel;
using velmora::testing::FatImage;
using velmora::testing::LoopDevice;
using velmora::testing::Mount;
using velmora::testing::runCommand;
using velmora::testing::sha256OfFile;
using velmora::testing::shellQuote;
namespace fsys = std::filesystem;

namespace {

constexpr const char* kNoLoop = "losetup refused to attach a loop device (needs root and loop support)";

// Turns a throw into its message so that tests can compare the text. An empty result means that
// nothing was thrown; exceptions outside std::exception pass through.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// What a scan found, independent of project ids: name, size and bytes on the source.
std::set<std::tuple<std::string, uint64_t, uint64_t>> foundClips(
    const std::vector<rec::RecoveredClip>& clips) {
    // As a set it ignores the order of the clips, and two clips equal in all three values count
    // once.
    std::set<std::tuple<std::string, uint64_t, uint64_t>> out;
    for (const auto& c : clips) out.emplace(c.filename, c.size, c.diskOffset);
    return out;
}

// Gives each test an empty folder and a data directory inside it, so projects stored by one test
// are not seen by the next.
class Drives : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        _root =
            fsys::temp_directory_path() / ("velmora-drives-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fsys::remove_all(_root);
        fsys::create_directories(_root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (_root / "data").c_str(), 1);
        // RawSessions is one instance for the whole process and a test below shortens this limit,
        // so it is set anew before each test.
        devices::RawSessions::instance().setBusyWaitLimit(std::chrono::milliseconds(15000));
    }
    // Locals of the test body, such as a LoopDevice or a Mount, are destroyed before this runs, so
    // their destructors still find the files.
    void TearDown() override { fsys::remove_all(_root); }

    // A USB drive with an MBR: partition 1 the FAT32 TeslaCam volume, partition 2 an empty
    // exFAT volume labelled SPARE.
    std::string partitionedDisk() {
        const std::string fat = velmora::testing::teslaCamImage("fat32").imagePath;
        // Rounds the volume up to whole MiB, counted in 512-byte sectors, 2048 to the MiB. A file
        // of 32 MiB and one byte gives 33 * 2048 = 67584 sectors, so the next partition starts on
        // a MiB boundary too.
        const uint64_t fatSectors = (fsys::file_size(fat) + (1 << 20) - 1) / (1 << 20) * 2048;
        // 16384 * 512 bytes are exactly the 8 MiB given to spare.img below; the two must change
        // together.
        const uint64_t spareSectors = 16384;
        const std::string spare = (_root / "spare.img").string();
        const std::string disk = (_root / "disk.img").string();
        runCommand("truncate -s 8M " + shellQuote(spare) + " && mkfs.exfat -L SPARE " + shellQuote(spare) +
                   " > /dev/null");
        // One MiB lies ahead of the first partition, where the partition table goes, and one MiB
        // stays free behind the last.
        runCommand("truncate -s " + std::to_string((2048 + fatSectors + spareSectors + 2048) * 512) + " " +
                   shellQuote(disk));
        runCommand("printf 'label: dos\\nstart=2048, size=" + std::to_string(fatSectors) +
                   ", type=c\\nstart=" + std::to_string(2048 + fatSectors) +
                   ", size=" + std::to_string(spareSectors) + ", type=7\\n' | sfdisk -q " + shellQuote(disk));
        // Seeking one block of 1 MiB lands on sector 2048, where partition 1 starts. Without
        // notrunc dd would cut the disk off behind the copied volume and lose the room for
        // partition 2.
        runCommand("dd if=" + shellQuote(fat) + " of=" + shellQuote(disk) +
                   " bs=1M seek=1 conv=notrunc status=none");
        runCommand("dd if=" + shellQuote(spare) + " of=" + shellQuote(disk) +
                   " bs=512 seek=" + std::to_string(2048 + fatSectors) + " conv=notrunc status=none");
        return disk;
    }

    // A private copy lets a test write through the loop device without changing the source image.
    // The name matters as well, since the listing shows it, as in "Disk image mine.img".
    std::string copyOf(const std::string& file, const std::string& name) {
        const fsys::path to = _root / name;
        fsys::copy_file(file, to, fsys::copy_options::overwrite_existing);
        return to.string();
    }

    // Enumerates afresh on each call, so the authority in the result belongs to the medium
    // attached at that moment. The path must equal the drive's id exactly; a partition's path
    // finds nothing.
    std::optional<rec::ExternalDrive> listed(const std::string& path) {
        for (auto& d : ops::enumerateExternalDrives())
            if (d.id == path) return d;
        return std::nullopt;
    }

    // The authority comes from a listing made right here, because project creation refuses one
    // that was issued for an earlier medium. An unlisted drive throws, which ends the test with
    // the device's name.
    std::string rawProject(const std::string& device) {
        auto drive = listed(device);
        if (!drive || !drive->selectionAuthority) throw std::runtime_error("drive not listed: " + device);
        return ops::createScopedRecoveryProject("USB Scan - test", device, "everything", "raw_device",
                                                drive->selectionAuthority);
    }

    // Holds the images, mount points, output folders and the data directory of the running test.
    fsys::path _root;
};

// Compares one drive with a partition table and one whose volume starts at its first sector. The
// second must be listed as a TeslaCam drive with no partitions.
TEST_F(Drives, ListsLoopDrivesWithTheirPartitionsLabelsAndAuthorities) {
    auto disk = LoopDevice::attach(partitionedDisk(), 2);
    if (!disk) GTEST_SKIP() << kNoLoop;
    auto bare = LoopDevice::attach(velmora::testing::teslaCamImage("exfat").imagePath);
    if (!bare) GTEST_SKIP() << kNoLoop;

    auto d = listed(disk->path());
    ASSERT_TRUE(d) << "the partitioned loop drive is not listed";
    EXPECT_EQ(d->name, "Disk image disk.img");
    EXPECT_EQ(d->sizeBytes, fsys::file_size(_root / "disk.img"));
    EXPECT_TRUE(d->isTeslaDrive);
    EXPECT_TRUE(d->selectionAuthority && !d->selectionAuthority->empty());
    ASSERT_EQ(d->partitions.size(), 2u);
    struct Expect {
        int64_t number;
        const char* label;
        const char* description;
        bool recommended;
    } expected[] = {{1, "TESLADRIVE", "FAT32", true}, {2, "SPARE", "exFAT", false}};
    for (size_t i = 0; i < 2; ++i) {
        const auto& p = d->partitions[i];
        SCOPED_TRACE(p.rawPath);
        EXPECT_EQ(p.number, expected[i].number);
        EXPECT_EQ(p.id, disk->partition(expected[i].number));
        EXPECT_EQ(p.rawPath, p.id);
        // The fallback text makes a missing label show up as an ordinary mismatch instead of an
        // exception from an empty optional.
        EXPECT_EQ(p.label.value_or("(none)"), expected[i].label);
        EXPECT_EQ(p.description.value_or("(none)"), expected[i].description);
        EXPECT_EQ(p.isRecommended, expected[i].recommended);
        EXPECT_FALSE(p.mountPoint);
        ASSERT_TRUE(p.selectionAuthority);
        // Drive and partition are separate choices, so the authority for one must not be the same
        // as for the other.
        EXPECT_NE(*p.selectionAuthority, *d->selectionAuthority);
    }
    EXPECT_EQ(d->partitions[1].sizeBytes, 16384u * 512);

    auto b = listed(bare->path());
    ASSERT_TRUE(b) << "the bare loop drive is not listed";
    EXPECT_TRUE(b->partitions.empty());
    EXPECT_TRUE(b->isTeslaDrive);
}

TEST_F(Drives, TheElevationAnswerMatchesWhatThisProcessMayRead) {
    auto disk = LoopDevice::attach(velmora::testing::teslaCamImage("fat32").imagePath);
    if (!disk) GTEST_SKIP() << kNoLoop;
    // The command prints nothing, so the presence of a result is the whole answer.
    const bool readable = velmora::testing::commandOutput("test -r " + shellQuote(disk->path())).has_value();
    EXPECT_EQ(ops::processElevation() == rec::ProcessElevation::elevated, readable || ::geteuid() == 0);

    // A user who may not read the drive is told so.
    if (::geteuid() != 0) return;
    ::chmod(disk->path().c_str(), 0600);
    // The rights are dropped in a child process, because the parent could not take them back and
    // needs them for the tests that follow.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: once setuid has given up root, the groups can no longer be changed.
        // The supplementary groups go too, as one of them might still grant access to the drive.
        // _exit skips the destructors and test reporting that belong to the parent. Status 2 means
        // the drop failed, 1 a wrong answer.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(ops::processElevation() == rec::ProcessElevation::notElevated ? 0 : 1);
    }
    // Were waitpid to fail, -1 would stay here, and that does not read as a normal exit, so the
    // check below would still fail.
    int code = -1;
    ::waitpid(child, &code, 0);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0) << "exit status " << code;
}

// Both files are attached in the same way, so only their content can decide which is listed. The
// FAT32 image is the counterpart that shows loop devices are not left out altogether.
TEST_F(Drives, OnlyLoopDevicesThatCanHoldADriveAreListed) {
    const fsys::path content = _root / "package";
    fsys::create_directories(content / "usr" / "bin");
    std::ofstream(content / "usr" / "bin" / "tool") << "#!/bin/sh\n";
    const std::string squash = (_root / "core22_1380.snap").string();
    if (!velmora::testing::commandOutput("mksquashfs " + shellQuote(content.string()) + " " +
                                         shellQuote(squash) + " -quiet -noappend"))
        GTEST_SKIP() << "mksquashfs is not installed (squashfs-tools)";
    const std::string plain = copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "mine.img");
    auto package = LoopDevice::attach(squash);
    if (!package) GTEST_SKIP() << kNoLoop;
    auto mine = LoopDevice::attach(plain);
    if (!mine) GTEST_SKIP() << kNoLoop;

    EXPECT_FALSE(listed(package->path())) << "a squashfs package image is listed as a drive";
    auto drive = listed(mine->path());
    ASSERT_TRUE(drive) << "the user's own image is not listed";
    EXPECT_EQ(drive->name, "Disk image mine.img");
}

// Attached read-only, the careful way to attach a drive's image: listed when it holds FAT or exFAT.
TEST_F(Drives, AReadOnlyLoopDeviceIsListedWhenItHoldsFatOrExfat) {
    const std::string blank = (_root / "blank.img").string();
    // Writing one byte at offset 8388607 makes an 8 MiB file of zeros, mostly a hole. The
    // temporary stream closes at the end of the statement, so the file is complete before it is
    // attached.
    std::ofstream(blank, std::ios::binary).seekp((8 << 20) - 1).put('\0');
    struct ReadOnlyCase {
        std::string file;
        bool listed;
    };
    const ReadOnlyCase cases[] = {
        {copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "ro-fat.img"), true},
        {copyOf(velmora::testing::teslaCamImage("exfat").imagePath, "ro-exfat.img"), true},
        {blank, false},
    };
    for (const auto& c : cases) {
        auto locked = LoopDevice::attach(c.file, 0, true);
        if (!locked) GTEST_SKIP() << kNoLoop;
        // Asks the kernel whether the device really is read-only; otherwise the case would only
        // repeat the writable one.
        EXPECT_EQ(velmora::testing::commandOutput("cat /sys/block/" +
                                                  fsys::path(locked->path()).filename().string() + "/ro"),
                  std::optional<std::string>("1"));
        auto roDrive = listed(locked->path());
        EXPECT_EQ(roDrive.has_value(), c.listed) << c.file;
        if (roDrive) {
            EXPECT_EQ(roDrive->name, "Disk image " + fsys::path(c.file).filename().string());
        }
    }
}

TEST_F(Drives, AnUnreadableUnrelatedDriveAsksForNoAdministratorRights) {
    // Changing the owner of a device node and becoming another user both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a drive to another user";
    auto mine = LoopDevice::attach(copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "mine.img"));
    if (!mine) GTEST_SKIP() << kNoLoop;
    auto other = LoopDevice::attach(copyOf(velmora::testing::teslaCamImage("exfat").imagePath, "other.img"));
    if (!other) GTEST_SKIP() << kNoLoop;
    // The device nodes outlive the test: their owner and mode go back as they were.
    struct NodeRestore {
        std::string path;
        struct stat was {};
        // Records owner and mode before the test changes them. The two objects are declared after
        // the loop devices and so are destroyed first, while the LoopDevice objects still exist.
        explicit NodeRestore(std::string p) : path(std::move(p)) { ::stat(path.c_str(), &was); }
        ~NodeRestore() {
            (void)::chown(path.c_str(), was.st_uid, was.st_gid);
            ::chmod(path.c_str(), was.st_mode & 07777);
        }
    } restoreMine(mine->path()), restoreOther(other->path());
    // The user's drive is the user's; the other one only root may read, like a package's loop device.
    ASSERT_EQ(::chown(mine->path().c_str(), 65534, 65534), 0);
    // With mode 0600 only the owner may read, so user 65534 can open this drive but not the other
    // one.
    ASSERT_EQ(::chmod(mine->path().c_str(), 0600), 0);
    ASSERT_EQ(::chown(other->path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(other->path().c_str(), 0600), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        ::_exit(ops::processElevation() == rec::ProcessElevation::elevated ? 0 : 1);
    }
    int code = -1;
    ::waitpid(child, &code, 0);
    // An exit status has a meaning only after a normal exit, so the test stops here if the child
    // was killed. Status 10 is kept for a failed change of user, apart from a wrong answer.
    ASSERT_TRUE(WIFEXITED(code)) << "status " << code;
    EXPECT_NE(WEXITSTATUS(code), 10) << "could not become another user";
    EXPECT_EQ(WEXITSTATUS(code), 0) << "an unrelated unreadable drive asks for administrator rights";
}

TEST_F(Drives, AHoldKeepsOtherExclusiveOpenersAway) {
    auto disk = LoopDevice::attach(copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "a.img"));
    if (!disk) GTEST_SKIP() << kNoLoop;
    auto held = ops::beginRawDeviceSession("legacy-1", disk->path(), "token-1");
    ASSERT_EQ(held.hold, rec::RawDeviceHold::held) << held.detail;

    // On a block device Linux takes O_EXCL without O_CREAT as an exclusive claim and fails with
    // EBUSY while another claim stands. Opens without the flag are not affected.
    int other = ::open(disk->path().c_str(), O_RDONLY | O_EXCL);
    EXPECT_LT(other, 0);
    EXPECT_EQ(errno, EBUSY);
    if (other >= 0) ::close(other);
    // A plain reader (the scan) still reads.
    int reader = ::open(disk->path().c_str(), O_RDONLY);
    EXPECT_GE(reader, 0);
    if (reader >= 0) ::close(reader);
    // Another key of this process shares the hold; the device stays claimed until both end.
    EXPECT_EQ(ops::beginRawDeviceSession("legacy-1", disk->path(), "token-2").hold, rec::RawDeviceHold::held);
    // Ending the first key must leave the claim in place for the second, which the next open
    // checks. The drive is free only after token-2 has ended as well.
    EXPECT_TRUE(ops::endRawDeviceSession("legacy-1", "token-1"));
    other = ::open(disk->path().c_str(), O_RDONLY | O_EXCL);
    EXPECT_LT(other, 0);
    if (other >= 0) ::close(other);
    EXPECT_TRUE(ops::endRawDeviceSession("legacy-1", "token-2"));
    other = ::open(disk->path().c_str(), O_RDONLY | O_EXCL);
    EXPECT_GE(other, 0) << "the claim outlived its sessions";
    if (other >= 0) ::close(other);

    // The file has the same content as the drive, but it is a regular file, and the kind of path
    // decides.
    EXPECT_EQ(ops::beginRawDeviceSession("legacy-1", _root.string() + "/a.img", "token-3").hold,
              rec::RawDeviceHold::notRawDevice);
}

// A start that finds the drive busy waits for it and says who keeps it; giving up the wait
// refuses, cancelling the start cancels, and a key ended before its start never takes the drive.
TEST_F(Drives, AStartWaitsForTheDriveUntilItIsGivenUpOrCancelled) {
    auto disk = LoopDevice::attach(copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "a.img"));
    if (!disk) GTEST_SKIP() << kNoLoop;
    // This descriptor plays the other program that keeps the drive busy. It stays open through
    // both cases, so a start can end only by being given up or cancelled, not by getting the
    // drive.
    int other = ::open(disk->path().c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(other, 0);
    struct Case {
        const char* name;
        bool cancelStart;
        rec::RawDeviceHold expected;
    } cases[] = {{"wait given up", false, rec::RawDeviceHold::refused},
                 {"start cancelled", true, rec::RawDeviceHold::cancelled}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("key-") + c.name;
        // The start blocks while it waits, so it runs on its own thread. If an assertion leaves
        // the loop early, the future's destructor waits for that call to return, so the captured
        // references stay valid.
        auto start = std::async(std::launch::async,
                                [&] { return ops::beginRawDeviceSession("p", disk->path(), key); });
        std::optional<rec::RawDeviceWait> wait;
        // Polls for up to 200 * 10 ms = 2 s, since the thread needs a moment to reach its wait.
        for (int i = 0; i < 200 && !wait; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            wait = ops::rawDeviceWait("p");
        }
        ASSERT_TRUE(wait) << "no wait was reported";
        EXPECT_EQ(wait->holder, rec::DriveHolder::nobody);
        // A wait is reported only under the project that started it.
        EXPECT_FALSE(ops::rawDeviceWait("another project"));
        if (c.cancelStart) {
            EXPECT_TRUE(ops::cancelRawDeviceSessionStart("p", key));
        } else {
            EXPECT_TRUE(ops::cancelRawDeviceWait("p"));
        }
        // Five seconds are well below the 15-second limit from SetUp, so a start that returns in
        // time was ended by the call above and not by the limit running out.
        ASSERT_EQ(start.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(start.get().hold, c.expected);
        EXPECT_FALSE(ops::rawDeviceWait("p"));
        ops::endRawDeviceSession("p", key);
    }
    ::close(other);

    EXPECT_TRUE(ops::cancelRawDeviceSessionStart("p", "late"));
    EXPECT_EQ(ops::beginRawDeviceSession("p", disk->path(), "late").hold, rec::RawDeviceHold::cancelled);
    // Ending a key that never began a session retires it just as cancelling does. A late start
    // under that key therefore cannot take a drive that nobody would release.
    ops::endRawDeviceSession("p", "ended-first");
    EXPECT_EQ(ops::beginRawDeviceSession("p", disk->path(), "ended-first").hold,
              rec::RawDeviceHold::cancelled);
    // The test's own descriptor is closed by now, so a failure here can only come from a claim
    // that a retired key left behind.
    int free = ::open(disk->path().c_str(), O_RDONLY | O_EXCL);
    EXPECT_GE(free, 0) << "a retired key took the drive";
    if (free >= 0) ::close(free);
}

// A drive with one ext4 partition: while the drive is held its partition cannot be mounted;
// once mounted, the partition and the whole drive are both kept by the mount, and neither may be
// imaged into that mount.
TEST_F(Drives, AMountedDriveIsReportedAsHeldByItsMount) {
    const std::string file = (_root / "ext4-disk.img").string();
    runCommand("truncate -s 24M " + shellQuote(file) +
               " && printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q " + shellQuote(file));
    auto disk = LoopDevice::attach(file, 1);
    if (!disk) GTEST_SKIP() << kNoLoop;
    // Formatting comes before the hold, because mkfs needs the partition free for itself.
    runCommand("mkfs.ext4 -q " + shellQuote(disk->partition(1)));
    ASSERT_EQ(ops::beginRawDeviceSession("p", disk->path(), "hold").hold, rec::RawDeviceHold::held);
    // A claim on the whole disk also blocks claims on its partitions, and mounting needs such a
    // claim.
    EXPECT_FALSE(Mount::make(disk->partition(1), (_root / "mnt").string()))
        << "a partition of a held drive was mounted";
    ops::endRawDeviceSession("p", "hold");
    auto mount = Mount::make(disk->partition(1), (_root / "mnt").string());
    if (!mount) GTEST_SKIP() << "mount of an ext4 loop partition refused";
    // The mount stays for the rest of the test, so each refused start uses up the whole limit; 300
    // ms keeps that short.
    devices::RawSessions::instance().setBusyWaitLimit(std::chrono::milliseconds(300));
    for (const std::string& device : {disk->partition(1), disk->path()}) {
        SCOPED_TRACE(device);
        auto status = ops::beginRawDeviceSession("p", device, "k-" + device);
        EXPECT_EQ(status.hold, rec::RawDeviceHold::refused);
        EXPECT_EQ(status.holder, rec::DriveHolder::otherApp);
        EXPECT_EQ(status.detail, "mounted at " + mount->folder());
        ops::endRawDeviceSession("p", "k-" + device);

        // Both reasons to refuse apply here, the mounted source and the destination lying on it,
        // and the destination must be the one reported. The second attempt writes elsewhere, which
        // leaves only the source in use.
        EXPECT_TRUE(contains(errorOf([&] {
                                 ops::runImageCreation(ops::prepareImageCreation(), device,
                                                       mount->folder() + "/x.img");
                             }),
                             "destination_on_source:"));
        EXPECT_FALSE(fsys::exists(mount->folder() + "/x.img"));
        EXPECT_TRUE(contains(errorOf([&] {
                                 ops::runImageCreation(ops::prepareImageCreation(), device,
                                                       (_root / "x.img").string());
                             }),
                             "source_in_use:"));
    }
}

TEST_F(Drives, ARawProjectScansItsDriveThroughAnAdmittedVisitLikeAnImage) {
    const std::string image = copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "a.img");
    auto disk = LoopDevice::attach(image);
    if (!disk) GTEST_SKIP() << kNoLoop;
    const std::string id = rawProject(disk->path());

    // Creating the project does not by itself allow a scan; that takes an admitted visit.
    EXPECT_TRUE(contains(errorOf([&] { ops::scanScopedDiskImageDiscovery(disk->path(), id); }),
                         "scoped_raw_reconnect_unavailable"));
    const int64_t generation = ops::getScopedRawSourceGeneration(id);
    EXPECT_GE(generation, 0);
    // Asking again while the medium stays the same must give the same number, or no visit could be
    // admitted with it.
    EXPECT_EQ(ops::getScopedRawSourceGeneration(id), generation);
    ASSERT_EQ(ops::beginRawDeviceSession(id, disk->path(), "visit-1").hold, rec::RawDeviceHold::held);
    // Admission needs both the current generation and a key that holds the drive. Each of the two
    // refusals gets one of them wrong, and neither may spoil the valid admission that follows.
    EXPECT_FALSE(ops::admitScopedRawVisit(id, disk->path(), "visit-1", generation + 1).admitted);
    EXPECT_FALSE(ops::admitScopedRawVisit(id, disk->path(), "visit-unheld", generation).admitted);
    ASSERT_TRUE(ops::admitScopedRawVisit(id, disk->path(), "visit-1", generation).admitted);

    auto fromDrive = ops::scanScopedDiskImageDiscovery(disk->path(), id);
    auto fromImage = ops::scanDiskImageDiscovery(image, "legacy-image");
    // Two empty scans would also be equal, so the comparison needs at least one clip to mean
    // anything.
    EXPECT_FALSE(fromDrive.empty());
    EXPECT_EQ(foundClips(fromDrive), foundClips(fromImage));
    ops::finishScopedRecoveryResults(disk->path(), id);
    EXPECT_EQ(ops::getProjectResultPhaseStatus(id), "completed");

    // Cancelling the visit takes away the right to scan but not the hold on the drive, which is
    // why the session can still be ended below.
    EXPECT_TRUE(ops::cancelScopedRawVisit(id, "visit-1"));
    EXPECT_TRUE(contains(errorOf([&] { ops::scanScopedDiskImageDiscovery(disk->path(), id); }),
                         "scoped_raw_reconnect_unavailable"));
    EXPECT_TRUE(ops::endRawDeviceSession(id, "visit-1"));
}

TEST_F(Drives, TheGenerationAndTheProjectsDriveFollowTheMedium) {
    const std::string a = copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "a.img");
    auto disk = LoopDevice::attach(a);
    if (!disk) GTEST_SKIP() << kNoLoop;
    auto drive = listed(disk->path());
    ASSERT_TRUE(drive && drive->selectionAuthority);
    const std::string id = rawProject(disk->path());
    const int64_t first = ops::getScopedRawSourceGeneration(id);

    // Another medium of the same size in the same slot: another volume serial number.
    const std::string b = copyOf(a, "b.img");
    // Overwrites the four bytes at offsets 67 to 70, where a FAT32 boot sector keeps the volume
    // serial number. The rest stays equal, so the serial alone must tell the two media apart.
    runCommand("printf 'WXYZ' | dd of=" + shellQuote(b) + " bs=1 seek=67 conv=notrunc status=none");
    ASSERT_TRUE(disk->reattach(b));
    const int64_t other = ops::getScopedRawSourceGeneration(id);
    EXPECT_NE(other, first);
    // The device path is still the project's, but the medium behind it is not, so the start is
    // refused even though the drive is free.
    auto mismatch = ops::beginRawDeviceSession(id, disk->path(), "v-b");
    EXPECT_EQ(mismatch.hold, rec::RawDeviceHold::refused);
    EXPECT_EQ(mismatch.detail, "scoped_raw_source_mismatch");
    ops::endRawDeviceSession(id, "v-b");
    // The listing of the first medium does not vouch for the second.
    EXPECT_EQ(errorOf([&] {
                  ops::createScopedRecoveryProject("x", disk->path(), "everything", "raw_device",
                                                   drive->selectionAuthority);
              }),
              "scoped_raw_fresh_selection_required");

    // The project's own drive plugged in again: a new generation, and the drive is accepted.
    ASSERT_TRUE(disk->reattach(a));
    const int64_t again = ops::getScopedRawSourceGeneration(id);
    // The first medium is back, yet its old number is not. A visit prepared before the swap can
    // therefore not be admitted afterwards.
    EXPECT_NE(again, first);
    EXPECT_NE(again, other);
    EXPECT_EQ(ops::beginRawDeviceSession(id, disk->path(), "v-a").hold, rec::RawDeviceHold::held);
    EXPECT_TRUE(ops::admitScopedRawVisit(id, disk->path(), "v-a", again).admitted);
    ops::endRawDeviceSession(id, "v-a");
}

TEST_F(Drives, AContentProofRereadsTheClipsFromTheDrive) {
    const std::string image = copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "a.img");
    auto disk = LoopDevice::attach(image);
    if (!disk) GTEST_SKIP() << kNoLoop;
    const std::string id = rawProject(disk->path());
    // Takes the hold and then admits the visit with the generation read at that moment. It returns
    // nothing because ASSERT macros need a void function; a failure leaves only this lambda.
    auto visit = [&](const std::string& key) {
        ASSERT_EQ(ops::beginRawDeviceSession(id, disk->path(), key).hold, rec::RawDeviceHold::held);
        ASSERT_TRUE(
            ops::admitScopedRawVisit(id, disk->path(), key, ops::getScopedRawSourceGeneration(id)).admitted);
    };
    visit("scan");
    ops::scanScopedDiskImageDiscovery(disk->path(), id);
    ops::finishScopedRecoveryResults(disk->path(), id);
    ops::endRawDeviceSession(id, "scan");

    // The scope is opened before the visit, and the proof makes progress only once the visit is
    // admitted. Progress and failures are read before the scope ends, and the session is released
    // last so that the next visit can begin. Returns the ids of the clips that failed.
    auto prove = [&](const std::string& key) {
        const uint64_t scope = ops::beginScopedContentProofScope(id);
        EXPECT_TRUE(ops::getScopedContentProofProgress(id).empty()) << "progress before any visit";
        visit(key);
        auto& proofs = devices::ContentProofs::instance();
        // Waits at most 1000 * 10 ms = 10 s for the proof to finish.
        for (int i = 0; i < 1000 && !proofs.finished(scope); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(proofs.finished(scope));
        auto progress = ops::getScopedContentProofProgress(id);
        auto failures = proofs.failures(scope);
        ops::endScopedContentProofScope(scope);
        ops::endRawDeviceSession(id, key);
        EXPECT_EQ(progress.size(), 2u);
        if (progress.size() == 2) {
            EXPECT_EQ(progress[0], progress[1]);
        }
        return failures;
    };
    // With the drive unchanged since the scan no clip may fail, which ties the later failures to
    // the damage.
    EXPECT_TRUE(prove("proof-1").empty());

    // Damage the first bytes of one live intact clip on the drive itself: it no longer proves
    // out, and no undamaged clip fails.
    const auto stored = store::ProjectStore::open(id).loadClips();
    auto victim = std::find_if(stored.begin(), stored.end(), [](const store::ClipRecord& c) {
        return c.facts.origin == store::Origin::live && c.facts.assessment == store::Assessment::intact &&
               !c.encrypted;
    });
    ASSERT_NE(victim, stored.end());
    const uint64_t from = victim->extents.front().sourceOffset;
    // Stays within the clip's first extent and writes 64 KiB at most: an extent of 5000 bytes gets
    // 5000 zeros, one of 1 MiB gets 65536.
    const uint64_t length = std::min<uint64_t>(victim->extents.front().length, 64 * 1024);
    std::set<std::string> overlapping;
    for (const auto& c : stored)
        if (std::any_of(c.extents.begin(), c.extents.end(), [&](const store::SourceExtent& e) {
                // Both ranges exclude their end. With 65536 bytes written from 4096, an extent
                // that starts at 69632 only touches the range and is not counted. Clips can share
                // sectors on the source, so more than the victim may be damaged.
                return e.sourceOffset < from + length && from < e.sourceOffset + e.length;
            }))
            overlapping.insert(c.id);
    {
        std::string zeros(length, '\0');
        // The write goes through the device and not the backing file, so the proof has to read the
        // drive again to notice it. No session holds the drive at this point.
        int fd = ::open(disk->path().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(from)),
                  static_cast<ssize_t>(zeros.size()));
        ::fsync(fd);
        ::close(fd);
    }
    auto failures = prove("proof-2");
    // Overlapping clips may fail but need not, as their check may not cover the zeroed bytes; the
    // victim must.
    for (const auto& f : failures) EXPECT_TRUE(overlapping.count(f)) << f << " failed without being damaged";
    EXPECT_NE(std::find(failures.begin(), failures.end(), victim->id), failures.end());
}

TEST_F(Drives, AnImageOfADriveIsByteIdenticalAndScansTheSame) {
    const std::string file = partitionedDisk();
    auto disk = LoopDevice::attach(file, 2);
    if (!disk) GTEST_SKIP() << kNoLoop;
    const std::string destination = (_root / "out" / "drive.img").string();
    fsys::create_directories(_root / "out");

    // The id is taken before the run so that the same id can be used to ask for the byte count
    // afterwards.
    const uint32_t id = ops::prepareImageCreation();
    EXPECT_TRUE(ops::runImageCreation(id, disk->path(), destination));
    EXPECT_EQ(ops::imageCreationBytes(id), fsys::file_size(file));
    EXPECT_EQ(sha256OfFile(destination), sha256OfFile(file));
    // The image must be the only entry, so no temporary or side file may remain next to it.
    EXPECT_EQ(std::distance(fsys::directory_iterator(_root / "out"), fsys::directory_iterator()), 1);
    EXPECT_EQ(foundClips(ops::scanDiskImageDiscovery(destination, "legacy-copy")),
              foundClips(ops::scanDiskImageDiscovery(disk->path(), "legacy-drive")));

    // One partition alone.
    const std::string part = (_root / "out" / "part2.img").string();
    // The copy of a partition must end with the partition, at 16384 * 512 = 8388608 bytes, and not
    // run on into the free space behind it.
    EXPECT_TRUE(ops::runImageCreation(ops::prepareImageCreation(), disk->partition(2), part));
    EXPECT_EQ(fsys::file_size(part), 16384u * 512);
}

// Goes through the ways a creation can fail, all with the same output folder, and checks once at
// the end that it is empty.
TEST_F(Drives, ACancelledOrRefusedImageLeavesNoFileBehind) {
    auto disk = LoopDevice::attach(copyOf(velmora::testing::teslaCamImage("fat32").imagePath, "a.img"));
    if (!disk) GTEST_SKIP() << kNoLoop;
    const fsys::path out = _root / "out";
    fsys::create_directories(out);
    auto& creations = imaging::ImageCreations::instance();

    uint32_t id = ops::prepareImageCreation();
    EXPECT_TRUE(ops::cancelImageCreation(id));
    // Cancelled before it ran: not a byte is copied.
    EXPECT_FALSE(ops::runImageCreation(id, disk->path(), (out / "before.img").string()));
    EXPECT_EQ(ops::imageCreationBytes(id), 0u);

    id = ops::prepareImageCreation();
    uint64_t seen = 0;
    // Calls run on the instance directly because this form takes a progress callback. The first
    // report cancels the creation from inside the copy, so some bytes have been read but not the
    // whole drive.
    EXPECT_FALSE(creations.run(id, disk->path(), (out / "during.img").string(), [&](uint64_t bytes) {
        seen = bytes;
        ops::cancelImageCreation(id);
    }));
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, fsys::file_size(_root / "a.img"));

    // The first path exists but is no place for an image file; the second lies in a folder that
    // does not exist.
    for (const char* bad : {"/dev/null", "/nonexistent-folder/x.img"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(errorOf([&] { ops::runImageCreation(ops::prepareImageCreation(), disk->path(), bad); }),
                  "");
    }
    EXPECT_TRUE(contains(errorOf([&] {
                             ops::runImageCreation(ops::prepareImageCreation(), (_root / "a.img").string(),
                                                   (out / "file.img").string());
                         }),
                         "is not a drive"));
    EXPECT_TRUE(fsys::is_empty(out)) << "a partial image was left behind";
    // Cancelling an id that was never prepared reports false instead of throwing.
    EXPECT_FALSE(ops::cancelImageCreation(999999));
}

TEST_F(Drives, AnImageOverFourGibibytesIsRefusedOnFat) {
    struct Case {
        const char* fileSystem;
        // The limit itself still fits and one byte more does not. Both names for FAT are refused,
        // while an unknown file system, given as an empty name, is let through.
        uint64_t size;
        bool refused;
    } cases[] = {{"vfat", imaging::kFatMaxFileSize, false},
                 {"vfat", imaging::kFatMaxFileSize + 1, true},
                 {"msdos", 5ull << 30, true},
                 {"exfat", 5ull << 30, false},
                 {"ext4", 5ull << 30, false},
                 {"", 5ull << 30, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fileSystem) + " " + std::to_string(c.size));
        EXPECT_EQ(imaging::exceedsFatLimit(c.fileSystem, c.size), c.refused);
    }
    EXPECT_NE(imaging::destinationFileSystem(_root.string()), "vfat");

    const std::string big = (_root / "big.img").string();
    // 4608 MiB are 4831838208 bytes, more than a file on FAT can hold. The file is sparse, so the
    // test needs next to no disk space for it.
    runCommand("truncate -s 4608M " + shellQuote(big));
    auto source = LoopDevice::attach(big);
    if (!source) GTEST_SKIP() << kNoLoop;
    const std::string fat = (_root / "fat.img").string();
    // The destination has 32 MiB and could not hold the image in any case, so the test checks for
    // the FAT message in particular: the size limit has to be reported, not a full disk.
    const FatImage destination(fat, {.bytes = 32u << 20, .fatBits = 0, .label = "DEST"});
    auto mount = Mount::make(fat, (_root / "fat").string(), "loop");
    if (!mount) GTEST_SKIP() << "this kernel cannot mount FAT file systems";
    EXPECT_EQ(imaging::destinationFileSystem(mount->folder()), "vfat");
    EXPECT_TRUE(contains(errorOf([&] {
                             ops::runImageCreation(ops::prepareImageCreation(), source->path(),
                                                   mount->folder() + "/big.img");
                         }),
                         "image_too_large_for_fat:"));
    // The refusal must come before the destination file is created.
    EXPECT_TRUE(fsys::is_empty(mount->folder()));
}

}  // namespace
