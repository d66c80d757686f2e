#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scan/project_operations.h"
#include "store/clip_record.h"

// The listing of a multi-GiB image (the scan until its clips are listed, with the proofs of the clips
// at risk that run while it reads) against a plain read of the same file from the page cache, and
// the decoding of the clips at risk that follows it (of all their frames, those proven while the
// listing read included), in
// frames per second, against ffmpeg decoding the same clips on the same cores; the whole scan
// against PhotoRec carving the same image for MP4 files; all in one run. Also the peak memory,
// which must follow the clip count and not the image size.
//
// With --drive, the whole scan and PhotoRec of each image from the page cache and through a slow
// drive (tests/fixtures/throttled_drive_fuse.c: one queue, 0.2 ms a request, 120 and 35 MB/s,
// nothing cached by the kernel), with the requests the drive served, their bytes and the distinct
// bytes among them.
extern char** environ;
namespace fsys = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double plainRead(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    std::vector<char> buf(8u << 20);
    auto start = std::chrono::steady_clock::now();
    uint64_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n <= 0) break;
        offset += static_cast<uint64_t>(n);
    }
    double t = seconds(start);
    ::close(fd);
    return t;
}

// Processor time of this process, every thread of the core's pool included.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto at = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return at(u.ru_utime) + at(u.ru_stime);
}

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct Measured {
    double imageBytes = 0;
    double readSeconds = 0;
    double scanSeconds = 0;
    size_t clips = 0;
    long rssGrowthKiB = 0;
    size_t clipsAtRisk = 0;
    uint64_t framesAtRisk = 0;
    quintrel::scan::ListingProofCounts listingProofs;  // clips at risk proven while the listing read
    double decodeSeconds = 0;
    double decodeCpuSeconds = 0;  // processor time of the decoding, all threads
    double ffmpegSeconds = 0;
    std::optional<double> photorecSeconds;  // none when PhotoRec is not installed
};

bool photorecInstalled() { return std::system("command -v photorec > /dev/null 2>&1") == 0; }

// PhotoRec (Debian's testdisk) carving the image for MP4 files alone, into a folder of its own that
// is removed afterwards; from the page cache, as the scan reads it.
double photorec(const std::string& image, const fsys::path& dir) {
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    const std::string command =
        "cd '" + dir.string() + "' && photorec /log /d '" + (dir / "out").string() + "' /cmd '" + image +
        "' partition_none,fileopt,everything,disable,mov,enable,search > /dev/null 2>&1";
    auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double t = seconds(start);
    fsys::remove_all(dir);
    if (rc != 0) throw std::runtime_error("photorec failed");
    return t;
}

bool atRisk(const quintrel::store::ClipRecord& c) {
    using quintrel::store::Assessment;
    return c.facts.origin == quintrel::store::Origin::deleted &&
           (c.facts.assessment == Assessment::intact || c.facts.assessment == Assessment::partial);
}

// The clips at risk copied out of the image, and ffmpeg decoding all of them in one run
// (`-threads 0`: as many threads as it likes), as a player of the recovered files would.
double ffmpegDecode(const std::string& image, const std::vector<quintrel::store::ClipRecord>& clips,
                    const fsys::path& dir) {
    fsys::create_directories(dir);
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + image);
    std::string list;
    std::vector<char> buf;
    size_t n = 0;
    for (const auto& c : clips) {
        if (!atRisk(c)) continue;
        const fsys::path out = dir / ("clip-" + std::to_string(n++) + ".mp4");
        std::FILE* f = std::fopen(out.c_str(), "wb");
        for (const auto& e : c.extents) {
            buf.resize(e.length);
            if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(e.sourceOffset)) !=
                static_cast<ssize_t>(buf.size()))
                throw std::runtime_error("short read of a clip");
            std::fwrite(buf.data(), 1, buf.size(), f);
        }
        std::fclose(f);
        list += "file '" + out.string() + "'\n";
    }
    ::close(fd);
    const fsys::path listFile = dir / "list.txt";
    std::FILE* f = std::fopen(listFile.c_str(), "w");
    std::fputs(list.c_str(), f);
    std::fclose(f);
    const std::string command = "ffmpeg -nostdin -v error -threads 0 -f concat -safe 0 -i '" +
                                listFile.string() + "' -map 0:v -f null - > /dev/null 2>&1";
    std::system(command.c_str());  // the same files once, so that both read them from the page cache
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed");
    return seconds(start);
}

