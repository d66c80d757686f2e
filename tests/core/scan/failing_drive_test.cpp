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

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "clip_fixtures.h"
#include "core_ops.h"
#include "exfat_image.h"
#include "fat_image.h"
#include "fs/volume_detector.h"
#include "scan/project_operations.h"
#include "source/drive_map.h"
#include "source/file_block_source.h"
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
    bool interrupted = false;  // a recording cut short: no movie index
    uint64_t driveOffset = 0;  // of its first byte
    uint64_t size = 0;
    uint64_t moovAt = 0;            // in the clip
    uint64_t folderOffset = 0;      // its event folder's first cluster
    std::vector<uint64_t> records;  // where its directory records lie on the drive
};

// The fixture drive: clips in event folders, two of them deleted again, on 512-byte clusters.
struct Drive {
    fsys::path image;
    uint64_t fatOffset = 0;
    uint64_t fatBytes = 0;  // of one copy; the second follows
    uint64_t dataOffset = 0;
    uint64_t clusterSize = 0;
    uint64_t size = 0;
    std::map<std::string, DriveFile> files;                      // by a short key
    std::vector<std::pair<uint32_t, uint32_t>> recentClipsRuns;  // the cluster runs of RecentClips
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

// A short clip of 20 frames, for a folder of many.
fsys::path shortClip(const std::string& name, const std::string& pattern) {
    const fsys::path path = clip_fixtures::cacheDir("failing-drive") / name;
    if (fsys::exists(path)) return path;
    fsys::path part = path;
    part += ".part.mp4";
    clip_fixtures::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + pattern +
                       "=size=160x120:rate=10' -t 2 -c:v libx264 -pix_fmt yuv420p -g 10 '" + part.string() +
                       "'");
    fsys::rename(part, path);
    return path;
}

