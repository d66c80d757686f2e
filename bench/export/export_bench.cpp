// Export throughput against cp -r + sync of the same bytes in the same run. The export reads the
// clips' ranges out of a disk image, writes them, flushes each and reads it back from the medium to
// compare SHA-256 digests; cp copies the same bytes as files and one sync flushes them all. Prints
// the ratio (target: at least 0.9) and what the read-back from the medium costs on its own.
// Arguments: clip count (1100), MiB per clip (2), rounds (2).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "export/clip_exporter.h"
#include "export/destination_folder.h"
#include "media/clip_source.h"
#include "media_fixtures.h"
#include "source/file_block_source.h"

namespace fx = quintrel::testing::fixtures;
namespace fsys = std::filesystem;
using namespace quintrel;

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Layout {
    fsys::path image;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // offset, size of each clip in the image
    fsys::path clips;                                   // the same clips as files, for cp
};

// A disk image of `count` real clips of about `megabytes` each, plus the clips as separate files.
Layout makeLayout(const fsys::path& dir, int count, int megabytes) {
    Layout layout;
    layout.image = dir / "drive.img";
    layout.clips = dir / "clips";
    fsys::create_directories(layout.clips);
    const fsys::path big =
        fx::ffmpegClip("bench-export-" + std::to_string(megabytes) + "m.mp4",
                       "-f lavfi -i testsrc2=size=1280x960:rate=36 -f lavfi -i "
                       "nullsrc=size=1280x960:rate=36 -filter_complex '[0][1]blend=all_expr=random(1)*255' "
                       "-t 4 -c:v libx264 -preset ultrafast -b:v " +
                           std::to_string(megabytes * 2) + "M -maxrate " + std::to_string(megabytes * 2) +
                           "M -bufsize 8M -pix_fmt yuv420p");
    const auto clip = fx::readFile(big);
    std::vector<uint8_t> image;
    image.reserve(size_t(count) * (clip.size() + 65536));
    for (int i = 0; i < count; ++i) {
        image.resize((image.size() + 65535) / 65536 * 65536, 0);
        layout.ranges.emplace_back(image.size(), clip.size());
        image.insert(image.end(), clip.begin(), clip.end());
        fx::writeFile(layout.clips / ("clip-" + std::to_string(i) + ".mp4"), clip);
    }
    fx::writeFile(layout.image, image);
    return layout;
}

void warm(const fsys::path& path) {
    fx::run("find '" + path.string() + "' -type f -exec cat {} + > /dev/null");
}

}  // namespace

int main(int argc, char** argv) {
    // A dense drive: over a thousand clips of a few MiB, as a full TeslaCam folder holds them.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1100;
    const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
    const fsys::path dir = fx::dir() / "bench-export";
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    std::printf("preparing %d clips...\n", count);
    const Layout layout = makeLayout(dir, count, megabytes);
    uint64_t total = 0;
    for (const auto& r : layout.ranges) total += r.second;

    auto source = media::ClipSource::open(layout.image.string());
    auto exportOnce = [&](const fsys::path& out) {
        fsys::create_directories(out);
        exporting::DestinationFolder folder(out.string());
        exporting::ClipExporter exporter(folder, {});
        std::vector<exporting::ExportItem> items;
        for (size_t i = 0; i < layout.ranges.size(); ++i) {
            exporting::ExportItem item;
            item.clipId = std::to_string(i);
            item.wantedName = "clip-" + std::to_string(i) + ".mp4";
            item.bytes = source->clip(layout.ranges[i].first, layout.ranges[i].second);
            items.push_back(std::move(item));
        }
        size_t published = 0;
        for (const auto& row : exporter.exportAll(items))
            published += row.outcome == exporting::ExportOutcome::published;
        return published;
    };
    auto cpOnce = [&](const fsys::path& out) {
        fsys::create_directories(out);
        fx::run("cp -r '" + layout.clips.string() + "/.' '" + out.string() + "/' && sync");
    };
    // What the medium gives back once its cached pages are gone: the cost of the export's proof.
    auto readBackOnce = [&](const fsys::path& out) {
        std::vector<uint8_t> buffer(8u << 20);
        for (const auto& e : fsys::directory_iterator(out)) {
            const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
            ::close(fd);
        }
    };

    warm(layout.image);
    warm(layout.clips);
    double core = 1e9, cp = 1e9, readBack = 1e9;
    size_t published = 0;
    for (int round = 0; round < rounds; ++round) {
        const fsys::path a = dir / ("core-" + std::to_string(round)),
                         b = dir / ("cp-" + std::to_string(round));
        fx::run("sync");
        auto start = std::chrono::steady_clock::now();
        cpOnce(b);
        cp = std::min(cp, seconds(std::chrono::steady_clock::now() - start));
        fx::run("sync");
        start = std::chrono::steady_clock::now();
        published = exportOnce(a);
        core = std::min(core, seconds(std::chrono::steady_clock::now() - start));
        start = std::chrono::steady_clock::now();
        readBackOnce(b);
        readBack = std::min(readBack, seconds(std::chrono::steady_clock::now() - start));
        fsys::remove_all(a);
        fsys::remove_all(b);
    }
    const double mb = double(total) / (1 << 20);
    std::printf("bytes: %.1f MiB in %d clips, copies proven on the medium: %zu\n", mb, count, published);
    std::printf("export (flushed, read back from the medium): %.3f s  %.0f MiB/s\n", core, mb / core);
    std::printf("cp -r + sync:                                %.3f s  %.0f MiB/s\n", cp, mb / cp);
    std::printf("reading the copies back from the medium:     %.3f s  %.0f MiB/s\n", readBack, mb / readBack);
    std::printf("ratio to cp -r + sync:                       %.2f (target >= 0.9)\n", cp / core);
    std::printf("ratio to cp -r + sync + that read-back:      %.2f\n", (cp + readBack) / core);
    fsys::remove_all(dir);
    return published == size_t(count) ? 0 : 1;
}
