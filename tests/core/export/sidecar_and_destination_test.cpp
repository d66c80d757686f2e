/*
 * Checks how event details are written beside exported clips, and how a destination is recognised
 * as lying on the drive being recovered. The sidecar tests pass lists of events to the exporter
 * through a destination folder and compare its report with the files found there. The destination
 * tests ask about real devices of the machine, and leave out checks for which it has no suitable
 * device.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "export/destination_check.h"
#include "export/sidecar_exporter.h"
#include "media_fixtures.h"
#include "source/memory_block_source.h"

namespace quintrel::exporting {
namespace {
namespace fx = testing::fixtures;
namespace fsys = std::filesystem;

// The process id keeps test processes that run at the same time out of each other's folder. Ids
// are reused, so the set-up first removes whatever an earlier run may have left.
class SidecarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        destination = fsys::temp_directory_path() / ("velmora-sidecar-" + std::to_string(::getpid()));
        fsys::remove_all(destination);
        fsys::create_directories(destination);
    }
    void TearDown() override { fsys::remove_all(destination); }
    fsys::path destination;
};

// Makes an event whose details still have to be read from a block source, as with data on a drive.
// The other form, with the text already at hand, is filled in directly where a test needs it.
EventSidecar fromBytes(const std::string& event, const std::string& text) {
    EventSidecar s;
    s.eventName = event;
    s.bytes = std::make_shared<source::MemoryBlockSource>(std::vector<uint8_t>(text.begin(), text.end()));
    return s;
}

// The same event twice in one run gives one file, and a later run that finds identical content
// writes none.
TEST_F(SidecarTest, WritesEachEventOnceAndNotAgainWhenIdentical) {
    const std::string json =
        R"({"timestamp":"2024-05-01T10:00:00","city":"Oslo","reason":"user_interaction_honk"})";
    DestinationFolder folder(destination.string());
    auto report = SidecarExporter::write(
        folder, {fromBytes("2024-05-01_10-00-00", json), fromBytes("2024-05-01_10-00-00", json)});
    EXPECT_EQ(report.written, 1u);
    EXPECT_EQ(fx::readFile(destination / "2024-05-01_10-00-00-event.json"),
              std::vector<uint8_t>(json.begin(), json.end()));
    report = SidecarExporter::write(folder, {fromBytes("2024-05-01_10-00-00", json)});
    EXPECT_EQ(report.written, 0u);
    // Counts the folder's entries, which shows that no numbered duplicate or temporary file was
    // left.
    EXPECT_EQ(std::distance(fsys::directory_iterator(destination), fsys::directory_iterator()), 1);
}

// Clips saved again as numbered copies get their own numbered copy of the details, once a run; an event
// whose clips kept their names leaves the identical details already there alone.
TEST_F(SidecarTest, NumberedCopiesOfClipsGetTheirOwnDetails) {
    const std::string json =
        R"({"timestamp":"2024-05-01T10:00:00","reason":"sentry_aware_object_detection"})";
    DestinationFolder folder(destination.string());
    ASSERT_EQ(SidecarExporter::write(folder, {fromBytes("ev", json)}).written, 1u);
    EventSidecar again = fromBytes("ev", json);
    again.besideRenamedCopies = true;
    EventSidecar plain = fromBytes("ev", json);
    // The runs build on each other and on the file written above, so their order matters. An event
    // is settled by its first entry in a run: {again, plain} writes copy (2), but {plain, again}
    // finds the identical file and then ignores the second entry. The last run adds copy (3),
    // which makes three files in all.
    const struct {
        std::vector<EventSidecar> run;
        uint32_t written;
        const char* newest;
    } runs[] = {{{plain}, 0, "ev-event.json"},
                {{again, plain}, 1, "ev-event (2).json"},
                {{plain, again}, 0, "ev-event (2).json"},
                {{again}, 1, "ev-event (3).json"}};
    for (const auto& r : runs) {
        EXPECT_EQ(SidecarExporter::write(folder, r.run).written, r.written) << r.newest;
        EXPECT_EQ(fx::readFile(destination / r.newest), std::vector<uint8_t>(json.begin(), json.end()));
    }
    EXPECT_EQ(std::distance(fsys::directory_iterator(destination), fsys::directory_iterator()), 3);
}

TEST_F(SidecarTest, OverwrittenDataAndHostileEventNamesAreHandled) {
    DestinationFolder folder(destination.string());
    // This event brings its details as text instead of bytes. It stands between two unusable ones,
    // so neither of them may stop the run.
    EventSidecar kept;
    kept.eventName = "../../escape";
    kept.text = R"({"reason":"sentry_aware_object_detection"})";
    const auto report = SidecarExporter::write(
        folder, {fromBytes("garbage", std::string(300, '\xE5')), kept, fromBytes("array", "[1,2]")});
    EXPECT_EQ(report.written, 1u);
    EXPECT_EQ(report.problems.size(), 2u);
    // The slashes become underscores, the leading dots go and the inner double dot shrinks to one,
    // so the file stays inside the destination folder.
    EXPECT_TRUE(fsys::exists(destination / "_._escape-event.json"));
    EXPECT_EQ(std::distance(fsys::directory_iterator(destination), fsys::directory_iterator()), 1);
}

std::string fileText(const fsys::path& path) {
    const auto bytes = fx::readFile(path);
    return {bytes.begin(), bytes.end()};
}

// With the suffix added, "." and ".." give ".-event.json" and "..-event.json", and both clean to
// "-event.json". They are still two events, so the second gets a number, even when the contents
// are equal: duplicates within a run are judged by event, not by content.
TEST_F(SidecarTest, EventsWhoseNamesCleanToTheSameNameEachKeepTheirSidecar) {
    for (const bool sameContent : {false, true}) {
        SCOPED_TRACE(sameContent);
        // The second pass needs an empty folder again, or it would find the files of the first.
        fsys::remove_all(destination);
        fsys::create_directories(destination);
        const std::string first = R"({"reason":"sentry_aware_object_detection"})";
        const std::string second = sameContent ? first : R"({"reason":"user_interaction_honk"})";
        DestinationFolder folder(destination.string());
        auto report = SidecarExporter::write(folder, {fromBytes(".", first), fromBytes("..", second)});
        EXPECT_EQ(report.written, 2u);
        EXPECT_EQ(fileText(destination / "-event.json"), first);
        EXPECT_EQ(fileText(destination / "-event (2).json"), second);
        // A second export into the same folder finds both and writes nothing.
        report = SidecarExporter::write(folder, {fromBytes(".", first), fromBytes("..", second)});
        EXPECT_EQ(report.written, 0u);
        EXPECT_EQ(std::distance(fsys::directory_iterator(destination), fsys::directory_iterator()), 2);
    }
}

TEST_F(SidecarTest, LeftOutSidecarsAreNamedWithTheirReason) {
    DestinationFolder folder(destination.string());
    // The JSON around the padding adds 10 bytes, so the text is just over the limit. It is
    // otherwise a valid object, which leaves its size as the only reason to refuse it.
    const std::string big = "{\"pad\":\"" + std::string(SidecarExporter::kMaxBytes, 'x') + "\"}";
    const auto report = SidecarExporter::write(
        folder, {fromBytes("big", big), fromBytes("broken", R"({"reason":)"), fromBytes("list", "[1,2]"),
                 fromBytes("empty", ""), fromBytes("good", R"({"reason":"user_interaction_honk"})")});
    EXPECT_EQ(report.written, 1u);
    // Problems are listed in the order of the input, each with the filename that would have been
    // written. The one good event comes last and is written all the same.
    EXPECT_EQ(report.problems, (std::vector<std::string>{
                                   "big-event.json: larger than 1 MiB", "broken-event.json: not valid JSON",
                                   "list-event.json: not a JSON object", "empty-event.json: empty"}));
    EXPECT_EQ(SidecarExporter::problemText({"a-event.json: empty", "b-event.json: not valid JSON"}),
              "event details not copied: a-event.json: empty; b-event.json: not valid JSON");
    EXPECT_EQ(std::distance(fsys::directory_iterator(destination), fsys::directory_iterator()), 1);
}

// Two questions are kept apart here: whether the destination shares a device with the source, and
// whether writing there puts the source at risk. For an image file or a folder the first can be
// true while the second is false.
TEST(DestinationCheck, SameDeviceAsTheImageFileIsOnTheSource) {
    const fsys::path dir = fsys::temp_directory_path() / ("velmora-dest-" + std::to_string(::getpid()));
    fsys::create_directories(dir / "out");
    const fsys::path image = dir / "drive.img";
    fx::writeFile(image, std::vector<uint8_t>(4096, 0));
    EXPECT_TRUE(destinationOnSource(image.string(), (dir / "out").string()));
    // Neither of the last two folders exists yet, so the answer has to come from a folder above
    // them that does.
    EXPECT_TRUE(destinationOnSource(image.string(), (dir / "not-yet" / "made").string()));
    EXPECT_TRUE(destinationOnSource(dir.string(), (dir / "out").string()));
    EXPECT_FALSE(destinationEndangersSource(image.string(), (dir / "out").string()));
    EXPECT_FALSE(destinationEndangersSource(dir.string(), (dir / "out").string()));
    // /dev/shm is its own file system where it exists.
    struct stat a {
    }, b{};
    // Only a different device number makes this a valid counterexample, so the check runs only
    // where /dev/shm exists and is not on the file system of the temporary folder.
    if (::stat("/dev/shm", &a) == 0 && ::stat(dir.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
        EXPECT_FALSE(destinationOnSource(image.string(), "/dev/shm"));
    }
    // A missing source is an error, since false would suggest a destination on another drive.
    EXPECT_THROW(destinationOnSource((dir / "no-such.img").string(), (dir / "out").string()),
                 std::runtime_error);
    fsys::remove_all(dir);
}

// Here the source is a block device itself, so a destination on its file system is both on the
// source and a danger to it.
TEST(DestinationCheck, ARawDeviceAndItsPartitionsAreOnTheSource) {
    // The root file system's device, and the disk that holds it, stand in for a source drive.
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);
    const std::string node =
        "/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev));
    std::error_code ec;
    const fsys::path real = fsys::canonical(node, ec);
    // A root file system without a block device, as in many containers, has no entry in sysfs, and
    // there is nothing to test.
    if (ec) GTEST_SKIP() << "no block device behind /";
    const fsys::path devPath = fsys::path("/dev") / real.filename();
    if (!fsys::exists(devPath)) GTEST_SKIP() << devPath;
    EXPECT_TRUE(destinationOnSource(devPath.string(), "/"));
    EXPECT_TRUE(destinationEndangersSource(devPath.string(), "/tmp"));
    // In sysfs a partition's directory lies inside that of its disk, for example sda1 inside sda,
    // so the parent names the whole disk.
    const fsys::path parent = real.parent_path();
    const fsys::path disk = fsys::path("/dev") / parent.filename();
    // A directory that stands for a device has a "dev" file. If the root file system fills a whole
    // disk, the parent is no device and has none, so the check is left out. Otherwise the disk
    // must count as the source of its partition's files too.
    if (fsys::exists(parent / "dev") && fsys::exists(disk)) {
        EXPECT_TRUE(destinationOnSource(disk.string(), "/"));
    }
}

}  // namespace
}  // namespace quintrel::exporting