constexpr int kRecentClips = 14;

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
        bool interrupted = false;
    };
    const Made made[] = {
        {"first", "2024-05-01_10-00-00", "testsrc2", false},
        {"index", "2024-05-01_10-01-00", "smptebars", false},
        {"middle", "2024-05-01_10-02-00", "rgbtestsrc", false},
        {"clean1", "2024-05-01_10-03-00", "testsrc", false},
        {"clean2", "2024-05-01_10-04-00", "yuvtestsrc", false},
        {"deleted", "2024-05-01_09-58-00", "mandelbrot", true},
        {"deletedClean", "2024-05-01_09-59-00", "smptehdbars", true},
        {"interrupted", "2024-05-01_10-05-00", "testsrc2", false, true},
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
    d.fatBytes = uint64_t(fatSectors) * bps;
    d.dataOffset = dataOffset;
    d.clusterSize = clusterSize;
    uint64_t next = dataOffset + (64u << 10);  // past the folders
    for (const Made& m : made) {
        DriveFile f;
        f.name = std::string(m.event) + "-front.mp4";
        f.path = std::string("/TeslaCam/SavedClips/") + m.event + "/" + f.name;
        f.local = noisyClip(f.name, m.pattern);
        f.deleted = m.deleted;
        f.interrupted = m.interrupted;
        if (m.interrupted) {
            // The first 60 % of a recording, its index never written.
            auto whole = clip_fixtures::readFile(f.local);
            whole.resize(whole.size() * 6 / 10);
            f.local = clip_fixtures::cacheDir("failing-drive") / ("cut-" + f.name);
            std::ofstream(f.local, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(whole.data()), std::streamsize(whole.size()));
        }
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
    // RecentClips, last: a folder of many clips, its clusters between theirs as the folder grew.
    image.makeFolders({"/TeslaCam/RecentClips"});
    const char* patterns[] = {"testsrc", "testsrc2", "smptebars", "rgbtestsrc", "yuvtestsrc", "smptehdbars"};
    for (int i = 0; i < kRecentClips; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2024-05-01_11-%02d-00", i);
        DriveFile f;
        f.name = std::string(stamp) + "-back.mp4";
        f.path = "/TeslaCam/RecentClips/" + f.name;
        f.local = shortClip(f.name, patterns[i % 6]);
        f.size = fsys::file_size(f.local);
        image.copy(f.local, f.path);
        const auto runs = image.runs(f.path);
        if (runs.size() != 1) throw std::runtime_error("the fixture's clips must lie in one run each");
        f.driveOffset = dataOffset + (runs[0].first - 2) * clusterSize;
        d.files["recent" + std::to_string(i)] = f;
    }
    d.recentClipsRuns = image.runs("/TeslaCam/RecentClips");
    // Where each live clip's directory records lie: a long name may begin in one of its folder's
    // clusters and end in the next.
    const auto volume = fs::openVolume(source::FileBlockSource::open(d.image.string()));
    for (auto& [key, f] : d.files) {
        if (f.deleted) continue;
        const std::string folder = f.path.substr(0, f.path.rfind('/'));
        const std::string parent = folder.substr(0, folder.rfind('/'));
        const std::optional<std::vector<fs::FsEntry>> folders =
            volume.fileSystem->listDirectory(parent, false);
        const std::optional<std::vector<fs::FsEntry>> listed =
            volume.fileSystem->listDirectory(folder, false);
        if (!folders || !listed)
            throw std::runtime_error("the fixture's folder " + folder + " cannot be listed");
        std::vector<source::Extent> chain;
        for (const auto& e : *folders)
            if (e.path == folder) chain = e.extents;
        for (const auto& e : *listed) {
            if (e.name != f.name) continue;
            uint64_t logical = 0;
            for (const auto& x : chain) {
                if (e.entryOffset >= x.sourceOffset && e.entryOffset < x.sourceOffset + x.length) {
                    logical += e.entryOffset - x.sourceOffset;
                    break;
                }
                logical += x.length;
            }
            for (uint64_t r = logical; r < logical + e.entryBytes; r += 32) {
                uint64_t rest = r;
                for (const auto& x : chain) {
                    if (rest < x.length) {
                        f.records.push_back(x.sourceOffset + rest);
                        break;
                    }
                    rest -= x.length;
                }
            }
        }
    }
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
    void control(const std::string& text) { write(text); }
    // The drive's own count of failing reads since its control last changed, and the most
    // failing reads any one failing sector had.
    std::string log() const {
        std::ifstream in(_control.string() + ".log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::pair<uint64_t, uint64_t> counts() const {
        uint64_t failing = 0, most = 0;
        std::ifstream(_control.string() + ".counts") >> failing >> most;
        return {failing, most};
    }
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

// An exFAT drive as the car leaves it: RecentClips full of clips in a row, its records filling
// three clusters of 4 KiB.
struct ExfatDrive {
    fsys::path image;
    uint64_t folderOffset = 0;  // of RecentClips' records
    uint64_t folderBytes = 0;
    struct Clip {
        std::string name;
        uint64_t driveOffset = 0;
        uint64_t recordsAt = 0;  // where its entry set lies on the drive
        uint64_t recordsBytes = 0;
    };
    std::vector<Clip> clips;
};

ExfatDrive makeExfatDrive(const fsys::path& dir) {
    ExfatDrive d;
    d.image = dir / "exfat.img";
    vt::ExfatImage image(d.image, 32u << 20, 4096);
    const char* patterns[] = {"testsrc", "testsrc2", "smptebars", "rgbtestsrc", "yuvtestsrc", "smptehdbars"};
    std::vector<uint8_t> records;
    for (int i = 0; i < 64; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2024-05-01_12-%02d-00", i);
        ExfatDrive::Clip c;
        c.name = std::string(stamp) + "-left_repeater.mp4";
        const auto bytes = clip_fixtures::readFile(
            shortClip("exfat-" + std::string(patterns[i % 6]) + ".mp4", patterns[i % 6]));
        const uint32_t first = image.store(bytes);
        c.driveOffset = image.clusterOffset(first);
        const auto set = vt::ExfatImage::entrySet(c.name, false, first, bytes.size());
        c.recordsAt = records.size();
        c.recordsBytes = set.size();
        records.insert(records.end(), set.begin(), set.end());
        d.clips.push_back(c);
    }
    const auto [recent, recentSize] = image.storeFolder(records);
    d.folderOffset = image.clusterOffset(recent);
    d.folderBytes = recentSize;
    for (auto& c : d.clips) c.recordsAt += d.folderOffset;
    const auto [teslaCam, teslaCamSize] =
        image.storeFolder(vt::ExfatImage::entrySet("RecentClips", true, recent, recentSize));
    image.addToRoot(vt::ExfatImage::entrySet("TeslaCam", true, teslaCam, teslaCamSize));
    image.finish();
    if (d.folderBytes < 3 * 4096) throw std::runtime_error("the fixture's folder must hold three clusters");
    return d;
}

struct Scanned {
    std::vector<store::ClipRecord> clips;
    std::vector<store::ClipRecord> afterExport;      // what the export's reads added to the clips
    std::map<std::string, std::string> exported;     // clip id -> SHA-256 of the exported file
    std::map<std::string, fsys::path> exportedPath;  // clip id -> the exported file
    std::map<std::string, std::string> outcome;      // clip id -> export outcome
    std::map<std::string, std::string> failure;      // clip id -> export error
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
        s_exfat = new ExfatDrive(makeExfatDrive(s_root));
        fsys::create_directories(s_root / "exfat");
        s_exfatFuse = new FailingDrive(s_exfat->image, s_root / "exfat");
        if (!s_fuse->mounted() || !s_exfatFuse->mounted()) return;
        s_baseline = new Scanned(scanAndExport("baseline"));
        s_exfatBaseline = new Scanned(scanAndExport("exfat-baseline", *s_exfatFuse));
    }
    static void TearDownTestSuite() {
        // The source is never written, also where its reads fail.
        if (s_unchanged && !s_unchanged->unchanged()) ADD_FAILURE() << "the drive's image changed";
        delete s_unchanged;
        delete s_fuse;
        delete s_exfatFuse;
        delete s_baseline;
        delete s_exfatBaseline;
        delete s_drive;
        delete s_exfat;
        fsys::remove_all(s_root);
    }
    void SetUp() override {
        if (!s_fuse->mounted()) GTEST_SKIP() << "no failing drive: " << s_fuse->why();
        if (!s_exfatFuse->mounted()) GTEST_SKIP() << "no failing drive: " << s_exfatFuse->why();
        s_fuse->failNothing();
        s_exfatFuse->failNothing();
    }

    // Scans the FUSE drive, checks its clips at risk and exports every clip the scan listed.
    static Scanned scanAndExport(const std::string& project) { return scanAndExport(project, *s_fuse); }
    static Scanned scanAndExport(const std::string& project, const FailingDrive& drive) {
        Scanned out;
        ops::scanDiskImageDiscovery(drive.path(), project);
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
            ops::recoverClipsBatch(drive.path(), batch, destination.string(), project, op, {});
        ops::endExportOperation(op);
        for (const auto& row : result.rows) {
            out.outcome[row.clipId] = row.outcome;
            if (!row.unused2.empty()) {
                out.exported[row.clipId] = vt::sha256OfFile((destination / row.unused2).string());
                out.exportedPath[row.clipId] = destination / row.unused2;
            }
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
    static inline ExfatDrive* s_exfat = nullptr;
    static inline FailingDrive* s_exfatFuse = nullptr;
    static inline Scanned* s_exfatBaseline = nullptr;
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
            EXPECT_EQ(c.facts.assessment,
                      f.interrupted ? store::Assessment::mediaIncomplete : store::Assessment::intact)
                << f.name;
            ASSERT_TRUE(s_baseline->exported.count(c.id)) << f.name;
            // A recording cut short is exported with an index made for it.
            if (!f.interrupted) {
                EXPECT_EQ(s_baseline->exported.at(c.id), vt::sha256OfFile(f.local.string())) << f.name;
            }
        }
        EXPECT_TRUE(found) << f.name;
    }
    EXPECT_EQ(s_baseline->clips.size(), s_drive->files.size());
    EXPECT_EQ(s_baseline->trust.state, scan::TrustState::complete) << s_baseline->trust.detail;
}

struct BadSectors {
    const char* name;
    const char* file;  // the clip the bad sectors lie in, or "" (the FAT)
    enum Where {
        firstCluster,
        movieIndex,
        middle,
        bootSector,
        firstFat,
        bothFats,
        folder,
        recentClips
    } where;
    uint64_t length;
};

class BadSectorCases : public FailingReads, public ::testing::WithParamInterface<BadSectors> {};

TEST_P(BadSectorCases, TheScanGoesOnAndOnlyTheClipsOnTheBadSectorsSaySo) {
    const BadSectors& c = GetParam();
    uint64_t at = 0;
    const DriveFile* hit = nullptr;
    std::vector<std::pair<uint64_t, uint64_t>> alsoBad;
    if (c.where == BadSectors::bootSector) {
        at = 0;  // the volume's first sector: its copy at sector 6 reads
    } else if (c.where == BadSectors::firstFat) {
        at = s_drive->fatOffset + 4 * kKiB;  // entries of the clips' clusters
    } else if (c.where == BadSectors::bothFats) {
        // Both copies of the table fail where the clip's chain is: its data reads well.
        const DriveFile& f = s_drive->files.at(c.file);
        const uint64_t cluster = (f.driveOffset - s_drive->dataOffset) / s_drive->clusterSize + 2;
        at = s_drive->fatOffset + cluster * 4;
        alsoBad.emplace_back((at + s_drive->fatBytes) / 4096 * 4096, c.length);
    } else if (c.where == BadSectors::folder) {
        at = s_drive->files.at(c.file).folderOffset;
    } else if (c.where == BadSectors::recentClips) {
        // The folder's second cluster, with records before it and after it.
        const auto& runs = s_drive->recentClipsRuns;
        ASSERT_GE(runs.size(), 3u);
        const uint32_t second = runs[0].second > runs[0].first ? runs[0].first + 1 : runs[1].first;
        at = s_drive->dataOffset + (second - 2) * s_drive->clusterSize;
    } else {
        hit = &s_drive->files.at(c.file);
        const uint64_t within = c.where == BadSectors::firstCluster ? 0
                                : c.where == BadSectors::movieIndex ? hit->moovAt + 16
                                                                    : hit->size / 2;
        at = hit->driveOffset + within;
        ASSERT_LT(within, hit->size);
    }
    const uint64_t sector = std::min<uint64_t>(c.length, 4096);
    at = at / sector * sector;  // a drive fails whole sectors
    alsoBad.emplace_back(at, c.length);
    s_fuse->failAt(alsoBad);
    const Scanned scanned = scanAndExport(std::string("case-") + c.name);

    std::map<std::string, const store::ClipRecord*> byId;
    for (const auto& r : scanned.clips) byId[r.id] = &r;
    if (c.where == BadSectors::recentClips) {
        // Only the entries on the bad sector are lost: the folder's records after it are read on,
        // and their clips listed as they are. The clips whose entries were lost are found by their data.
        size_t readOn = 0, lost = 0;
        for (const auto& before : s_baseline->clips) {
            SCOPED_TRACE(before.filename);
            if (touches(before, at, c.length)) continue;  // its own bytes on the bad sector
            const DriveFile* file = nullptr;
            for (const auto& [key, f] : s_drive->files)
                if (f.driveOffset == before.diskOffset && !f.deleted) file = &f;
            const store::ClipRecord* found = nullptr;
            for (const auto& r : scanned.clips)
                if (r.diskOffset == before.diskOffset && r.size == before.size) found = &r;
            ASSERT_NE(found, nullptr) << "not found";
            ASSERT_TRUE(scanned.exported.count(found->id));
            EXPECT_EQ(scanned.exported.at(found->id), s_baseline->exported.at(before.id)) << "not byte-exact";
            if (file && std::any_of(file->records.begin(), file->records.end(),
                                    [&](uint64_t r) { return r >= at && r < at + c.length; })) {
                ++lost;
                continue;
            }
            EXPECT_EQ(found->filename, before.filename);
            EXPECT_EQ(found->facts.origin, before.facts.origin);
            EXPECT_EQ(found->facts.assessment, before.facts.assessment);
            if (file && file->path.rfind("/TeslaCam/RecentClips/", 0) == 0 && !file->records.empty() &&
                file->records.front() > at)
                ++readOn;
        }
        EXPECT_GE(readOn, 4u) << "the entries after the bad sector";
        EXPECT_GE(lost, 1u);
        EXPECT_EQ(scanned.trust.state, scan::TrustState::degraded);
        EXPECT_TRUE(scanned.trust.liveClipsAffected);
        EXPECT_NE(scanned.trust.detail.find("; 16 folder records on it, in /TeslaCam/RecentClips"),
                  std::string::npos)
            << scanned.trust.detail;
        EXPECT_EQ(store::ProjectStore::open(std::string("case-") + c.name).meta("folder_records_lost"), "16");
        return;
    }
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
            if (c.where == BadSectors::firstCluster) {
                // Its folder entry names it and the rest of it reads: kept in part, and saved with
                // zeros over the header the drive cannot give.
                EXPECT_EQ(listed->disposition, store::Disposition::recoverable);
                EXPECT_EQ(after->disposition, store::Disposition::recoverable);
                EXPECT_EQ(after->facts.assessment, store::Assessment::partial);
                EXPECT_EQ(scanned.outcome.at(after->id), "authentic_partial");
            }
            // A movie index the drive cannot read is not one the recording never wrote, nor a header
            // that cannot be read one that is not there.
            const bool interrupted = s_drive->files.at(c.file).interrupted;
            for (const auto& r : after->confidence->reasons) {
                if (!interrupted) {
                    EXPECT_EQ(r.find("the recording was interrupted"), std::string::npos) << r;
                }
                EXPECT_EQ(r.find("does not hold a readable video"), std::string::npos) << r;
            }
            if (interrupted) {
                // A bad sector in its media does not make its missing index one the drive cannot read.
                EXPECT_TRUE(std::any_of(after->confidence->reasons.begin(), after->confidence->reasons.end(),
                                        [](const std::string& r) {
                                            return r.rfind("No movie index: the recording was interrupted; ",
                                                           0) == 0;
                                        }))
                    << reasons;
            }
            if (c.where == BadSectors::movieIndex &&
                after->facts.assessment == store::Assessment::mediaIncomplete) {
                EXPECT_TRUE(std::any_of(after->confidence->reasons.begin(), after->confidence->reasons.end(),
                                        [](const std::string& r) {
                                            return r.rfind("The movie index cannot be read from the drive; ",
                                                           0) == 0;
                                        }))
                    << reasons;
            }
            continue;
        }
        // Every clip away from the bad sectors: as without them.
        ASSERT_TRUE(byId.count(before.id)) << "missing";
        EXPECT_EQ(byId.at(before.id)->facts.assessment, before.facts.assessment);
        EXPECT_EQ(scanned.outcome.at(before.id), s_baseline->outcome.at(before.id));
        ASSERT_TRUE(scanned.exported.count(before.id))
            << (scanned.failure.count(before.id) ? scanned.failure.at(before.id) : std::string());
        EXPECT_EQ(scanned.exported.at(before.id), s_baseline->exported.at(before.id)) << "not byte-exact";
        if (c.where == BadSectors::bothFats) {
            // Its chain could not be read: taken as contiguous, proven by its frames, and said so.
            const auto& reasons = byId.at(before.id)->confidence->reasons;
            EXPECT_EQ(std::find(reasons.begin(), reasons.end(), "The file's cluster chain is damaged"),
                      reasons.end());
            if (before.filename == s_drive->files.at(c.file).name) {
                EXPECT_NE(
                    std::find_if(reasons.begin(), reasons.end(),
                                 [](const std::string& r) {
                                     return r.rfind("The file's cluster chain cannot be read from the drive",
                                                    0) == 0;
                                 }),
                    reasons.end());
            }
        }
    }
    if (hit) {
        EXPECT_TRUE(sawHit);
    }
    // The scan's result says that a part of the drive could not be read.
    EXPECT_EQ(scanned.trust.state, scan::TrustState::degraded);
    EXPECT_NE(scanned.trust.detail.find(" of the drive cannot be read ("), std::string::npos)
        << scanned.trust.detail;
    if (c.where == BadSectors::bootSector) {
        EXPECT_NE(scanned.trust.detail.find("512 bytes of it in the boot sectors and allocation tables"),
                  std::string::npos)
            << scanned.trust.detail;
    }
    if (c.where == BadSectors::firstFat) {
        EXPECT_NE(scanned.trust.detail.find("4 KiB of it in the boot sectors and allocation tables"),
                  std::string::npos)
            << scanned.trust.detail;
    }
    // Of what the scan read: the listing reads only part of a live clip.
    const uint64_t unreadable = std::stoull(
        store::ProjectStore::open(std::string("case-") + c.name).meta("unreadable_bytes").value_or("0"));
    EXPECT_GT(unreadable, 0u);
    EXPECT_LE(unreadable, c.length * alsoBad.size());
}

