// Read-only sources: image files, windows of them, memory, and mounted folder trees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "fs_test_support.h"
#include "source/memory_block_source.h"
#include "source/mounted_folder_source.h"
#include "source/source_error.h"
#include "source/window_block_source.h"

using namespace quintrel::source;
namespace stdfs = std::filesystem;

namespace {

std::string scratchDir(const std::string& name) {
    std::string dir = velmora::testing::fixtureRoot() + "/source-test/" + name;
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

std::vector<uint8_t> patternBytes(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(42);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The access mode of every descriptor this process holds on path, from /proc.
std::vector<int> openModesOf(const std::string& path) {
    std::vector<int> modes;
    for (const auto& fd : stdfs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = stdfs::read_symlink(fd.path(), ec);
        if (ec || target != stdfs::canonical(path)) continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        std::string key;
        while (info >> key) {
            if (key == "flags:") {
                std::string octal;
                info >> octal;
                modes.push_back(std::stoi(octal, nullptr, 8) & O_ACCMODE);
            }
        }
    }
    return modes;
}

TEST(FileBlockSource, ReadsPositionedRangesAndStopsAtTheEnd) {
    std::string dir = scratchDir("reads");
    auto bytes = patternBytes(100000);
    writeFile(dir + "/disk.img", bytes);
    auto src = FileBlockSource::open(dir + "/disk.img");
    EXPECT_EQ(src->size(), bytes.size());
    EXPECT_EQ(src->kind(), SourceKind::imageFile);

    std::vector<uint8_t> buf(5000);
    ASSERT_EQ(src->readAt(12345, buf.data(), buf.size()), buf.size());
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 12345));
    EXPECT_EQ(src->readAt(bytes.size() - 100, buf.data(), buf.size()), 100u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, bytes.end() - 100));
    EXPECT_EQ(src->readAt(bytes.size(), buf.data(), buf.size()), 0u);
    EXPECT_EQ(src->readAt(UINT64_MAX - 10, buf.data(), buf.size()), 0u);
    EXPECT_FALSE(src->readExact(bytes.size() - 1, buf.data(), 2));
}

