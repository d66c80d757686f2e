// A drive whose reads fail at chosen places, as a worn USB stick's do: a FUSE file over a FAT32
// image of real clips fails every read that touches a bad range with EIO. Each case scans it
// through the core, checks every frame of the clips at risk and exports every clip: the clips away
// from the bad sectors come out as a drive that reads well gives them, byte for byte, and the
// clips on them say what could not be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "clip_fixtures.h"
#include "core_ops.h"
#include "fat_image.h"
#include "scan/project_operations.h"
#include "source/unreadable_ranges.h"
#include "store/project_store.h"
#include "teslacam_fixtures.h"

extern char** environ;

namespace quintrel {
namespace {

namespace fsys = std::filesystem;
namespace vt = velmora::testing;
constexpr uint64_t kKiB = 1024;

// One file of the fixture drive, with where its bytes lie on the drive.
struct DriveFile {
    std::string name;
    std::string path;
    fsys::path local;
    bool deleted = false;
    uint64_t driveOffset = 0;  // of its first byte
    uint64_t size = 0;
    uint64_t moovAt = 0;        // in the clip
    uint64_t folderOffset = 0;  // its event folder's first cluster
};

// The fixture drive: clips in event folders, two of them deleted again, on 512-byte clusters.
struct Drive {
    fsys::path image;
    uint64_t fatOffset = 0;
    uint64_t size = 0;
    std::map<std::string, DriveFile> files;  // by a short key
};

// A clip of 60 frames whose noise keeps every frame large (about 450 KB in all), so that 64 KiB
// lie well inside it.
fsys::path noisyClip(const std::string& name, const std::string& pattern) {
    const fsys::path path = clip_fixtures::cacheDir("failing-drive") / name;
    if (fsys::exists(path)) return path;
    fsys::path part = path;
    part += ".part.mp4";
    clip_fixtures::run(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + pattern +
        "=size=160x120:rate=10' -t 6 -vf noise=alls=20:allf=t -c:v libx264 -pix_fmt yuv420p -g 10 '" +
        part.string() + "'");
    fsys::rename(part, path);
    return path;
}

// Every clip in an event folder of its own, the folders made first: no folder grows between the
// clips, so bad sectors in a clip touch no folder. Each clip starts on a 4 KiB boundary of the drive
// with free clusters after it, so that a bad 4 KiB sector touches one clip only.
Drive makeDrive(const fsys::path& dir) {
    Drive d;
    d.image = dir / "drive.img";
    vt::FatImage image(d.image,
                       {.bytes = 48u << 20, .fatBits = 32, .sectorsPerCluster = 1, .label = "TESLADRV"});
    struct Made {
        const char* key;
        const char* event;
        const char* pattern;
        bool deleted;
    };
    const Made made[] = {
        {"first", "2024-05-01_10-00-00", "testsrc2", false},
        {"index", "2024-05-01_10-01-00", "smptebars", false},
        {"middle", "2024-05-01_10-02-00", "rgbtestsrc", false},
        {"clean1", "2024-05-01_10-03-00", "testsrc", false},
        {"clean2", "2024-05-01_10-04-00", "yuvtestsrc", false},
        {"deleted", "2024-05-01_09-58-00", "mandelbrot", true},
        {"deletedClean", "2024-05-01_09-59-00", "smptehdbars", true},
    };
    image.makeFolders({"/TeslaCam", "/TeslaCam/SavedClips"});
    for (const Made& m : made) image.makeFolders({std::string("/TeslaCam/SavedClips/") + m.event});
    std::ifstream boot(d.image, std::ios::binary);
    uint8_t b[512];
    boot.read(reinterpret_cast<char*>(b), sizeof b);
    const uint32_t bps = b[11] | (b[12] << 8), reserved = b[14] | (b[15] << 8);
    const uint32_t fatSectors = b[36] | (b[37] << 8) | (b[38] << 16) | (uint32_t(b[39]) << 24);
    const uint64_t dataOffset = uint64_t(reserved + b[16] * fatSectors) * bps;
    const uint64_t clusterSize = uint64_t(bps) * b[13];
    d.fatOffset = uint64_t(reserved) * bps;
    uint64_t next = dataOffset + (64u << 10);  // past the folders
    for (const Made& m : made) {
        DriveFile f;
        f.name = std::string(m.event) + "-front.mp4";
        f.path = std::string("/TeslaCam/SavedClips/") + m.event + "/" + f.name;
        f.local = noisyClip(f.name, m.pattern);
        f.deleted = m.deleted;
        const auto bytes = clip_fixtures::readFile(f.local);
        f.size = bytes.size();
        f.moovAt = clip_fixtures::topLevelBox(bytes, "moov");
        f.folderOffset =
            dataOffset +
            (image.runs(std::string("/TeslaCam/SavedClips/") + m.event).at(0).first - 2) * clusterSize;
        next = (next + 4095) / 4096 * 4096;
        image.allocateNextAt(uint32_t((next - dataOffset) / clusterSize + 2));
        image.copy(f.local, f.path);
        const auto runs = image.runs(f.path);
        if (runs.size() != 1) throw std::runtime_error("the fixture's clips must lie in one run each");
        f.driveOffset = dataOffset + (runs[0].first - 2) * clusterSize;
        if (f.driveOffset != next) throw std::runtime_error("the fixture's clip is not where it was put");
        next = f.driveOffset + f.size + (16u << 10);
        d.files[m.key] = f;
    }
    for (const auto& [key, f] : d.files)
        if (f.deleted) image.remove(f.path);
    d.size = fsys::file_size(d.image);
    return d;
}

// The FUSE process that serves drive.img with failing reads.
class FailingDrive {
  public:
    FailingDrive(const fsys::path& image, const fsys::path& dir)
        : _control(dir / "bad-ranges"), _mount(dir / "mnt") {
#ifdef VELMORA_FAILING_DRIVE_FUSE
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            _why = "/dev/fuse cannot be opened here";
            return;
        }
        fsys::create_directories(_mount);
        failNothing();
        const std::string program = VELMORA_FAILING_DRIVE_FUSE;
        std::vector<std::string> args = {program, image.string(), _control.string(), _mount.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            _why = "the FUSE program cannot be started";
            return;
        }
        const uint64_t size = fsys::file_size(image);
        // However slowly a loaded machine starts it: the bound only stops a hang.
        for (int i = 0; i < 6000; ++i) {
            struct stat st {};
            if (::stat(path().c_str(), &st) == 0 && uint64_t(st.st_size) == size) return;
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = 0;
                _why = "FUSE cannot be mounted here (the FUSE program ended)";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        _why = "the FUSE mount did not appear";
#else
        (void)image;
        _why = "built without libfuse3";
#endif
    }
    ~FailingDrive() {
        if (_pid <= 0) return;
        std::system(("fusermount3 -u '" + _mount.string() + "' 2>/dev/null").c_str());
        int status = 0;
        for (int i = 0; i < 100 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::waitpid(_pid, &status, WNOHANG) == 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
    }
    bool mounted() const { return _why.empty(); }
    const std::string& why() const { return _why; }
    std::string path() const { return (_mount / "drive.img").string(); }

    void failAt(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
        std::string text;
        for (const auto& [offset, length] : ranges)
            text += std::to_string(offset) + " " + std::to_string(length) + "\n";
        write(text);
    }
    void failEverything() { write("all\n"); }
    void failAfter(int reads) { write("after " + std::to_string(reads) + "\n"); }
    void failNothing() { write(""); }

  private:
    void write(const std::string& text) {
        // A new file each time: the FUSE program sees the change by its time and size.
        const fsys::path next = _control.string() + ".next";
        std::ofstream(next, std::ios::trunc) << text;
        fsys::rename(next, _control);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    fsys::path _control;
    fsys::path _mount;
    pid_t _pid = 0;
    std::string _why;
};

struct Scanned {
    std::vector<store::ClipRecord> clips;
    std::vector<store::ClipRecord> afterExport;   // what the export's reads added to the clips
    std::map<std::string, std::string> exported;  // clip id -> SHA-256 of the exported file
    std::map<std::string, std::string> outcome;   // clip id -> export outcome
    std::map<std::string, std::string> failure;   // clip id -> export error
    scan::TrustVerdict trust;
};

class FailingReads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_root = fsys::temp_directory_path() / ("velmora-failing-drive-" + std::to_string(::getpid()));
        fsys::remove_all(s_root);
        fsys::create_directories(s_root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (s_root / "data").c_str(), 1);
        s_drive = new Drive(makeDrive(s_root));
        s_unchanged = new vt::SourceHashGuard(s_drive->image.string());
        s_fuse = new FailingDrive(s_drive->image, s_root);
        if (!s_fuse->mounted()) return;
        s_baseline = new Scanned(scanAndExport("baseline"));
    }
    static void TearDownTestSuite() {
        // The source is never written, also where its reads fail.
        if (s_unchanged && !s_unchanged->unchanged()) ADD_FAILURE() << "the drive's image changed";
        delete s_unchanged;
        delete s_fuse;
        delete s_baseline;
        delete s_drive;
        fsys::remove_all(s_root);
    }
    void SetUp() override {
        if (!s_fuse->mounted()) GTEST_SKIP() << "no failing drive: " << s_fuse->why();
        s_fuse->failNothing();
    }