INSTANTIATE_TEST_SUITE_P(
    Drive, BadSectorCases,
    ::testing::Values(BadSectors{"LiveFirstCluster", "first", BadSectors::firstCluster, 4 * kKiB},
                      BadSectors{"LiveMovieIndex", "index", BadSectors::movieIndex, 4 * kKiB},
                      BadSectors{"InsideADeletedClip", "deleted", BadSectors::middle, 64 * kKiB},
                      BadSectors{"MiddleOfALiveClip", "middle", BadSectors::middle, 64 * kKiB},
                      BadSectors{"InsideAnInterruptedClip", "interrupted", BadSectors::middle, 64 * kKiB},
                      BadSectors{"BootSector", "", BadSectors::bootSector, 512},
                      BadSectors{"FirstFat", "", BadSectors::firstFat, 4 * kKiB},
                      BadSectors{"BothFats", "index", BadSectors::bothFats, 4 * kKiB},
                      BadSectors{"DeletedFirstCluster", "deleted", BadSectors::firstCluster, 4 * kKiB},
                      BadSectors{"EventFolders", "clean1", BadSectors::folder, 4 * kKiB},
                      BadSectors{"RecentClipsFolder", "", BadSectors::recentClips, 4 * kKiB}),
    [](const auto& param) { return std::string(param.param.name); });