TEST(FileBlockSource, ServesConcurrentReadersTheSameBytes) {
    std::string dir = scratchDir("concurrent");
    auto bytes = patternBytes(1 << 20);
    writeFile(dir + "/disk.img", bytes);
    auto src = FileBlockSource::open(dir + "/disk.img");
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<uint8_t> buf(7777);
            for (int i = 0; i < 300; ++i) {
                uint64_t off = rng() % bytes.size();
                size_t n = src->readAt(off, buf.data(), buf.size());
                if (n != std::min<size_t>(buf.size(), bytes.size() - off) ||
                    !std::equal(buf.begin(), buf.begin() + static_cast<long>(n),
                                bytes.begin() + static_cast<long>(off)))
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(FileBlockSource, OpensReadOnlyAndLeavesTheFileUnchanged) {
    std::string dir = scratchDir("readonly");
    writeFile(dir + "/disk.img", patternBytes(65536));
    ::chmod((dir + "/disk.img").c_str(), 0444);
    struct stat before {};
    ::stat((dir + "/disk.img").c_str(), &before);
    velmora::testing::SourceHashGuard guard(dir + "/disk.img");
    {
        auto src = FileBlockSource::open(dir + "/disk.img");
        std::vector<uint8_t> buf(4096);
        src->readAt(0, buf.data(), buf.size());
        src->adviseSequential(0, src->size());
        auto modes = openModesOf(dir + "/disk.img");
        ASSERT_EQ(modes.size(), 1u);
        EXPECT_EQ(modes[0], O_RDONLY);
    }
    EXPECT_TRUE(openModesOf(dir + "/disk.img").empty()) << "descriptor leaked";
    struct stat after {};
    ::stat((dir + "/disk.img").c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_TRUE(guard.unchanged());
}

TEST(FileBlockSource, ErrorsCarryThePrefixTheAppClassifies) {
    std::string dir = scratchDir("errors");
    struct Case {
        std::string path;
        SourceErrorKind kind;
        const char* prefix;
    };
    std::vector<Case> cases = {
        {dir + "/missing.img", SourceErrorKind::fileNotFound, "File not found:"},
        {dir + "/missing-folder/disk.img", SourceErrorKind::fileNotFound, "File not found:"},
        {"", SourceErrorKind::fileNotFound, "File not found:"},
        {dir, SourceErrorKind::ioError, "IO error:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            FileBlockSource::open(c.path);
            ADD_FAILURE() << "opened";
        } catch (const SourceError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
    EXPECT_FALSE(stdfs::exists(dir + "/missing.img")) << "a source must never be created";
}

TEST(FileBlockSource, ErrnoValuesMapToTheAppsCategories) {
    struct Case {
        int err;
        const char* prefix;
    };
    for (const Case& c :
         {Case{ENOENT, "File not found:"}, Case{ENXIO, "File not found:"}, Case{EACCES, "Access denied:"},
          Case{EPERM, "Access denied:"}, Case{EIO, "IO error:"}, Case{EBUSY, "IO error:"}}) {
        try {
            throwForErrno(c.err, "cannot open", "/dev/sdz");
        } catch (const SourceError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.err << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("/dev/sdz"), std::string::npos);
        }
    }
}

TEST(FileBlockSource, ClassifiesImagesDevicesAndFolders) {
    std::string dir = scratchDir("classify");
    writeFile(dir + "/disk.dmg", patternBytes(10));
    EXPECT_EQ(classifySourcePath(dir + "/disk.dmg"), SourceKind::imageFile);
    EXPECT_EQ(classifySourcePath(dir), SourceKind::mountedFolder);
    EXPECT_EQ(classifySourcePath("/dev/null"), SourceKind::rawDevice);
    EXPECT_THROW(classifySourcePath(dir + "/nope"), SourceError);
    // A character device opens as a raw device and reads like one.
    auto null = FileBlockSource::open("/dev/zero");
    EXPECT_EQ(null->kind(), SourceKind::rawDevice);
}

TEST(WindowBlockSource, ClipsReadsToTheWindow) {
    auto bytes = patternBytes(10000);
    auto base = std::make_shared<MemoryBlockSource>(bytes);
    WindowBlockSource w(base, 1000, 500);
    EXPECT_EQ(w.size(), 500u);
    std::vector<uint8_t> buf(1000);
    EXPECT_EQ(w.readAt(400, buf.data(), buf.size()), 100u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, bytes.begin() + 1400));
    EXPECT_EQ(w.readAt(500, buf.data(), 10), 0u);
    WindowBlockSource pastEnd(base, 9990, 500);
    EXPECT_EQ(pastEnd.size(), 10u);
    WindowBlockSource outside(base, 20000, 500);
    EXPECT_EQ(outside.size(), 0u);
}

class MountedFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _root = scratchDir("mounted") + "/drive";
        _outside = stdfs::path(_root).parent_path().string() + "/outside";
        stdfs::create_directories(_root + "/TeslaCam/RecentClips");
        stdfs::create_directories(_root + "/TeslaCam/SavedClips/2024-05-01_10-05-12");
        stdfs::create_directories(_root + "/Music");
        stdfs::create_directories(_outside);
        writeFile(_root + "/TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4", patternBytes(3000));
        writeFile(_root + "/TeslaCam/SavedClips/2024-05-01_10-05-12/event.json", {'{', '}'});
        writeFile(_root + "/Music/song.mp3", patternBytes(10));
        writeFile(_outside + "/secret.txt", {'s'});
        stdfs::create_symlink(_outside, _root + "/TeslaCam/escape");
        stdfs::create_symlink(_outside + "/secret.txt", _root + "/TeslaCam/RecentClips/link.mp4");
        stdfs::create_symlink(_root, _root + "/TeslaCam/loop");
    }
    std::string _root;
    std::string _outside;
};

TEST_F(MountedFolderTest, WalksFilesAndFoldersButNeverLinks) {
    MountedFolderSource folder(_root);
    std::vector<std::string> paths;
    EXPECT_EQ(folder.walk({},
                          [&](const FolderEntry& e) {
                              paths.push_back(e.relativePath + (e.isDirectory ? "/" : ""));
                              return true;
                          }),
              0u);
    std::vector<std::string> expected = {
        "Music/",
        "Music/song.mp3",
        "TeslaCam/",
        "TeslaCam/RecentClips/",
        "TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4",
        "TeslaCam/SavedClips/",
        "TeslaCam/SavedClips/2024-05-01_10-05-12/",
        "TeslaCam/SavedClips/2024-05-01_10-05-12/event.json",
    };
    EXPECT_EQ(paths, expected);
}

TEST_F(MountedFolderTest, OnlyUnderLimitsTheWalkAndMatchesAnyCase) {
    MountedFolderSource folder(_root);
    FolderWalkOptions options;
    options.onlyUnder = {"teslacam/recentclips"};
    std::vector<std::string> paths;
    folder.walk(options, [&](const FolderEntry& e) {
        paths.push_back(e.relativePath);
        return true;
    });
    EXPECT_EQ(paths, (std::vector<std::string>{"TeslaCam", "TeslaCam/RecentClips",
                                               "TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4"}));
    std::vector<FolderEntry> seen;
    folder.walk({}, [&](const FolderEntry& e) {
        seen.push_back(e);
        return seen.size() < 2;
    });
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(MountedFolderTest, OpensFilesByTheirRelativePathOnly) {
    MountedFolderSource folder(_root);
    auto clip = folder.openFile("TeslaCam/RecentClips/2024-05-01_10-00-00-front.mp4");
    EXPECT_EQ(clip->size(), 3000u);
    std::vector<uint8_t> buf(3000);
    EXPECT_EQ(clip->readAt(0, buf.data(), buf.size()), 3000u);
    EXPECT_EQ(buf, patternBytes(3000));

    for (const std::string bad :
         {"../outside/secret.txt", "TeslaCam/../../outside/secret.txt", "TeslaCam/escape/secret.txt",
          "TeslaCam/RecentClips/link.mp4", "/etc/passwd", "TeslaCam//RecentClips", "", "TeslaCam",
          "TeslaCam/RecentClips/none.mp4"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(folder.openFile(bad), SourceError);
    }
    try {
        folder.openFile("TeslaCam/RecentClips/none.mp4");
    } catch (const SourceError& e) {
        EXPECT_EQ(e.kind(), SourceErrorKind::fileNotFound);
    }
}

TEST_F(MountedFolderTest, ListsOneFolder) {
    MountedFolderSource folder(_root);
    auto recent = folder.list("TeslaCam/RecentClips");
    ASSERT_TRUE(recent);
    ASSERT_EQ(recent->size(), 1u);
    EXPECT_EQ((*recent)[0].name, "2024-05-01_10-00-00-front.mp4");
    EXPECT_EQ((*recent)[0].size, 3000u);
    EXPECT_FALSE(folder.list("TeslaCam/escape").has_value());
    EXPECT_FALSE(folder.list("Nope").has_value());
    EXPECT_EQ(folder.list("")->size(), 2u);
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(MountedFolderTest, AVisitThatThrowsLeavesNoFolderOpen) {
    stdfs::create_directories(_root + "/TeslaCam/SavedClips/a/b/c/d");
    writeFile(_root + "/TeslaCam/SavedClips/a/b/c/d/deep.mp4", patternBytes(10));
    MountedFolderSource folder(_root);
    const size_t before = openDescriptors();
    EXPECT_THROW(folder.walk({},
                             [](const FolderEntry& e) {
                                 if (e.name == "deep.mp4") throw std::runtime_error("stop");
                                 return true;
                             }),
                 std::runtime_error);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(MountedFolderTest, RefusesRootsThatAreNotFolders) {
    try {
        MountedFolderSource missing(_root + "/nothing");
        ADD_FAILURE();
    } catch (const SourceError& e) {
        EXPECT_EQ(e.kind(), SourceErrorKind::fileNotFound);
    }
    try {
        MountedFolderSource file(_root + "/Music/song.mp3");
        ADD_FAILURE();
    } catch (const SourceError& e) {
        EXPECT_EQ(e.kind(), SourceErrorKind::ioError);
    }
}

}  // namespace
