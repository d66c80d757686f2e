#pragma once
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// Small real clips made once per build by ffmpeg and cached in the build folder.
namespace clip_fixtures {

inline std::filesystem::path cacheDir(const std::string& area) {
    auto dir = std::filesystem::path(VELMORA_FIXTURE_DIR) / "test-fixtures" / area;
    std::filesystem::create_directories(dir);
    return dir;
}

inline void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

enum class Codec { h264, hevc };

// A clip of `seconds` at 10 fps, 160x120, with a picture chosen by `pattern` (any lavfi source).
inline std::filesystem::path makeClip(const std::string& area, const std::string& name, Codec codec,
                                      double seconds = 2.0, const std::string& pattern = "testsrc2") {
    auto path = cacheDir(area) / name;
    if (std::filesystem::exists(path)) return path;
    auto tmp = path;
    tmp += ".part.mp4";
    std::string enc = codec == Codec::h264
                          ? "-c:v libx264 -pix_fmt yuv420p"
                          : "-c:v libx265 -pix_fmt yuv420p -tag:v hvc1 -x265-params log-level=error";
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i '" + pattern + "=size=160x120:rate=10' -t " +
        std::to_string(seconds) + " " + enc + " -g 10 '" + tmp.string() + "'");
    std::filesystem::rename(tmp, path);
    return path;
}

inline std::filesystem::path makeAudioOnly(const std::string& area) {
    auto path = cacheDir(area) / "audio_only.mp4";
    if (std::filesystem::exists(path)) return path;
    auto tmp = path;
    tmp += ".part.mp4";
    run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=1' -c:a aac '" +
        tmp.string() + "'");
    std::filesystem::rename(tmp, path);
    return path;
}

// Offset of the first byte of the box of that type at the top level, or npos.
inline size_t topLevelBox(const std::vector<uint8_t>& f, const char* type) {
    size_t o = 0;
    while (o + 8 <= f.size()) {
        uint64_t size =
            (uint64_t(f[o]) << 24) | (uint64_t(f[o + 1]) << 16) | (uint64_t(f[o + 2]) << 8) | f[o + 3];
        if (std::string(reinterpret_cast<const char*>(&f[o + 4]), 4) == type) return o;
        if (size < 8) break;
        o += size;
    }
    return std::string::npos;
}

}  // namespace clip_fixtures