struct ExfatBadSectors {
    const char* name;
    enum Where { bootSector, folder } where;
};

class ExfatBadSectorCases : public FailingReads, public ::testing::WithParamInterface<ExfatBadSectors> {};

TEST_P(ExfatBadSectorCases, TheVolumeIsReadOnPastThem) {
    const ExfatBadSectors& c = GetParam();
    // The main boot sector, read from the backup boot region; or the folder's second cluster, whose
    // records are lost, those of the third read on.
    const uint64_t at = c.where == ExfatBadSectors::bootSector ? 0 : s_exfat->folderOffset + 4096;
    const uint64_t length = c.where == ExfatBadSectors::bootSector ? 512 : 4096;
    s_exfatFuse->failAt({{at, length}});
    const Scanned scanned = scanAndExport(std::string("exfat-") + c.name, *s_exfatFuse);
    ASSERT_EQ(s_exfatBaseline->clips.size(), s_exfat->clips.size());
    size_t readOn = 0, lost = 0;
    for (const auto& clip : s_exfat->clips) {
        SCOPED_TRACE(clip.name);
        const store::ClipRecord* before = nullptr;
        for (const auto& r : s_exfatBaseline->clips)
            if (r.diskOffset == clip.driveOffset) before = &r;
        ASSERT_NE(before, nullptr);
        EXPECT_EQ(before->filename, clip.name);
        const store::ClipRecord* found = nullptr;
        for (const auto& r : scanned.clips)
            if (r.diskOffset == before->diskOffset && r.size == before->size) found = &r;
        ASSERT_NE(found, nullptr) << "not found";
        ASSERT_TRUE(scanned.exported.count(found->id));
        EXPECT_EQ(scanned.exported.at(found->id), s_exfatBaseline->exported.at(before->id))
            << "not byte-exact";
        if (clip.recordsAt < at + length && at < clip.recordsAt + clip.recordsBytes) {
            ++lost;  // its entry lay on the bad sectors: found by its data
            continue;
        }
        EXPECT_EQ(found->filename, clip.name);
        EXPECT_EQ(found->facts.origin, store::Origin::live);
        EXPECT_EQ(found->facts.assessment, before->facts.assessment);
        if (clip.recordsAt >= at + length) ++readOn;
    }
    EXPECT_EQ(scanned.trust.state, scan::TrustState::degraded);
    if (c.where == ExfatBadSectors::bootSector) {
        EXPECT_EQ(lost, 0u);
        EXPECT_NE(scanned.trust.detail.find(" of it in the boot sectors and allocation tables"),
                  std::string::npos)
            << scanned.trust.detail;
    } else {
        EXPECT_GE(lost, 1u);
        EXPECT_GE(readOn, 10u) << "the entries after the bad sectors";
        EXPECT_NE(scanned.trust.detail.find("; 128 folder records on it, in /TeslaCam/RecentClips"),
                  std::string::npos)
            << scanned.trust.detail;
    }
}

