#include "export/clip_exporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "media/clip_source.h"
#include "media_fixtures.h"
#include "source/file_block_source.h"

namespace quintrel::exporting {
namespace {
namespace fx = testing::fixtures;
using fx::wholeFile;
namespace fsys = std::filesystem;

ExportItem itemFor(const std::string& id, const std::string& name, const fsys::path& clip,
                   std::vector<fsys::path> siblings = {}) {
    ExportItem item;
    item.clipId = id;
    item.wantedName = name;
    item.bytes = wholeFile(clip);
    item.references = [siblings] {
        std::vector<media::ReferenceClip> out;
        for (const auto& s : siblings) out.push_back({s.string(), wholeFile(s)});
        return out;
    };
    return item;
}

// Every file below a folder, relative to it.
std::set<std::string> listTree(const fsys::path& root) {
    std::set<std::string> out;
    for (const auto& e : fsys::recursive_directory_iterator(root))
        out.insert(fsys::relative(e.path(), root).string());
    return out;
}

class ClipExporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox =
            fsys::temp_directory_path() / ("velmora-export-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fsys::remove_all(sandbox);
        destination = sandbox / "out";
        fsys::create_directories(destination);
    }
    void TearDown() override { fsys::remove_all(sandbox); }

    fsys::path sandbox;
    fsys::path destination;
};

TEST_F(ClipExporterTest, IntactClipsAreVerifiedByteExactCopies) {
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    const auto rows = exporter.exportAll({itemFor("a", "2024-05-01_10-00-00-front.mp4", fx::h264Clip()),
                                          itemFor("b", "2024-05-01_10-00-00-back.mp4", fx::hevcClip())});
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.outcome, "published") << row.error.value_or("");
        EXPECT_FALSE(row.uniqueFilename);
    }
    EXPECT_EQ(fx::sha256File(destination / "2024-05-01_10-00-00-front.mp4"), fx::sha256File(fx::h264Clip()));
    EXPECT_EQ(fx::sha256File(destination / "2024-05-01_10-00-00-back.mp4"), fx::sha256File(fx::hevcClip()));
    EXPECT_EQ(rows[0].bytes, std::filesystem::file_size(fx::h264Clip()));
}

TEST_F(ClipExporterTest, AClipEmbeddedInABiggerSourceIsCopiedFromItsRange) {
    const auto clip = fx::readFile(fx::hevcClip());
    std::vector<uint8_t> image(123457 + clip.size() + 99999, 0xCD);
    std::fill_n(image.begin(), 123457, uint8_t{0xAB});
    std::copy(clip.begin(), clip.end(), image.begin() + 123457);
    const fsys::path imagePath = sandbox / "source.img";
    fx::writeFile(imagePath, image);
    media::ClipSource source(source::FileBlockSource::open(imagePath.string()));
    ExportItem item;
    item.clipId = "e";
    item.wantedName = "embedded.mp4";
    item.bytes = source.clip(123457, clip.size());
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    const auto row = exporter.exportOne(item);
    EXPECT_EQ(row.outcome, "published");
    EXPECT_EQ(fx::sha256File(destination / "embedded.mp4"), fx::sha256File(fx::hevcClip()));
}

TEST_F(ClipExporterTest, HostileNamesWriteNothingOutsideTheDestination) {
    // A link planted in the destination under a name a clip wants must not be followed.
    fsys::create_symlink(sandbox / "planted-target.mp4", destination / "trap.mp4");
    const std::vector<std::string> names{
        "../x.mp4",           "a:b.mp4",          "CON.mp4",  "/tmp/abs.mp4", "..", "",
        "../../etc/evil.mp4", "sub/dir/clip.mp4", "trap.mp4", "nul"};
    const auto before = listTree(sandbox);
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    std::vector<ExportItem> items;
    for (size_t i = 0; i < names.size(); ++i)
        items.push_back(itemFor("h" + std::to_string(i), names[i], fx::wideClip()));
    const auto rows = exporter.exportAll(items);
    ASSERT_EQ(rows.size(), names.size());
    std::set<std::string> written;
    for (const auto& row : rows) {
        EXPECT_EQ(row.outcome, "published") << row.wantedName << ": " << row.error.value_or("");
        EXPECT_EQ(row.writtenName.find('/'), std::string::npos);
        EXPECT_NE(row.writtenName, "..");
        written.insert(row.writtenName);
    }
    EXPECT_EQ(written.size(), names.size());
    EXPECT_FALSE(fsys::exists(sandbox / "planted-target.mp4"));
    EXPECT_FALSE(fsys::exists(sandbox / "x.mp4"));
    EXPECT_FALSE(fsys::exists("/tmp/abs.mp4"));
    auto after = listTree(sandbox);
    for (const auto& name : written) after.erase("out/" + name);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(written.count("a_b.mp4"));
    EXPECT_TRUE(written.count("_CON.mp4"));
    EXPECT_TRUE(written.count("_x.mp4"));
    EXPECT_TRUE(written.count("trap (2).mp4"));
}

