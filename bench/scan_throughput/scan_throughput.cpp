#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/project_operations.h"

// Discovery throughput of a multi-GiB image against a plain sequential read of the same file, in the
// same run; also the peak memory, which must follow the clip count and not the image size.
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
};

Measured measure(const std::string& image) {
    fsys::path data = fsys::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    ::setenv("QUINTREL_CORE_DATA_DIR", data.c_str(), 1);
    Measured m;
    m.imageBytes = static_cast<double>(fsys::file_size(image));
    plainRead(image);  // the same cache state for both measurements
    double read1 = plainRead(image);
    long rssBefore = peakRssKiB();
    auto start = std::chrono::steady_clock::now();
    m.clips = quintrel::scan::runDiscovery(image, "bench-" + fsys::path(image).stem().string(), false).size();
    m.scanSeconds = seconds(start);
    double read2 = plainRead(image);
    m.readSeconds = (read1 + read2) / 2;
    m.rssGrowthKiB = peakRssKiB() - rssBefore;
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

void report(const char* title, const std::string& image, const Measured& m) {
    std::printf("%s: %s (%.2f GiB)\n", title, image.c_str(), m.imageBytes / (1 << 30));
    if (std::FILE* f = std::fopen((image + ".count").c_str(), "r")) {
        unsigned written = 0, deleted = 0;
        if (std::fscanf(f, "%u %u", &written, &deleted) == 2)
            std::printf("  clips found: %zu of %u written (%u of them deleted)\n", m.clips, written, deleted);
        std::fclose(f);
    } else {
        std::printf("  clips found: %zu\n", m.clips);
    }
    std::printf("  plain sequential read: %.0f MiB/s\n", m.imageBytes / m.readSeconds / (1 << 20));
    std::printf("  discovery scan:        %.0f MiB/s\n", m.imageBytes / m.scanSeconds / (1 << 20));
    std::printf("  scan throughput ratio: %.2f (target >= 0.80)\n", m.readSeconds / m.scanSeconds);
    std::printf("  peak memory growth: %ld KiB for %zu clips (read buffer, index, store)\n", m.rssGrowthKiB,
                m.clips);
}

}  // namespace

// Without an argument: a drive two thirds full of long clips, and a dense one nine tenths full of
// short clips with a third of them deleted (VELMORA_BENCH_IMAGE_GIB sets their size, 2 by default).
int main(int argc, char** argv) {
    if (argc > 1) {
        report("image", argv[1], measure(argv[1]));
        return 0;
    }
    std::string size = getenv("VELMORA_BENCH_IMAGE_GIB") ? getenv("VELMORA_BENCH_IMAGE_GIB") : "2";
    std::string large = benchImage("scan_large.img", size);
    report("long clips", large, measure(large));
    std::string dense = benchImage("scan_dense.img", size + " --dense");
    report("full drive", dense, measure(dense));
    return 0;
}