INSTANTIATE_TEST_SUITE_P(ExfatDrive, ExfatBadSectorCases,
                         ::testing::Values(ExfatBadSectors{"BootSector", ExfatBadSectors::bootSector},
                                           ExfatBadSectors{"RecentClipsFolder", ExfatBadSectors::folder}),
                         [](const auto& param) { return std::string(param.param.name); });

// A worn drive: bad areas (or sectors that fail once), how the drive fails there, and the
// clips it holds. Every case scans it, finishes the scan and exports every clip.
struct WornDrive {
    const char* name;
    // The control lines of the failing drive and the ranges that stay unreadable.
    std::function<std::pair<std::string, std::vector<std::pair<uint64_t, uint64_t>>>(const Drive&)> make;
    bool intermittent = false;      // the sectors fail their first read only
    uint64_t mostFailingReads = 0;  // for the whole run, when bounded
};

std::string linesOf(const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                    const std::string& prefix = "") {
    std::string text;
    for (const auto& [offset, length] : ranges)
        text += prefix + std::to_string(offset) + " " + std::to_string(length) + "\n";
    return text;
}

// A range of length in the middle of a clip's media, on sector boundaries.
std::pair<uint64_t, uint64_t> insideClip(const DriveFile& f, uint64_t length) {
    const uint64_t at = (f.driveOffset + f.size / 3) / 512 * 512;
    return {at, length};
}