Measured measure(const std::string& image) {
    fsys::path data = fsys::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    ::setenv("QUINTREL_CORE_DATA_DIR", data.c_str(), 1);
    Measured m;
    m.imageBytes = static_cast<double>(fsys::file_size(image));
    plainRead(image);  // the same cache state for both measurements
    double read1 = plainRead(image);
    long rssBefore = peakRssKiB();
    // VELMORA_BENCH_NO_LISTING_PROOFS=1: the clips at risk are proven only after the listing.
    if (const char* off = getenv("VELMORA_BENCH_NO_LISTING_PROOFS"); off && std::string(off) == "1")
        quintrel::scan::setListingProofSettings({.enabled = false});
    const std::string project = "bench-" + fsys::path(image).stem().string();
    auto start = std::chrono::steady_clock::now();
    const auto listed = quintrel::scan::runDiscovery(image, project, false);
    m.scanSeconds = seconds(start);
    double read2 = plainRead(image);
    m.readSeconds = (read1 + read2) / 2;
    m.clips = listed.size();
    for (const auto& c : listed) {
        if (!atRisk(c)) continue;
        ++m.clipsAtRisk;
        m.framesAtRisk += c.facts.sampleCount;
    }
    start = std::chrono::steady_clock::now();
    const double cpuBefore = cpuSeconds();
    quintrel::scan::runFinish(std::nullopt, project, false, nullptr);
    m.decodeSeconds = seconds(start);
    m.listingProofs = quintrel::scan::listingProofCounts(project);
    m.decodeCpuSeconds = cpuSeconds() - cpuBefore;
    m.rssGrowthKiB = peakRssKiB() - rssBefore;
    if (m.clipsAtRisk) m.ffmpegSeconds = ffmpegDecode(image, listed, data / "at-risk");
    if (photorecInstalled()) {
        plainRead(image);
        m.photorecSeconds = photorec(image, data / "photorec");
    }
    fsys::remove_all(data);
    return m;
}

// The benchmark image of that name, made on first use.
std::string benchImage(const std::string& name, const std::string& args) {
    fsys::path dir = fsys::path(VELMORA_BINARY_DIR) / "bench-fixtures";
    fsys::create_directories(dir);
    std::string image = (dir / name).string();
    if (!fsys::exists(image)) {
        std::string cmd = "python3 '" VELMORA_SOURCE_DIR "/bench/scan_throughput/make_large_image.py' '" +
                          image + "' " + args;
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make " + image);
    }
    return image;
}

// The cluster size of a FAT32 volume that starts the image, 0 for anything else.
unsigned fat32ClusterKiB(const std::string& image) {
    unsigned char boot[90] = {};
    std::FILE* f = std::fopen(image.c_str(), "rb");
    if (!f) return 0;
    const bool read = std::fread(boot, 1, sizeof boot, f) == sizeof boot;
    std::fclose(f);
    if (!read || std::memcmp(boot + 82, "FAT32", 5) != 0) return 0;
    return (unsigned(boot[11]) | unsigned(boot[12]) << 8) * boot[13] / 1024;
}