TEST_F(ClipExporterTest, ClipsSharingANameGetUniqueNamesReportedInTheirRows) {
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    const auto rows = exporter.exportAll({itemFor("a", "same.mp4", fx::h264Clip()),
                                          itemFor("b", "same.mp4", fx::hevcClip()),
                                          itemFor("c", "same.mp4", fx::wideClip())});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[0].uniqueFilename);
    EXPECT_EQ(rows[1].uniqueFilename.value_or(""), "same (2).mp4");
    EXPECT_EQ(rows[2].uniqueFilename.value_or(""), "same (3).mp4");
    EXPECT_EQ(fx::sha256File(destination / "same (2).mp4"), fx::sha256File(fx::hevcClip()));
}

TEST_F(ClipExporterTest, InterruptedRecordingIsRebuiltAndPlaysToTheEnd) {
    struct Case {
        fsys::path clip, sibling;
    };
    for (const auto& c : {Case{fx::moovlessH264Clip(), fx::siblingH264Clip()},
                          Case{fx::moovlessHevcClip(), fx::siblingHevcClip()}}) {
        DestinationFolder folder(destination.string());
        ClipExporter exporter(folder, {});
        const std::string name = "rebuilt-" + c.clip.filename().string();
        const auto row = exporter.exportOne(itemFor("m", name, c.clip, {c.sibling}));
        EXPECT_EQ(row.outcome, "repaired_timing_estimated") << row.error.value_or("");
        EXPECT_TRUE(row.rebuilt);
        const fsys::path out = destination / name;
        EXPECT_EQ(fx::decodedFrameCount(out), 20) << out;
        // Decoding the whole clip with ffmpeg reports no error.
        EXPECT_EQ(fx::capture("ffmpeg -nostdin -v error -i '" + out.string() + "' -f null - 2>&1"), "");
        const std::string duration =
            fx::capture("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out.string() + "'");
        EXPECT_NEAR(std::stod(duration), 2.0, 0.15);
    }
}

TEST_F(ClipExporterTest, InterruptedRecordingWithItsOwnParameterSetsKeepsItsOwnTiming) {
    const fsys::path clip = fx::moovlessInbandClip();
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    const auto row = exporter.exportOne(itemFor("m", "own.mp4", clip));
    EXPECT_EQ(row.outcome, "repaired") << row.error.value_or("");
    EXPECT_EQ(fx::decodedFrameCount(destination / "own.mp4"), 20);
}

TEST_F(ClipExporterTest, InterruptedRecordingWithoutSiblingIsCopiedAsFound) {
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    const auto row = exporter.exportOne(itemFor("m", "asis.mp4", fx::moovlessH264Clip()));
    EXPECT_EQ(row.outcome, "published_unverified");
    EXPECT_EQ(fx::sha256File(destination / "asis.mp4"), fx::sha256File(fx::moovlessH264Clip()));
}

TEST_F(ClipExporterTest, OutcomesFollowWhatTheBytesHold) {
    const fsys::path cut = sandbox / "cut.mp4";
    {
        auto bytes = fx::readFile(fx::faststartClip());
        bytes.resize(bytes.size() * 2 / 3);
        fx::writeFile(cut, bytes);
    }
    const fsys::path junk = sandbox / "junk.mp4";
    fx::writeFile(junk, std::vector<uint8_t>(5000, 0x5A));
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    ExportItem unreadable;
    unreadable.clipId = "gone";
    unreadable.wantedName = "gone.mp4";
    unreadable.readError = "IO error: read failed at offset 42";
    ExportItem encrypted = itemFor("enc", "enc.mp4", fx::h264Clip());
    encrypted.encrypted = true;
    const auto rows = exporter.exportAll({itemFor("cut", "cut.mp4", cut), itemFor("junk", "junk.mp4", junk),
                                          unreadable, encrypted, itemFor("cut", "cut.mp4", cut)});
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].outcome, "authentic_partial");
    EXPECT_EQ(rows[1].outcome, "published_unverified");
    EXPECT_EQ(rows[2].outcome, "failed");
    EXPECT_EQ(rows[2].error.value_or(""), "IO error: read failed at offset 42");
    EXPECT_EQ(rows[3].outcome, "skipped_encrypted");
    EXPECT_TRUE(rows[3].skipped);
    EXPECT_EQ(rows[4].outcome, "skipped_duplicate");
    EXPECT_FALSE(fsys::exists(destination / "gone.mp4"));
    EXPECT_FALSE(fsys::exists(destination / "enc.mp4"));
    EXPECT_EQ(fx::sha256File(destination / "cut.mp4"), fx::sha256File(cut));
}

TEST_F(ClipExporterTest, CancelStopsTheBatchBetweenClips) {
    DestinationFolder folder(destination.string());
    media::CancelFlag cancel;
    ClipExporter exporter(folder, cancel);
    const auto rows =
        exporter.exportAll({itemFor("a", "a.mp4", fx::h264Clip()), itemFor("b", "b.mp4", fx::hevcClip()),
                            itemFor("c", "c.mp4", fx::wideClip())},
                           [&](const ExportRow&) { cancel.cancel(); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "published");
    EXPECT_TRUE(fsys::exists(destination / "a.mp4"));
    EXPECT_FALSE(fsys::exists(destination / "b.mp4"));
}

TEST_F(ClipExporterTest, AMissingDestinationIsAClearError) {
    try {
        DestinationFolder folder((sandbox / "missing").string());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("File not found:", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace quintrel::exporting