// The end of a clip's media: its index, or its end when it has none.
uint64_t mediaEnd(const DriveFile& f) { return f.moovAt > 0 && f.moovAt < f.size ? f.moovAt : f.size; }

// Sectors evenly apart over the media of the large clips (after their first 4 KiB, before their
// index). The short clips of RecentClips lie one against the next with no media to spare: a sector
// meant for one would land in another's header or index.
std::vector<std::pair<uint64_t, uint64_t>> scatteredOverClips(const Drive& d, size_t count) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::vector<const DriveFile*> files;
    for (const auto& [key, f] : d.files)
        if (mediaEnd(f) >= 64 * kKiB) files.push_back(&f);
    const size_t perClip = (count + files.size() - 1) / files.size();
    for (size_t i = 0; i < count; ++i) {
        const DriveFile& f = *files[i % files.size()];
        const uint64_t span = mediaEnd(f) - 8 * kKiB;
        const uint64_t within = 4 * kKiB + (i / files.size()) * (span / perClip) + (i % 3) * 1024;
        out.push_back({(f.driveOffset + within) / 512 * 512, 512});
    }
    std::sort(out.begin(), out.end());
    return out;
}

uint64_t lastClipEnd(const Drive& d) {
    uint64_t end = 0;
    for (const auto& [key, f] : d.files) end = std::max(end, f.driveOffset + f.size);
    return (end + (64u << 10)) / 4096 * 4096;
}

class WornDriveCases : public FailingReads, public ::testing::WithParamInterface<WornDrive> {};

