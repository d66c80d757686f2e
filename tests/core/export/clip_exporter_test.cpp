#include "export/clip_exporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "export/verified_copier.h"
#include "frame_damage.h"
#include "media/clip_source.h"
#include "media/thumbnail_maker.h"
#include "media_fixtures.h"
#include "runtime/runtime.h"
#include "source/file_block_source.h"
#include "source/memory_block_source.h"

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
        EXPECT_EQ(row.outcome, ExportOutcome::published) << row.error.value_or("");
        EXPECT_FALSE(row.uniqueFilename);
    }
    EXPECT_EQ(fx::sha256File(destination / "2024-05-01_10-00-00-front.mp4"), fx::sha256File(fx::h264Clip()));
    EXPECT_EQ(fx::sha256File(destination / "2024-05-01_10-00-00-back.mp4"), fx::sha256File(fx::hevcClip()));
    EXPECT_EQ(rows[0].bytes, std::filesystem::file_size(fx::h264Clip()));
}

// The threads of this process now.
int processThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Exports and thumbnail batches all run as jobs of the core's pool, as the operations run them:
// their proofs and helpers are pool jobs too, so the process never holds more threads than the
// pool's own bound, however many run at once.
TEST_F(ClipExporterTest, ManyExportsAndThumbnailBatchesAtOnceStayWithinThePoolsThreads) {
    constexpr int kExports = 20, kBatches = 20, kClips = 6;
    std::vector<ExportItem> items;
    std::vector<media::ThumbnailJob> jobs;
    for (int i = 0; i < kClips; ++i) {
        const auto clip = i % 2 ? fx::hevcClip() : fx::h264Clip();
        items.push_back(itemFor("c" + std::to_string(i), "clip-" + std::to_string(i) + ".mp4", clip));
        jobs.push_back({"c" + std::to_string(i), wholeFile(clip), {}, {}});
    }
    // An interrupted recording, whose index is rebuilt by decoding it.
    items.push_back(itemFor("cut", "cut.mp4", fx::moovlessH264Clip(), {fx::siblingH264Clip()}));
    std::vector<std::unique_ptr<DestinationFolder>> folders;
    for (int e = 0; e < kExports; ++e) {
        const auto dir = sandbox / ("out-" + std::to_string(e));
        fsys::create_directories(dir);
        folders.push_back(std::make_unique<DestinationFolder>(dir.string()));
    }
    const int outside = processThreads() - runtime::workerThreadCount();
    std::atomic<int> left{kExports + kBatches};
    std::atomic<int> published{0}, thumbnails{0};
    for (int e = 0; e < kExports; ++e) {
        runtime::submitJob([&, e] {
            ClipExporter exporter(*folders[size_t(e)], {});
            for (const auto& row : exporter.exportAll(items))
                if (row.outcome == ExportOutcome::published || row.rebuilt) ++published;
            --left;
        });
    }
    for (int b = 0; b < kBatches; ++b) {
        runtime::submitJob([&] {
            for (const auto& out : media::ThumbnailMaker{160, 90}.makeAll(jobs))
                if (out.jpeg) ++thumbnails;
            --left;
        });
    }
    int most = 0;
    while (left.load() > 0) {
        most = std::max(most, processThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(published.load(), kExports * (kClips + 1));
    EXPECT_EQ(thumbnails.load(), kBatches * kClips);
    EXPECT_LE(most, outside + runtime::workerThreadLimit()) << "threads outside the pool: " << outside;
    std::printf(
        "%d exports and %d thumbnail batches at once: at most %d threads (%d outside the pool, "
        "the pool's bound %d)\n",
        kExports, kBatches, most, outside, runtime::workerThreadLimit());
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
    EXPECT_EQ(row.outcome, ExportOutcome::published);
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
        EXPECT_EQ(row.outcome, ExportOutcome::published) << row.wantedName << ": " << row.error.value_or("");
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
        EXPECT_EQ(row.outcome, ExportOutcome::repairedTimingEstimated) << row.error.value_or("");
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
    EXPECT_EQ(row.outcome, ExportOutcome::repaired) << row.error.value_or("");
    EXPECT_EQ(fx::decodedFrameCount(destination / "own.mp4"), 20);
}

TEST_F(ClipExporterTest, InterruptedRecordingWithoutSiblingIsCopiedAsFound) {
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    const auto row = exporter.exportOne(itemFor("m", "asis.mp4", fx::moovlessH264Clip()));
    EXPECT_EQ(row.outcome, ExportOutcome::publishedUnverified);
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
    EXPECT_EQ(rows[0].outcome, ExportOutcome::authenticPartial);
    EXPECT_EQ(rows[1].outcome, ExportOutcome::publishedUnverified);
    EXPECT_EQ(rows[2].outcome, ExportOutcome::failed);
    EXPECT_EQ(rows[2].error.value_or(""), "IO error: read failed at offset 42");
    EXPECT_EQ(rows[3].outcome, ExportOutcome::skippedEncrypted);
    EXPECT_TRUE(rows[3].skipped);
    EXPECT_EQ(rows[4].outcome, ExportOutcome::skippedDuplicate);
    EXPECT_FALSE(fsys::exists(destination / "gone.mp4"));
    EXPECT_FALSE(fsys::exists(destination / "enc.mp4"));
    EXPECT_EQ(fx::sha256File(destination / "cut.mp4"), fx::sha256File(cut));
}

// A clip whose every NAL length and header reads right but whose slices FFmpeg cannot decode: the
// copy's check decodes its first frames and counts the decoder's errors, also after a clip of the
// same decoder set-up decoded, so it is not published as a clip that plays.
TEST_F(ClipExporterTest, ACopyWhoseFramesTheDecoderRefusesIsNotPublished) {
    namespace fd = testing::frame_damage;
    const std::vector<uint8_t> healthy = fx::readFile(fx::h264Clip());
    std::vector<uint8_t> scrambled = healthy;
    for (const auto& sample : fd::videoIndexOf(healthy).samples)
        fd::forEachSlicePayload(healthy, sample, false, [&](size_t begin, size_t end) {
            fd::randomize(scrambled, begin, end, unsigned(begin));
            // No zero byte: nothing an encoder never writes, so the framing still reads right.
            for (size_t i = begin; i < end; ++i) scrambled[i] = scrambled[i] ? scrambled[i] : 0x5A;
        });
    const fsys::path bad = sandbox / "scrambled.mp4";
    fx::writeFile(bad, scrambled);
    ASSERT_TRUE(fd::ffmpegReportsErrors(bad)) << "ffmpeg decodes the scrambled slices";
    DestinationFolder folder(destination.string());
    ClipExporter exporter(folder, {});
    const auto rows =
        exporter.exportAll({itemFor("good", "good.mp4", fx::h264Clip()), itemFor("bad", "bad.mp4", bad)});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].outcome, ExportOutcome::published);
    EXPECT_NE(rows[1].outcome, ExportOutcome::published);
    EXPECT_TRUE(rows[1].saved()) << "copied as found";
}