    // Scans the FUSE drive, checks its clips at risk and exports every clip the scan listed.
    static Scanned scanAndExport(const std::string& project) {
        Scanned out;
        ops::scanDiskImageDiscovery(s_fuse->path(), project);
        scan::runFinish(std::nullopt, project, false, nullptr);
        out.clips = store::ProjectStore::open(project).loadClips();
        out.trust = scan::storedTrust(project);
        const fsys::path destination = s_root / ("export-" + project);
        fsys::create_directories(destination);
        std::vector<rec::BatchRecoveryClip> batch;
        for (const auto& c : out.clips)
            if (!c.encrypted)
                batch.push_back({c.id, c.diskOffset, c.size, c.originalFilename, c.sourcePath, c.filename});
        const std::string op = "export-" + project;
        ops::beginExportOperation(op);
        const auto result =
            ops::recoverClipsBatch(s_fuse->path(), batch, destination.string(), project, op, {});
        ops::endExportOperation(op);
        for (const auto& row : result.rows) {
            out.outcome[row.clipId] = row.outcome;
            if (!row.unused2.empty())
                out.exported[row.clipId] = vt::sha256OfFile((destination / row.unused2).string());
        }
        for (const auto& f : result.failures) out.failure[f.unused0] = f.error;
        out.afterExport = store::ProjectStore::open(project).loadClips();
        return out;
    }

