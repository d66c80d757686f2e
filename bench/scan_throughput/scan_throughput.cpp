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

}  // namespace

int main(int argc, char** argv) {
    std::string image;
    if (argc > 1) {
        image = argv[1];
    } else {
        fsys::path dir = fsys::path(VELMORA_BINARY_DIR) / "bench-fixtures";
        fsys::create_directories(dir);
        image = (dir / "scan_large.img").string();
        if (!fsys::exists(image)) {
            std::string size = getenv("VELMORA_BENCH_IMAGE_GIB") ? getenv("VELMORA_BENCH_IMAGE_GIB") : "2";
            std::string cmd = "python3 '" VELMORA_SOURCE_DIR "/bench/scan_throughput/make_large_image.py' '" +
                              image + "' " + size;
            if (std::system(cmd.c_str()) != 0) return 1;
        }
    }
    fsys::path data = fsys::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    ::setenv("QUINTREL_CORE_DATA_DIR", data.c_str(), 1);
    double bytes = static_cast<double>(fsys::file_size(image));

    plainRead(image);  // the same cache state for both measurements
    double read1 = plainRead(image);
    long rssBefore = peakRssKiB();
    auto start = std::chrono::steady_clock::now();
    auto clips = quintrel::scan::runDiscovery(image, "bench", false);
    double scan = seconds(start);
    double read2 = plainRead(image);
    double read = (read1 + read2) / 2;
    long rssAfter = peakRssKiB();
    fsys::remove_all(data);

    std::printf("image: %s (%.2f GiB), clips: %zu\n", image.c_str(), bytes / (1 << 30), clips.size());
    std::printf("plain sequential read: %.0f MiB/s\n", bytes / read / (1 << 20));
    std::printf("discovery scan:        %.0f MiB/s\n", bytes / scan / (1 << 20));
    std::printf(
        "scan throughput ratio: %.2f (target >= 0.80; clusters of live files are known from the file system "
        "and not read)\n",
        read / scan);
    std::printf(
        "peak memory: %ld KiB before the scan, %ld KiB after: +%ld KiB for %zu clips (read buffer, index, "
        "store)\n",
        rssBefore, rssAfter, rssAfter - rssBefore, clips.size());
    return 0;
}