void report(const char* title, const std::string& image, const Measured& m) {
    std::printf("%s: %s (%.2f GiB)\n", title, image.c_str(), m.imageBytes / (1 << 30));
    if (const unsigned kib = fat32ClusterKiB(image)) std::printf("  FAT32, %u KiB clusters\n", kib);
    if (std::FILE* f = std::fopen((image + ".count").c_str(), "r")) {
        unsigned written = 0, deleted = 0;
        if (std::fscanf(f, "%u %u", &written, &deleted) == 2)
            std::printf("  clips found: %zu of %u written (%u of them deleted)\n", m.clips, written, deleted);
        std::fclose(f);
    } else {
        std::printf("  clips found: %zu\n", m.clips);
    }
    std::printf("  read from the page cache: %.0f MiB/s (%.2f s)\n", m.imageBytes / m.readSeconds / (1 << 20),
                m.readSeconds);
    std::printf("  listing:                  %.0f MiB/s (%.2f s)\n", m.imageBytes / m.scanSeconds / (1 << 20),
                m.scanSeconds);
    std::printf("  listing ratio:            %.2f (goal >= 0.80)\n", m.readSeconds / m.scanSeconds);
    if (m.clipsAtRisk) {
        const double ours = double(m.framesAtRisk) / m.decodeSeconds;
        const double theirs = double(m.framesAtRisk) / m.ffmpegSeconds;
        std::printf("  clips at risk: %zu, %llu frames, on %u cores\n", m.clipsAtRisk,
                    static_cast<unsigned long long>(m.framesAtRisk), std::thread::hardware_concurrency());
        std::printf("  proven while listing:     %llu of them (%llu taken by the finish)\n",
                    static_cast<unsigned long long>(m.listingProofs.provenDuringListing),
                    static_cast<unsigned long long>(m.listingProofs.takenByFinish));
        std::printf("  their decoding:           %.0f frames/s (%.2f s)\n", ours, m.decodeSeconds);
        // How many cores the decoding kept busy: below the core count when one clip decodes alone
        // at the end, or when the machine is busy with other work.
        std::printf("  cores busy decoding:      %.1f on average (%.1f s of processor time)\n",
                    m.decodeCpuSeconds / m.decodeSeconds, m.decodeCpuSeconds);
        std::printf("  ffmpeg -threads 0:        %.0f frames/s (%.2f s)\n", theirs, m.ffmpegSeconds);
        std::printf("  decoding ratio:           %.2f (goal >= 0.70)\n", ours / theirs);
    }
    const double whole = m.scanSeconds + m.decodeSeconds;
    std::printf("  whole scan (listing and decoding): %.2f s\n", whole);
    if (m.photorecSeconds)
        std::printf(
            "  PhotoRec, MP4 only:       %.2f s; whole scan / PhotoRec %.2f, listing / PhotoRec %.2f\n",
            *m.photorecSeconds, whole / *m.photorecSeconds, m.scanSeconds / *m.photorecSeconds);
    else
        std::printf("  PhotoRec: not installed (Debian's testdisk package), not compared\n");
    std::printf("  peak memory growth: %ld KiB for %zu clips (read buffer, index, store)\n", m.rssGrowthKiB,
                m.clips);
}

// --drive: the same image served by a slow drive.

struct DriveCounts {
    uint64_t requests = 0, bytes = 0, distinct = 0;
};

