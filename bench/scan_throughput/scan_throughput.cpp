#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

}  // namespace

// Without an argument: a drive two thirds full of long clips, a dense one nine tenths full of short
// clips with a third of them deleted, and one quick-formatted over its clips, some of them in runs
// around others (VELMORA_BENCH_IMAGE_GIB sets their size, 4 by default; VELMORA_BENCH_CLUSTER_KIB
// their clusters, 32 by default).
int main(int argc, char** argv) {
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