TEST_P(WornDriveCases, GivesUpOnlyWhatItCannotRead) {
    const WornDrive& c = GetParam();
    const auto [lines, bad] = c.make(*s_drive);
    s_fuse->control(lines);
    const std::string project = std::string("worn-") + c.name;
    Scanned scanned;
    ASSERT_NO_THROW(scanned = scanAndExport(project)) << "the scan of a drive that answers ends";
    const auto [failingReads, mostPerSector] = s_fuse->counts();
    scanned.trust = scan::storedTrust(project);
    // A sector is asked about twice at most: in a large read, then alone; over every stage.
    EXPECT_LE(mostPerSector, 2u) << failingReads << " failing reads:\n" << s_fuse->log();
    if (c.mostFailingReads) {
        EXPECT_LE(failingReads, c.mostFailingReads) << s_fuse->log();
    }
    const std::vector<std::pair<uint64_t, uint64_t>> unreadable = c.intermittent ? decltype(bad){} : bad;

    uint64_t clipsUnreadable = 0;
    for (const auto& before : s_baseline->clips) {
        SCOPED_TRACE(before.filename);
        const store::ClipRecord* after = nullptr;
        for (const auto& r : scanned.afterExport)
            if (r.diskOffset == before.diskOffset && r.size == before.size) after = &r;
        ASSERT_NE(after, nullptr) << "not listed";
        // The clip's own offsets that cannot be read.
        std::vector<source::Extent> lost;
        uint64_t logical = 0;
        for (const auto& e : after->extents) {
            for (const auto& [offset, length] : unreadable) {
                const uint64_t a = std::max(e.sourceOffset, offset),
                               z = std::min(e.sourceOffset + e.length, offset + length);
                if (a >= z) continue;
                const source::Extent part{logical + (a - e.sourceOffset), z - a};
                if (!lost.empty() && lost.back().sourceOffset + lost.back().length == part.sourceOffset)
                    lost.back().length += part.length;
                else
                    lost.push_back(part);
            }
            logical += e.length;
        }
        std::sort(lost.begin(), lost.end(),
                  [](const auto& x, const auto& y) { return x.sourceOffset < y.sourceOffset; });
        std::vector<std::string> said;
        if (after->confidence)
            for (const auto& r : after->confidence->reasons)
                // The figure lines; others may name what the lost bytes held ("The movie index cannot be
                // read…").
                if (r.ends_with(source::kUnreadableSuffix)) said.push_back(r);
        if (lost.empty()) {
            // Away from the bad sectors, or read in the end: as a drive that reads well gives it.
            EXPECT_EQ(after->facts.assessment, before.facts.assessment);
            EXPECT_TRUE(said.empty()) << said.front();
            EXPECT_EQ(scanned.outcome.at(after->id), s_baseline->outcome.at(before.id));
            ASSERT_TRUE(scanned.exported.count(after->id))
                << (scanned.failure.count(after->id) ? scanned.failure.at(after->id) : std::string());
            EXPECT_EQ(scanned.exported.at(after->id), s_baseline->exported.at(before.id)) << "not byte-exact";
            continue;
        }
        for (const auto& l : lost) clipsUnreadable += l.length;
        // On them: one line says how much and where, the same as the copy's.
        EXPECT_NE(after->facts.assessment, store::Assessment::intact);
        ASSERT_EQ(said.size(), 1u) << "one figure per clip";
        EXPECT_EQ(said.front(), source::unreadableReason(lost));
        // Saved with zeros over what the drive could not give: not the whole clip, verified or not.
        EXPECT_EQ(scanned.outcome.at(after->id), "authentic_partial");
        // Everything that could be read is in the copy, zeros only over the bad sectors, its
        // movie index kept: it opens.
        ASSERT_TRUE(scanned.exportedPath.count(after->id))
            << (scanned.failure.count(after->id) ? scanned.failure.at(after->id) : std::string());
        const DriveFile* file = nullptr;
        for (const auto& [key, f] : s_drive->files)
            if (f.driveOffset == before.diskOffset) file = &f;
        ASSERT_NE(file, nullptr);
        auto expected = clip_fixtures::readFile(file->local);
        for (const auto& l : lost)
            std::fill_n(expected.begin() + std::ptrdiff_t(l.sourceOffset), l.length, uint8_t(0));
        EXPECT_TRUE(clip_fixtures::readFile(scanned.exportedPath.at(after->id)) == expected)
            << "not the readable bytes with zeros over the bad sectors";
        // A copy opens where the clip did: an interrupted recording has no index to keep.
        const auto opens = [](const fsys::path& path) {
            const std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                      path.string() + "' > /dev/null 2>&1";
            return std::system(probe.c_str()) == 0;
        };
        if (opens(file->local)) {
            EXPECT_TRUE(opens(scanned.exportedPath.at(after->id))) << "FFmpeg does not open the copy";
        }
    }
    const auto db = store::ProjectStore::open(project);
    const uint64_t driveUnreadable = std::stoull(db.meta("unreadable_bytes").value_or("0"));
    if (unreadable.empty()) {
        EXPECT_EQ(scanned.trust.state, s_baseline->trust.state) << scanned.trust.detail;
        EXPECT_EQ(driveUnreadable, 0u);
        return;
    }
    // The trust counts every unreadable byte any stage met, the clips' among them, in one figure.
    uint64_t badBytes = 0;
    for (const auto& [offset, length] : unreadable) badBytes += length;
    EXPECT_EQ(scanned.trust.state, scan::TrustState::degraded);
    EXPECT_GE(driveUnreadable, clipsUnreadable);
    EXPECT_LE(driveUnreadable, badBytes);
    EXPECT_EQ(
        scanned.trust.detail.rfind(source::amountText(driveUnreadable) + " of the drive cannot be read (", 0),
        0u)
        << scanned.trust.detail;
}