    static bool touches(const store::ClipRecord& c, uint64_t offset, uint64_t length) {
        for (const auto& e : c.extents)
            if (e.sourceOffset < offset + length && offset < e.sourceOffset + e.length) return true;
        return false;
    }

    static inline fsys::path s_root;
    static inline Drive* s_drive = nullptr;
    static inline FailingDrive* s_fuse = nullptr;
    static inline Scanned* s_baseline = nullptr;
    static inline vt::SourceHashGuard* s_unchanged = nullptr;
};

TEST_F(FailingReads, TheDriveReadsWellWithoutBadSectors) {
    // The baseline every case is measured against: every clip found, intact and byte-exact, the
    // deleted ones too.
    for (const auto& [key, f] : s_drive->files) {
        bool found = false;
        for (const auto& c : s_baseline->clips) {
            if (c.diskOffset != f.driveOffset || c.size != f.size) continue;
            found = true;
            if (!f.deleted) {
                EXPECT_EQ(c.filename, f.name);
            }
            EXPECT_EQ(c.facts.assessment, store::Assessment::intact) << f.name;
            ASSERT_TRUE(s_baseline->exported.count(c.id)) << f.name;
            EXPECT_EQ(s_baseline->exported.at(c.id), vt::sha256OfFile(f.local.string())) << f.name;
        }
        EXPECT_TRUE(found) << f.name;
    }
    EXPECT_EQ(s_baseline->clips.size(), s_drive->files.size());
    EXPECT_EQ(s_baseline->trust.state, scan::TrustState::complete) << s_baseline->trust.detail;
}

struct BadSectors {
    const char* name;
    const char* file;  // the clip the bad sectors lie in, or "" (the FAT)
    enum Where { firstCluster, movieIndex, middle, firstFat, folder } where;
    uint64_t length;
};

class BadSectorCases : public FailingReads, public ::testing::WithParamInterface<BadSectors> {};

TEST_P(BadSectorCases, TheScanGoesOnAndOnlyTheClipsOnTheBadSectorsSaySo) {
    const BadSectors& c = GetParam();
    uint64_t at = 0;
    const DriveFile* hit = nullptr;
    if (c.where == BadSectors::firstFat) {
        at = s_drive->fatOffset + 4 * kKiB;  // entries of the clips' clusters
    } else if (c.where == BadSectors::folder) {
        at = s_drive->files.at(c.file).folderOffset;
    } else {
        hit = &s_drive->files.at(c.file);
        const uint64_t within = c.where == BadSectors::firstCluster ? 0
                                : c.where == BadSectors::movieIndex ? hit->moovAt + 16
                                                                    : hit->size / 2;
        at = hit->driveOffset + within;
        ASSERT_LT(within, hit->size);
    }
    at = at / 4096 * 4096;  // a drive fails whole sectors
    s_fuse->failAt({{at, c.length}});
    const Scanned scanned = scanAndExport(std::string("case-") + c.name);

    std::map<std::string, const store::ClipRecord*> byId;
    for (const auto& r : scanned.clips) byId[r.id] = &r;
    if (c.where == BadSectors::folder) {
        // The folders' entries are gone with their sectors: every clip is found all the same, by
        // its data, and exported byte for byte.
        for (const auto& before : s_baseline->clips) {
            SCOPED_TRACE(before.filename);
            const store::ClipRecord* found = nullptr;
            for (const auto& r : scanned.clips)
                if (r.diskOffset == before.diskOffset && r.size == before.size) found = &r;
            ASSERT_NE(found, nullptr) << "not found by carving";
            ASSERT_TRUE(scanned.exported.count(found->id));
            EXPECT_EQ(scanned.exported.at(found->id), s_baseline->exported.at(before.id));
        }
        EXPECT_EQ(scanned.trust.state, scan::TrustState::degraded);
        EXPECT_TRUE(scanned.trust.liveClipsAffected);
        EXPECT_NE(scanned.trust.detail.find(" of the drive cannot be read ("), std::string::npos)
            << scanned.trust.detail;
        return;
    }
    bool sawHit = false;
    for (const auto& before : s_baseline->clips) {
        SCOPED_TRACE(before.filename);
        if (hit && touches(before, at, c.length)) {
            // The clip on the bad sectors: listed, not intact, saying what and where.
            const store::ClipRecord* listed = nullptr;
            for (const auto& r : scanned.clips)
                if (r.filename == before.filename && r.diskOffset == before.diskOffset) listed = &r;
            ASSERT_NE(listed, nullptr) << "the clip on the bad sectors is not listed";
            sawHit = true;
            EXPECT_NE(listed->facts.assessment, store::Assessment::intact);
            // Once exported every byte was read: the clip says how much and where.
            const store::ClipRecord* after = nullptr;
            for (const auto& r : scanned.afterExport)
                if (r.id == listed->id) after = &r;
            ASSERT_NE(after, nullptr);
            EXPECT_NE(after->facts.assessment, store::Assessment::intact);
            ASSERT_TRUE(after->confidence);
            uint64_t logical = 0, lostAt = 0, lost = 0;
            for (const auto& e : after->extents) {
                const uint64_t a = std::max(e.sourceOffset, at),
                               z = std::min(e.sourceOffset + e.length, at + c.length);
                if (a < z && lost == 0) lostAt = logical + (a - e.sourceOffset);
                if (a < z) lost += z - a;
                logical += e.length;
            }
            const std::string reason = source::amountText(lost) + " at " + source::positionText(lostAt) +
                                       " cannot be read from the drive";
            std::string reasons;
            for (const auto& r : after->confidence->reasons) reasons += "\n  " + r;
            EXPECT_NE(std::find(after->confidence->reasons.begin(), after->confidence->reasons.end(), reason),
                      after->confidence->reasons.end())
                << "no reason \"" << reason << "\" in" << reasons;
            // Exported as what could be read, or failed alone; never called a whole copy.
            EXPECT_NE(scanned.outcome.at(after->id), "published");
            continue;
        }
        // Every clip away from the bad sectors: as without them.
        ASSERT_TRUE(byId.count(before.id)) << "missing";
        EXPECT_EQ(byId.at(before.id)->facts.assessment, before.facts.assessment);
        EXPECT_EQ(scanned.outcome.at(before.id), s_baseline->outcome.at(before.id));
        ASSERT_TRUE(scanned.exported.count(before.id))
            << (scanned.failure.count(before.id) ? scanned.failure.at(before.id) : std::string());
        EXPECT_EQ(scanned.exported.at(before.id), s_baseline->exported.at(before.id)) << "not byte-exact";
    }
    if (hit) {
        EXPECT_TRUE(sawHit);
    }
    // The scan's result says that a part of the drive could not be read.
    EXPECT_EQ(scanned.trust.state, scan::TrustState::degraded);
    EXPECT_NE(scanned.trust.detail.find(" of the drive cannot be read ("), std::string::npos)
        << scanned.trust.detail;
    if (c.where == BadSectors::firstFat) {
        EXPECT_NE(scanned.trust.detail.find("4 KiB of it in the boot sectors and allocation tables"),
                  std::string::npos)
            << scanned.trust.detail;
    }
    // Of what the scan read: the listing reads only part of a live clip.
    const uint64_t unreadable = std::stoull(
        store::ProjectStore::open(std::string("case-") + c.name).meta("unreadable_bytes").value_or("0"));
    EXPECT_GT(unreadable, 0u);
    EXPECT_LE(unreadable, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Drive, BadSectorCases,
    ::testing::Values(BadSectors{"LiveFirstCluster", "first", BadSectors::firstCluster, 4 * kKiB},
                      BadSectors{"LiveMovieIndex", "index", BadSectors::movieIndex, 4 * kKiB},
                      BadSectors{"InsideADeletedClip", "deleted", BadSectors::middle, 64 * kKiB},
                      BadSectors{"MiddleOfALiveClip", "middle", BadSectors::middle, 64 * kKiB},
                      BadSectors{"FirstFat", "", BadSectors::firstFat, 4 * kKiB},
                      BadSectors{"EventFolders", "clean1", BadSectors::folder, 4 * kKiB}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(FailingReads, ADriveThatStopsAnsweringEndsTheScanAndTheNextScanWorks) {
    s_fuse->failEverything();
    std::string error;
    try {
        ops::scanDiskImageDiscovery(s_fuse->path(), "stopped");
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error,
              "IO error: the drive stopped answering at 0 bytes of " + source::positionText(s_drive->size));
    // Nothing half-written is kept.
    EXPECT_FALSE(store::ProjectStore::exists("stopped") &&
                 !store::ProjectStore::open("stopped").loadClips().empty());

    // An export from it fails clip by clip with the same words and leaves no file behind.
    const fsys::path destination = s_root / "export-stopped";
    fsys::create_directories(destination);
    std::vector<rec::BatchRecoveryClip> batch;
    for (const auto& c : s_baseline->clips)
        batch.push_back({c.id, c.diskOffset, c.size, c.originalFilename, c.sourcePath, c.filename});
    ops::beginExportOperation("export-stopped");
    const auto result =
        ops::recoverClipsBatch(s_fuse->path(), batch, destination.string(), "baseline", "export-stopped", {});
    ops::endExportOperation("export-stopped");
    EXPECT_EQ(result.saved, 0);
    EXPECT_EQ(result.failed, int64_t(batch.size()));
    // The first clips may fail on their own unreadable bytes before the run of failures says more.
    size_t stopped = 0;
    for (const auto& f : result.failures) {
        const bool saysStopped = f.error.rfind("IO error: the drive stopped answering at ", 0) == 0;
        stopped += saysStopped;
        EXPECT_TRUE(saysStopped || (f.error.rfind("IO error: ", 0) == 0 &&
                                    f.error.find(" cannot be read from the drive") != std::string::npos))
            << f.error;
    }
    EXPECT_GT(stopped, 0u);
    EXPECT_TRUE(fsys::is_empty(destination));

    s_fuse->failNothing();
    ops::scanDiskImageDiscovery(s_fuse->path(), "stopped");
    scan::runFinish(std::nullopt, "stopped", false, nullptr);
    EXPECT_EQ(store::ProjectStore::open("stopped").loadClips().size(), s_baseline->clips.size());
}

TEST_F(FailingReads, ADrivePulledOutMidScanEndsTheScanWhereItStopped) {
    // The volume and its folders read; then the drive goes away.
    s_fuse->failAfter(40);
    std::string error;
    try {
        ops::scanDiskImageDiscovery(s_fuse->path(), "pulled");
        scan::runFinish(std::nullopt, "pulled", false, nullptr);
    } catch (const std::exception& e) {
        error = e.what();
    }
    const std::string prefix = "IO error: the drive stopped answering at ";
    const std::string suffix = " of " + source::positionText(s_drive->size);
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    ASSERT_GT(error.size(), prefix.size() + suffix.size());
    EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix);
    EXPECT_NE(error.substr(prefix.size(), 7), "0 bytes") << "it answered at first";
    EXPECT_FALSE(store::ProjectStore::exists("pulled") &&
                 !store::ProjectStore::open("pulled").loadClips().empty());
}

}  // namespace
}  // namespace quintrel
