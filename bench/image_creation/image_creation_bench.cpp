// Disk-image creation throughput against dd of the same loop device in the same run. The
// creation reads through the raw hold, writes, syncs, reads the image back and compares SHA-256
// digests; dd only copies and syncs. Prints both rates and their ratio. Needs root (losetup).
//
//     bench_image_creation [MiB]   (default 1024)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "imaging/image_creation.h"
#include "loop_device.h"

namespace fsys = std::filesystem;
using namespace quintrel;
using velmora::testing::LoopDevice;
using velmora::testing::runCommand;
using velmora::testing::shellQuote;

namespace {
double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::stol(argv[1]) : 1024;
    const fsys::path dir =
        fsys::temp_directory_path() / ("velmora-bench-image-" + std::to_string(::getpid()));
    fsys::create_directories(dir);
    const std::string drive = (dir / "drive.bin").string();
    runCommand("head -c " + std::to_string(mib) + "M /dev/urandom > " + shellQuote(drive));
    int rc = 0;
    {
        auto loop = LoopDevice::attach(drive);
        if (!loop) {
            std::printf("skipped: losetup refused (needs root)\n");
            fsys::remove_all(dir);
            return 0;
        }
        runCommand("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true");
        auto start = std::chrono::steady_clock::now();
        runCommand("dd if=" + shellQuote(loop->path()) + " of=" + shellQuote((dir / "dd.img").string()) +
                   " bs=8M conv=fsync status=none");
        const double dd = seconds(std::chrono::steady_clock::now() - start);
        fsys::remove(dir / "dd.img");

        runCommand("sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true");
        auto& creations = imaging::ImageCreations::instance();
        start = std::chrono::steady_clock::now();
        const bool ok = creations.run(creations.prepare(), loop->path(), (dir / "image.img").string());
        const double ours = seconds(std::chrono::steady_clock::now() - start);
        const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
        std::printf("image of %ld MiB: %s\n", mib, ok ? "verified" : "FAILED");
        std::printf("dd copy:            %8.1f MB/s\n", mb / dd);
        std::printf("image creation:     %8.1f MB/s (copy, sync, read back, compare)\n", mb / ours);
        std::printf("ratio to dd:        %8.2f\n", dd / ours);
        rc = ok ? 0 : 1;
    }
    fsys::remove_all(dir);
    return rc;
}
