// Export throughput against cp of the same bytes in the same run. The export reads the clips'
// ranges out of a disk image, writes them, reads them back and compares SHA-256 digests; cp copies
// the same bytes as files. Prints the ratio (target: at least 0.9), with and without sync.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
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
    std::vector<fsys::path> files;                      // the same clips as files, for cp
};

// A disk image of `count` real clips of about `megabytes` each, plus the clips as separate files.
Layout makeLayout(const fsys::path& dir, int count, int megabytes) {
    Layout layout;
    layout.image = dir / "drive.img";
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
        const fsys::path file = dir / ("clip-" + std::to_string(i) + ".mp4");
        fx::writeFile(file, clip);
        layout.files.push_back(file);
    }
    fx::writeFile(layout.image, image);
    return layout;
}

void warm(const fsys::path& path) { fx::run("cat '" + path.string() + "' > /dev/null"); }

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    const int megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    const fsys::path dir = fx::dir() / "bench-export";
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    std::printf("preparing %d clips...\n", count);
    const Layout layout = makeLayout(dir, count, megabytes);
    uint64_t total = 0;
    for (const auto& r : layout.ranges) total += r.second;

    auto source = media::ClipSource::open(layout.image.string());
    auto exportOnce = [&](const fsys::path& out, bool sync) {
        fsys::create_directories(out);
        exporting::DestinationFolder folder(out.string());
        exporting::ClipExporter exporter(folder, {});
        std::vector<exporting::ExportItem> items;
        for (size_t i = 0; i < layout.ranges.size(); ++i) {
            exporting::ExportItem item;
            item.clipId = std::to_string(i);
            item.wantedName = "clip-" + std::to_string(i) + ".mp4";
            auto bytes = source->clip(layout.ranges[i].first, layout.ranges[i].second);
            item.directFile = source->directFile();
            item.directExtents = bytes->extents();
            item.bytes = std::move(bytes);
            items.push_back(std::move(item));
        }
        size_t published = 0;
        for (const auto& row : exporter.exportAll(items)) published += row.outcome == "published";
        if (sync) ::syncfs(folder.fd());
        return published;
    };
    auto cpOnce = [&](const fsys::path& out, bool sync) {
        fsys::create_directories(out);
        std::string command = "cp";
        for (const auto& f : layout.files) command += " '" + f.string() + "'";
        command += " '" + out.string() + "/'";
        if (sync) command += " && sync";
        fx::run(command);
    };

    warm(layout.image);
    for (const auto& f : layout.files) warm(f);
    double core = 1e9, coreSync = 1e9, cp = 1e9, cpSync = 1e9;
    size_t published = 0;
    for (int round = 0; round < 3; ++round) {
        const fsys::path a = dir / ("core-" + std::to_string(round)),
                         b = dir / ("cp-" + std::to_string(round)),
                         c = dir / ("cps-" + std::to_string(round)),
                         d = dir / ("cores-" + std::to_string(round));
        fx::run("sync");
        auto start = std::chrono::steady_clock::now();
        published = exportOnce(a, false);
        core = std::min(core, seconds(std::chrono::steady_clock::now() - start));
        fx::run("sync");
        start = std::chrono::steady_clock::now();
        exportOnce(d, true);
        coreSync = std::min(coreSync, seconds(std::chrono::steady_clock::now() - start));
        fx::run("sync");
        start = std::chrono::steady_clock::now();
        cpOnce(b, false);
        cp = std::min(cp, seconds(std::chrono::steady_clock::now() - start));
        fx::run("sync");
        start = std::chrono::steady_clock::now();
        cpOnce(c, true);
        cpSync = std::min(cpSync, seconds(std::chrono::steady_clock::now() - start));
        fsys::remove_all(a);
        fsys::remove_all(b);
        fsys::remove_all(c);
        fsys::remove_all(d);
    }
    const double mb = double(total) / (1 << 20);
    std::printf("bytes: %.1f MiB in %d clips, verified copies: %zu\n", mb, count, published);
    std::printf("export (verified):          %.3f s  %.0f MiB/s\n", core, mb / core);
    std::printf("cp:                         %.3f s  %.0f MiB/s\n", cp, mb / cp);
    std::printf("export (verified) + syncfs: %.3f s  %.0f MiB/s\n", coreSync, mb / coreSync);
    std::printf("cp + sync:                  %.3f s  %.0f MiB/s\n", cpSync, mb / cpSync);
    std::printf("ratio to cp:                %.2f (target >= 0.9)\n", cp / core);
    std::printf("ratio to cp, both synced:   %.2f (target >= 0.9)\n", cpSync / coreSync);
    fsys::remove_all(dir);
    return published == size_t(count) ? 0 : 1;
}