// A clip's bytes that raise the cancel flag as soon as they are read.
class CancellingBytes final : public mp4::ByteSource {
  public:
    CancellingBytes(std::shared_ptr<const mp4::ByteSource> bytes, media::CancelFlag cancel)
        : _bytes(std::move(bytes)), _cancel(std::move(cancel)) {}
    uint64_t size() const override { return _bytes->size(); }
    std::string describe() const override { return _bytes->describe(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        _cancel.cancel();
        return _bytes->readAt(offset, buffer, length);
    }

  private:
    std::shared_ptr<const mp4::ByteSource> _bytes;
    media::CancelFlag _cancel;
};

TEST_F(ClipExporterTest, CancelStopsTheBatchBetweenClips) {
    DestinationFolder folder(destination.string());
    media::CancelFlag cancel;
    ClipExporter exporter(folder, cancel);
    auto b = itemFor("b", "b.mp4", fx::hevcClip());
    b.bytes = std::make_shared<CancellingBytes>(b.bytes, cancel);
    std::vector<std::string> reported;
    const auto rows =
        exporter.exportAll({itemFor("a", "a.mp4", fx::h264Clip()), b, itemFor("c", "c.mp4", fx::wideClip())},
                           [&](const ExportRow& row) { reported.push_back(row.clipId); });
    // The clip being written when the cancel came is finished and proven; the next is not begun.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(reported, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rows[0].outcome, ExportOutcome::published);
    EXPECT_EQ(rows[1].outcome, ExportOutcome::published);
    EXPECT_EQ(fx::sha256File(destination / "b.mp4"), fx::sha256File(fx::hevcClip()));
    EXPECT_FALSE(fsys::exists(destination / "c.mp4"));
}

std::vector<uint8_t> noise(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

TEST_F(ClipExporterTest, CopiesAreExactAcrossPieceBoundaries) {
    constexpr size_t kPiece = VerifiedCopier::kPiece;
    DestinationFolder folder(destination.string());
    for (const size_t size : {size_t(0), size_t(1), kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 4097}) {
        SCOPED_TRACE(size);
        const auto bytes = noise(size, unsigned(size));
        const source::MemoryBlockSource from(bytes);
        const auto file = folder.create("copy-" + std::to_string(size));
        const CopyReport report = VerifiedCopier::copy(from, file.fd.get());
        EXPECT_EQ(report.bytes, size);
        Sha256 sha;
        sha.update(bytes.data(), bytes.size());
        EXPECT_EQ(report.digest, sha.finish());
        EXPECT_NO_THROW(VerifiedCopier::confirmOnMedium(file.fd.get(), report));
        EXPECT_EQ(fx::readFile(destination / file.name), bytes);
    }
}

// How a kind of destination is made and mounted.
struct DestinationKind {
    const char* name;
    const char* mkfs;
    const char* mountOptions;  // for the kernel's driver
    bool fuse = false;         // mounted by a user-space driver from a loop device
};

// A fresh file system on a loop device, mounted below the sandbox; not mounted where this machine
// lacks its driver or the rights.
class LoopMount {
  public:
    LoopMount(const fsys::path& sandbox, const DestinationKind& kind)
        : image(sandbox / "medium.img"), mount(sandbox / "mnt") {
        fsys::create_directories(mount);
        fx::run("truncate -s 48M '" + image.string() + "' && " + kind.mkfs + " '" + image.string() +
                "' > /dev/null");
        if (::geteuid() != 0) return;
        if (kind.fuse) {
            if (FILE* p = ::popen(("losetup -f --show '" + image.string() + "' 2>/dev/null").c_str(), "r")) {
                char line[256] = {};
                if (std::fgets(line, sizeof line, p)) _device = std::string(line, std::strcspn(line, "\n"));
                ::pclose(p);
            }
            mounted =
                !_device.empty() && shell("mount.exfat-fuse '" + _device + "' '" + mount.string() + "'");
        } else {
            mounted = shell(std::string("mount -o loop,") + kind.mountOptions + " '" + image.string() +
                            "' '" + mount.string() + "'");
        }
    }
    ~LoopMount() {
        if (mounted) shell("umount '" + mount.string() + "'");
        if (!_device.empty()) shell("losetup -d '" + _device + "'");
    }

    fsys::path image;
    fsys::path mount;
    bool mounted = false;

  private:
    static bool shell(const std::string& command) {
        return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
    }

    std::string _device;
};

// A destination on a loop device: the test changes the medium behind the page cache's back.
class MediumTest : public ClipExporterTest {
  protected:
    void SetUp() override {
        ClipExporterTest::SetUp();
        loop.emplace(sandbox, DestinationKind{"ext4", "mkfs.ext4 -q -F", "rw"});
        if (!loop->mounted) GTEST_SKIP() << "no loop mount here";
        image = loop->image;
        mount = loop->mount;
    }
    void TearDown() override {
        loop.reset();
        ClipExporterTest::TearDown();
    }

    std::optional<LoopMount> loop;
    fsys::path image;
    fsys::path mount;
};

TEST_F(MediumTest, ACopyIsProvenByWhatTheMediumHoldsNotByThePageCache) {
    const auto bytes = noise(3u << 20, 7);
    const source::MemoryBlockSource from(bytes);
    DestinationFolder folder(mount.string());
    const auto file = folder.create("copy.bin");
    const CopyReport report = VerifiedCopier::copy(from, file.fd.get());
    ASSERT_NO_THROW(VerifiedCopier::confirmOnMedium(file.fd.get(), report));

    // The whole copy back in the page cache, then one byte changed on the medium only.
    EXPECT_EQ(fx::readFile(mount / "copy.bin"), bytes);
    const auto medium = fx::readFile(image);
    const auto probe = bytes.begin() + (1u << 20);
    const auto at = std::search(medium.begin(), medium.end(), probe, probe + 1024);
    ASSERT_NE(at, medium.end());
    const int imageFd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(imageFd, 0);
    const uint8_t flipped = uint8_t(*at ^ 0x01);
    ASSERT_EQ(::pwrite(imageFd, &flipped, 1, off_t(at - medium.begin())), 1);
    ::close(imageFd);

    try {
        VerifiedCopier::confirmOnMedium(file.fd.get(), report);
        FAIL() << "the changed medium went unnoticed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "IO error: the copy on the destination differs from the source");
    }
}

// Destinations of the kinds a user exports to; each file system takes direct writes its own way.
class DestinationKindTest : public ClipExporterTest, public ::testing::WithParamInterface<DestinationKind> {
  protected:
    void SetUp() override {
        ClipExporterTest::SetUp();
        loop.emplace(sandbox, GetParam());
        if (!loop->mounted) GTEST_SKIP() << "no " << GetParam().name << " mount here";
    }
    void TearDown() override {
        loop.reset();
        ClipExporterTest::TearDown();
    }

    std::vector<ExportItem> noiseItems(const std::vector<size_t>& sizes) {
        std::vector<ExportItem> items;
        for (size_t i = 0; i < sizes.size(); ++i) {
            ExportItem item;
            item.clipId = std::to_string(i);
            item.wantedName = "n-" + std::to_string(i) + ".bin";
            item.bytes = std::make_shared<source::MemoryBlockSource>(noise(sizes[i], unsigned(i + 1)));
            items.push_back(std::move(item));
        }
        return items;
    }

    std::optional<LoopMount> loop;
};

TEST_P(DestinationKindTest, CopiesOfEveryLengthAreExact) {
    constexpr size_t kPiece = VerifiedCopier::kPiece;
    const auto items = noiseItems({1, 4095, 4096, 4097, kPiece - 1, kPiece + 1, 2 * kPiece + 4097});
    DestinationFolder folder(loop->mount.string());
    ClipExporter exporter(folder, {});
    const auto rows = exporter.exportAll(items);
    ASSERT_EQ(rows.size(), items.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(items[i].bytes->size());
        EXPECT_EQ(rows[i].clipId, items[i].clipId);
        EXPECT_EQ(rows[i].outcome, ExportOutcome::publishedUnverified) << rows[i].error.value_or("");
        EXPECT_EQ(rows[i].bytes, items[i].bytes->size());
        std::vector<uint8_t> expected(items[i].bytes->size());
        items[i].bytes->readAt(0, expected.data(), expected.size());
        EXPECT_EQ(fx::readFile(loop->mount / rows[i].writtenName), expected);
    }
}

TEST_P(DestinationKindTest, AFullDestinationFailsTheClipsThatDidNotFitAndKeepsNoPartOfThem) {
    const auto items = noiseItems({16u << 20, 16u << 20, 16u << 20, 16u << 20});
    DestinationFolder folder(loop->mount.string());
    ClipExporter exporter(folder, {});
    const auto rows = exporter.exportAll(items);
    ASSERT_EQ(rows.size(), items.size());
    size_t failed = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].clipId, items[i].clipId);
        if (rows[i].saved()) {
            std::vector<uint8_t> expected(items[i].bytes->size());
            items[i].bytes->readAt(0, expected.data(), expected.size());
            EXPECT_EQ(fx::readFile(loop->mount / rows[i].writtenName), expected);
            continue;
        }
        ++failed;
        EXPECT_EQ(rows[i].error.value_or(""), "IO error: no space left on the destination");
        EXPECT_TRUE(rows[i].writtenName.empty());
    }
    EXPECT_GE(failed, 1u);
    auto files = listTree(loop->mount);
    files.erase("lost+found");
    EXPECT_EQ(files.size(), rows.size() - failed);
}

// ext4 takes direct writes; in data=journal mode it refuses them; ext2 maps blocks without extents;
// FAT and exFAT drivers turn a direct write that grows a file into a buffered one.
INSTANTIATE_TEST_SUITE_P(FileSystems, DestinationKindTest,
                         ::testing::Values(DestinationKind{"ext4", "mkfs.ext4 -q -F", "rw"},
                                           DestinationKind{"ext4_journalled", "mkfs.ext4 -q -F",
                                                           "data=journal"},
                                           DestinationKind{"ext2", "mkfs.ext2 -q -F", "rw"},
                                           DestinationKind{"vfat", "mkfs.vfat", "rw"},
                                           DestinationKind{"exfat", "mkfs.exfat", "", true}),
                         [](const auto& kind) { return std::string(kind.param.name); });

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