INSTANTIATE_TEST_SUITE_P(
    Drive, WornDriveCases,
    ::testing::Values(
        // Bad areas inside clips whose every failing read takes long, as a stick's retries make it.
        WornDrive{"SlowDeadAreasInClips",
                  [](const Drive& d) {
                      const std::vector<std::pair<uint64_t, uint64_t>> bad{
                          insideClip(d.files.at("middle"), 128 * kKiB),
                          insideClip(d.files.at("deleted"), 128 * kKiB)};
                      return std::make_pair("delay 5\n" + linesOf(bad), bad);
                  }},
        WornDrive{"SlowSmallAreasInLiveClips",
                  [](const Drive& d) {
                      const std::vector<std::pair<uint64_t, uint64_t>> bad{
                          insideClip(d.files.at("first"), 64 * kKiB),
                          insideClip(d.files.at("index"), 64 * kKiB)};
                      return std::make_pair("delay 5\n" + linesOf(bad), bad);
                  }},
        // A dead megabyte costs a handful of failing reads over every stage.
        WornDrive{
            "ADeadMegabyte",
            [](const Drive& d) {
                const std::vector<std::pair<uint64_t, uint64_t>> bad{{lastClipEnd(d) + (1 << 20), 1 << 20}};
                return std::make_pair(linesOf(bad), bad);
            },
            false, 24},
        WornDrive{"ADeadAreaOfMegabytesAndAClipsArea",
                  [](const Drive& d) {
                      const std::vector<std::pair<uint64_t, uint64_t>> bad{
                          insideClip(d.files.at("clean1"), 96 * kKiB), {lastClipEnd(d), 24u << 20}};
                      return std::make_pair(linesOf(bad), bad);
                  }},
        // Sectors that fail the first read and read on the next: every clip as it is.
        WornDrive{"IntermittentSectors",
                  [](const Drive& d) {
                      const auto bad = scatteredOverClips(d, 50);
                      return std::make_pair(linesOf(bad, "flaky "), bad);
                  },
                  true},
        WornDrive{"ScatteredSlowSectors",
                  [](const Drive& d) {
                      const auto bad = scatteredOverClips(d, 200);
                      return std::make_pair("delay 2\n" + linesOf(bad), bad);
                  }},
        // Bad sectors a few apart, one where the first skip past the first lands: the good
        // sectors between them are read.
        WornDrive{"BadSectorsCloseTogether",
                  [](const Drive& d) {
                      const uint64_t at = insideClip(d.files.at("middle"), 0).first;
                      std::vector<std::pair<uint64_t, uint64_t>> bad;
                      for (const uint64_t k : {0, 2, 8, 12, 34}) bad.push_back({at + k * 512, 512});
                      return std::make_pair("delay 2\n" + linesOf(bad), bad);
                  }},
        // One 512-byte sector fails: only it is lost, not the clip that ends in its 4 KiB.
        WornDrive{"OneSectorBesideAClip",
                  [](const Drive& d) {
                      const DriveFile& f = d.files.at("clean2");
                      const uint64_t end = f.driveOffset + f.size;
                      const std::vector<std::pair<uint64_t, uint64_t>> bad{{(end + 511) / 512 * 512, 512}};
                      return std::make_pair(linesOf(bad), bad);
                  }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(FailingReads, AWornDrivesMapIsKeptForTheProjectsLaterScans) {
    const std::vector<std::pair<uint64_t, uint64_t>> bad{insideClip(s_drive->files.at("deleted"), 64 * kKiB)};
    s_fuse->failAt(bad);
    scanAndExport("kept-map");
    ASSERT_GT(s_fuse->counts().first, 0u);
    // The same project scanned again: what is known bad is not asked of the drive again.
    s_fuse->failAt(bad);
    ops::scanDiskImageDiscovery(s_fuse->path(), "kept-map");
    scan::runFinish(std::nullopt, "kept-map", false, nullptr);
    EXPECT_EQ(s_fuse->counts().first, 0u);
    const auto db = store::ProjectStore::open("kept-map");
    EXPECT_EQ(db.meta("unreadable_bytes"), std::optional<std::string>(std::to_string(64 * kKiB)));
    // The map is stored with the project, for a later run of the core: the bad area and no more.
    const auto text = db.meta("drive_map");
    ASSERT_TRUE(text);
    const auto areas = source::DriveMap::parse(*text, s_drive->size, 512);
    ASSERT_TRUE(areas) << *text;
    source::DriveMap stored(s_drive->size, 512);
    stored.load(*areas);
    EXPECT_EQ(stored.unreadableWithin(0, s_drive->size),
              (std::vector<source::Extent>{{bad[0].first, bad[0].second}}));
}

TEST_F(FailingReads, ADriveThatVanishesEndsTheScan) {
    s_fuse->control("gone\n");
    std::string error;
    try {
        ops::scanDiskImageDiscovery(s_fuse->path(), "vanished");
    } catch (const std::exception& e) {
        error = e.what();
    }
    EXPECT_EQ(error,
              "IO error: the drive stopped answering at 0 bytes of " + source::positionText(s_drive->size));
}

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