// The FUSE process that serves drive.img at a rate; ends with the object.
class ThrottledDrive {
  public:
    ThrottledDrive(const std::string& image, const fsys::path& dir, double bytesPerSecond, double latencyUs,
                   const std::string& logName)
        : _mount(dir / "mnt") {
        fsys::create_directories(_mount);
        const std::string program = VELMORA_THROTTLED_DRIVE_FUSE;
        std::vector<std::string> args = {program, image, _mount.string(), std::to_string(bytesPerSecond),
                                         std::to_string(latencyUs)};
        // VELMORA_BENCH_DRIVE_LOG_DIR: the drive's requests of each run, a file a run.
        if (const char* logs = getenv("VELMORA_BENCH_DRIVE_LOG_DIR")) {
            fsys::create_directories(logs);
            args.push_back((fsys::path(logs) / (logName + ".log")).string());
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + program);
        const auto size = fsys::file_size(image);
        for (int i = 0; i < 400; ++i) {
            struct stat st {};
            if (::stat(path().c_str(), &st) == 0 && uint64_t(st.st_size) == size) return;
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _pid = 0;
                throw std::runtime_error("the throttled drive cannot be mounted (is /dev/fuse there?)");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("the throttled drive's mount did not appear");
    }
    ~ThrottledDrive() {
        if (_pid <= 0) return;
        std::system(("fusermount3 -u '" + _mount.string() + "' 2>/dev/null").c_str());
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(_pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (::waitpid(_pid, &status, WNOHANG) == 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, &status, 0);
        }
    }
    ThrottledDrive(const ThrottledDrive&) = delete;
    ThrottledDrive& operator=(const ThrottledDrive&) = delete;

    std::string path() const { return (_mount / "drive.img").string(); }
    DriveCounts counts() const {
        DriveCounts c;
        std::ifstream in(_mount / "stats");
        std::string key;
        uint64_t value = 0;
        while (in >> key >> value) {
            if (key == "requests") c.requests = value;
            if (key == "bytes") c.bytes = value;
            if (key == "distinct") c.distinct = value;
        }
        return c;
    }

  private:
    fsys::path _mount;
    pid_t _pid = 0;
};

struct Timed {
    double seconds = 0;
    DriveCounts counts;  // none from the page cache
};

// What the whole scan stored of each clip, one line a clip in the order of its bytes, so that two
// runs can be compared with diff.
void writeResults(const std::vector<quintrel::store::ClipRecord>& clips, const fsys::path& file) {
    std::vector<std::string> lines;
    for (const auto& c : clips) {
        std::string line = c.filename + " |";
        for (const auto& e : c.extents)
            line += " " + std::to_string(e.sourceOffset) + "+" + std::to_string(e.length);
        line += std::string(" | ") + quintrel::store::originText(c.facts.origin) + " " +
                quintrel::store::assessmentText(c.facts.assessment) + " " +
                (c.disposition ? quintrel::store::dispositionText(*c.disposition) : "none") + " " +
                std::to_string(c.facts.sampleCount) + " | " + c.facts.validation + " |";
        if (c.confidence) {
            line += " " + std::to_string(c.confidence->score);
            for (const auto& r : c.confidence->reasons) line += " ; " + r;
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::ofstream out(file, std::ios::trunc);
    for (const auto& l : lines) out << l << '\n';
}

Timed wholeScan(const std::string& image, const std::string& project, const char* resultsDir,
                const std::string& resultsName) {
    auto start = std::chrono::steady_clock::now();
    quintrel::scan::runDiscovery(image, project, false);
    const auto clips = quintrel::scan::runFinish(std::nullopt, project, false, nullptr);
    Timed t{seconds(start), {}};
    if (resultsDir) writeResults(clips, fsys::path(resultsDir) / (resultsName + ".txt"));
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string mb(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1e6);
    return text;
}

// Whole scan and PhotoRec of one image from the page cache and at each rate (MB/s), runs of each
// interleaved; the medians.
void driveReport(const std::string& image, const std::vector<double>& rates, double latencyUs, int runs) {
    const fsys::path data =
        fsys::temp_directory_path() / ("velmora-drive-bench-" + std::to_string(::getpid()));
    ::setenv("QUINTREL_CORE_DATA_DIR", (data / "core").c_str(), 1);
    const bool withPhotorec = photorecInstalled();
    // VELMORA_BENCH_RESULTS_DIR: what each whole scan stored, a file a run, to compare before and after.
    const char* resultsDir = getenv("VELMORA_BENCH_RESULTS_DIR");
    if (resultsDir) fsys::create_directories(resultsDir);
    const std::string stem = fsys::path(image).stem().string();
    std::printf("drive: %s (%.2f GiB)\n", image.c_str(), double(fsys::file_size(image)) / (1 << 30));
    if (const unsigned kib = fat32ClusterKiB(image)) std::printf("  FAT32, %u KiB clusters\n", kib);
    std::printf("  %d run(s) of each, interleaved, medians; %.2f ms a request\n", runs, latencyUs / 1000);
    if (!withPhotorec) std::printf("  PhotoRec: not installed (Debian's testdisk package), not compared\n");
    std::printf("  %-11s %9s %9s %7s  %-34s  %-34s\n", "drive", "Velmora", "PhotoRec", "ratio",
                "Velmora: requests, bytes / distinct", "PhotoRec: requests, bytes / distinct");
    std::vector<double> all = {0};
    all.insert(all.end(), rates.begin(), rates.end());
    int serial = 0;
    for (const double rate : all) {
        std::vector<double> ours, theirs;
        DriveCounts ourCounts, theirCounts;
        for (int r = 0; r < runs; ++r) {
            const std::string project = "drive-" + stem + "-" + std::to_string(serial++);
            const std::string name = stem + (rate > 0 ? "-" + std::to_string(int(rate)) + "MBps" : "-cache") +
                                     "-run" + std::to_string(r);
            Timed t;
            if (rate > 0) {
                ThrottledDrive drive(image, data / "drive", rate * 1e6, latencyUs, name);
                t = wholeScan(drive.path(), project, resultsDir, name);
                t.counts = drive.counts();
            } else {
                plainRead(image);
                t = wholeScan(image, project, resultsDir, name);
            }
            ours.push_back(t.seconds);
            ourCounts = t.counts;
            if (!withPhotorec) continue;
            if (rate > 0) {
                ThrottledDrive drive(image, data / "drive", rate * 1e6, latencyUs, name + "-photorec");
                theirs.push_back(photorec(drive.path(), data / "photorec"));
                theirCounts = drive.counts();
            } else {
                plainRead(image);
                theirs.push_back(photorec(image, data / "photorec"));
            }
        }
        auto countsText = [&](const DriveCounts& c) {
            if (rate == 0) return std::string("-");
            char text[96];
            std::snprintf(text, sizeof text, "%llu, %s / %s (%.2fx)",
                          static_cast<unsigned long long>(c.requests), mb(c.bytes).c_str(),
                          mb(c.distinct).c_str(), c.distinct ? double(c.bytes) / double(c.distinct) : 0.0);
            return std::string(text);
        };
        char label[32];
        if (rate > 0)
            std::snprintf(label, sizeof label, "%.0f MB/s", rate);
        else
            std::snprintf(label, sizeof label, "page cache");
        const double a = median(ours), b = median(theirs);
        std::printf("  %-11s %8.2fs %8.2fs %7.2f  %-34s  %-34s\n", label, a, withPhotorec ? b : 0.0,
                    withPhotorec && b > 0 ? a / b : 0.0, countsText(ourCounts).c_str(),
                    withPhotorec ? countsText(theirCounts).c_str() : "-");
        std::fflush(stdout);
    }
    fsys::remove_all(data);
}

int driveMode(int argc, char** argv) {
#ifndef VELMORA_THROTTLED_DRIVE_FUSE
    (void)argc;
    (void)argv;
    std::printf("--drive: built without libfuse3, no slow drive to serve the images\n");
    return 1;
#else
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        std::printf("--drive: /dev/fuse cannot be opened here\n");
        return 1;
    }
    // VELMORA_BENCH_DRIVE_RATES: the drive's rates in MB/s; VELMORA_BENCH_DRIVE_LATENCY_US its time a
    // request; VELMORA_BENCH_RUNS the runs of each.
    std::vector<double> rates;
    {
        std::string text =
            getenv("VELMORA_BENCH_DRIVE_RATES") ? getenv("VELMORA_BENCH_DRIVE_RATES") : "120,35";
        for (size_t at = 0; at < text.size();) {
            const size_t comma = std::min(text.find(',', at), text.size());
            rates.push_back(std::stod(text.substr(at, comma - at)));
            at = comma + 1;
        }
    }
    const double latencyUs =
        getenv("VELMORA_BENCH_DRIVE_LATENCY_US") ? std::stod(getenv("VELMORA_BENCH_DRIVE_LATENCY_US")) : 200;
    const int runs = getenv("VELMORA_BENCH_RUNS") ? std::max(1, std::atoi(getenv("VELMORA_BENCH_RUNS"))) : 1;
    std::vector<std::string> images;
    for (int i = 2; i < argc; ++i) images.push_back(fsys::absolute(argv[i]).string());
    if (images.empty()) {
        std::string size = getenv("VELMORA_BENCH_IMAGE_GIB") ? getenv("VELMORA_BENCH_IMAGE_GIB") : "3";
        images.push_back(benchImage("scan_dense-16k.img", size + " --dense --cluster-kib 16"));
        images.push_back(benchImage("scan_formatted-32k.img", size + " --formatted --cluster-kib 32"));
    }
    for (const auto& image : images) driveReport(image, rates, latencyUs, runs);
    return 0;
#endif
}
}  // namespace

// Without an argument: a drive two thirds full of long clips, a dense one nine tenths full of short
// clips with a third of them deleted, and one quick-formatted over its clips, some of them in runs
// around others (VELMORA_BENCH_IMAGE_GIB sets their size, 4 by default; VELMORA_BENCH_CLUSTER_KIB
// their clusters, 32 by default).
// --drive [IMAGE ...]: the whole scan beside PhotoRec through a slow drive (a dense image of 16 KiB
// clusters and a quick-formatted one of 32 KiB, 3 GiB each, without images).
int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--drive") return driveMode(argc, argv);
    if (argc > 1) {
        // PhotoRec runs in a folder of its own: a relative path would not reach the image there.
        const std::string image = fsys::absolute(argv[1]).string();
        report("image", image, measure(image));
        return 0;
    }
    // 4 GiB: a FAT32 volume of 32 KiB clusters needs more than 2 GiB.
    std::string size = getenv("VELMORA_BENCH_IMAGE_GIB") ? getenv("VELMORA_BENCH_IMAGE_GIB") : "4";
    // 32 KiB: what mkfs.fat gives a drive of 64 GB, the smallest the car is given in practice.
    const std::string kib = getenv("VELMORA_BENCH_CLUSTER_KIB") ? getenv("VELMORA_BENCH_CLUSTER_KIB") : "32";
    const std::string clusters = " --cluster-kib " + kib, suffix = "-" + kib + "k.img";
    std::string large = benchImage("scan_large" + suffix, size + clusters);
    report("long clips", large, measure(large));
    std::string dense = benchImage("scan_dense" + suffix, size + " --dense" + clusters);
    report("full drive", dense, measure(dense));
    std::string formatted = benchImage("scan_formatted" + suffix, size + " --formatted" + clusters);
    report("quick-formatted drive", formatted, measure(formatted));
    return 0;
}
