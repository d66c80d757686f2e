#include "media_fixtures.h"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "media/clip_source.h"
#include "source/file_block_source.h"

namespace quintrel::testing::fixtures {
namespace fsys = std::filesystem;

namespace {
std::mutex g_mutex;

std::string quote(const fsys::path& p) { return "'" + p.string() + "'"; }

// A clip cut right before its moov box.
fsys::path cutBeforeMoov(const fsys::path& source, const std::string& name) {
    const fsys::path out = dir() / name;
    if (fsys::exists(out)) return out;
    auto bytes = readFile(source);
    size_t pos = 0;
    size_t cut = bytes.size();
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
                              (uint32_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
        const std::string type(reinterpret_cast<const char*>(&bytes[pos + 4]), 4);
        if (type == "moov") {
            cut = pos;
            break;
        }
        if (size < 8) break;
        pos += size;
    }
    if (cut == bytes.size()) throw std::runtime_error("no moov at the end of " + source.string());
    bytes.resize(cut);
    writeFile(out, bytes);
    return out;
}
}  // namespace

fsys::path dir() {
    static const fsys::path d = [] {
        fsys::path p = fsys::path(VELMORA_FIXTURE_DIR) / "fixtures" / "media-v1";
        fsys::create_directories(p);
        return p;
    }();
    return d;
}

void run(const std::string& command) {
    const int rc = std::system(command.c_str());
    if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + command);
}

std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run: " + command);
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

fsys::path ffmpegClip(const std::string& name, const std::string& arguments) {
    std::lock_guard lock(g_mutex);
    const fsys::path out = dir() / name;
    if (fsys::exists(out)) return out;
    const fsys::path partial =
        dir() / (name + ".part" + std::to_string(::getpid()) + fsys::path(name).extension().string());
    run("ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments + " " + quote(partial));
    fsys::rename(partial, out);
    return out;
}

std::vector<uint8_t> readFile(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fsys::path& path, const std::vector<uint8_t>& bytes) {
    const fsys::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fsys::rename(tmp, path);
}

namespace {
const char* kX264 = "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 10 -bf 2";
const char* kX265 =
    "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 -x265-params log-level=none:keyint=10";
}  // namespace

fsys::path h264Clip() {
    return ffmpegClip("h264.mp4", std::string("-f lavfi -i testsrc2=size=160x120:rate=10 -t 2 ") + kX264);
}
fsys::path hevcClip() {
    return ffmpegClip("hevc.mp4", std::string("-f lavfi -i testsrc2=size=160x120:rate=10 -t 2 ") + kX265);
}
fsys::path wideClip() {
    return ffmpegClip("wide.mp4", std::string("-f lavfi -i smptehdbars=size=256x96:rate=10 -t 1 ") + kX264);
}
fsys::path tallClip() {
    return ffmpegClip("tall.mp4", std::string("-f lavfi -i testsrc=size=120x180:rate=10 -t 1 ") + kX264);
}
fsys::path faststartClip() {
    return ffmpegClip("faststart.mp4",
                      "-f lavfi -i testsrc2=size=160x120:rate=10 -frames:v 20 -c:v libx264 -preset veryfast "
                      "-pix_fmt yuv420p -g 5 -keyint_min 5 -sc_threshold 0 -bf 0 -movflags +faststart");
}
fsys::path intraClip() {
    return ffmpegClip("intra.mp4",
                      "-f lavfi -i testsrc2=size=160x120:rate=10 -frames:v 10 -c:v libx264 -preset veryfast "
                      "-pix_fmt yuv420p -g 1 -bf 0 -movflags +faststart");
}
fsys::path inbandHeadersClip() {
    return ffmpegClip("inband.mp4", std::string("-f lavfi -i testsrc2=size=160x120:rate=10 -t 2 ") + kX264 +
                                        " -x264-params repeat-headers=1");
}
fsys::path moovlessH264Clip() { return cutBeforeMoov(h264Clip(), "moovless-h264.mp4"); }
fsys::path moovlessHevcClip() { return cutBeforeMoov(hevcClip(), "moovless-hevc.mp4"); }
fsys::path moovlessInbandClip() { return cutBeforeMoov(inbandHeadersClip(), "moovless-inband.mp4"); }
fsys::path siblingH264Clip() {
    return ffmpegClip("sibling-h264.mp4",
                      std::string("-f lavfi -i mandelbrot=size=160x120:rate=10 -t 1 ") + kX264);
}
fsys::path siblingHevcClip() {
    return ffmpegClip("sibling-hevc.mp4",
                      std::string("-f lavfi -i mandelbrot=size=160x120:rate=10 -t 1 ") + kX265);
}

fsys::path cameraClip(int camera, int variant) {
    // Each camera has its own fixed layout of sky, road and car body; variants change the light,
    // the colours a little, the noise and a moving object.
    static const char* layouts[6] = {
        // front: sky, road, hood along the bottom
        "drawbox=x=0:y=0:w=160:h=50:c=0x7090b0:t=fill,drawbox=x=0:y=50:w=160:h=50:c=0x505050:t=fill,"
        "drawbox=x=0:y=100:w=160:h=20:c=0x181818:t=fill",
        // back: dark, bumper and plate at the bottom middle
        "drawbox=x=0:y=0:w=160:h=70:c=0x303848:t=fill,drawbox=x=0:y=70:w=160:h=50:c=0x404040:t=fill,"
        "drawbox=x=30:y=92:w=100:h=28:c=0xb0b0b0:t=fill,drawbox=x=62:y=98:w=36:h=12:c=0xf0f0f0:t=fill",
        // left repeater: car body on the right
        "drawbox=x=0:y=0:w=160:h=45:c=0x88a0c0:t=fill,drawbox=x=0:y=45:w=160:h=75:c=0x585858:t=fill,"
        "drawbox=x=112:y=30:w=48:h=90:c=0x801818:t=fill",
        // right repeater: car body on the left
        "drawbox=x=0:y=0:w=160:h=45:c=0x88a0c0:t=fill,drawbox=x=0:y=45:w=160:h=75:c=0x585858:t=fill,"
        "drawbox=x=0:y=30:w=48:h=90:c=0x801818:t=fill",
        // left pillar: window frame on top and left, green verge
        "drawbox=x=0:y=0:w=160:h=60:c=0xa0b8d0:t=fill,drawbox=x=0:y=60:w=160:h=60:c=0x406030:t=fill,"
        "drawbox=x=0:y=0:w=26:h=120:c=0x101010:t=fill,drawbox=x=0:y=0:w=160:h=14:c=0x101010:t=fill",
        // right pillar: window frame on top and right
        "drawbox=x=0:y=0:w=160:h=60:c=0xa0b8d0:t=fill,drawbox=x=0:y=60:w=160:h=60:c=0x406030:t=fill,"
        "drawbox=x=134:y=0:w=26:h=120:c=0x101010:t=fill,drawbox=x=0:y=0:w=160:h=14:c=0x101010:t=fill",
    };
    if (camera < 0 || camera > 5) throw std::runtime_error("camera out of range");
    const double brightness = -0.12 + 0.06 * (variant % 5);
    const int hue = (variant * 7) % 21 - 10;
    const int objectX = 20 + (variant * 23) % 100;
    const std::string filter =
        std::string(layouts[camera]) + ",drawbox=x=" + std::to_string(objectX) +
        "+t*20:y=55:w=18:h=12:c=0xd0c040:t=fill,eq=brightness=" + std::to_string(brightness) +
        ",hue=h=" + std::to_string(hue) +
        ",noise=alls=14:allf=t+u:all_seed=" + std::to_string(1000 + variant * 31 + camera);
    const std::string name = "camera-" + std::to_string(camera) + "-" + std::to_string(variant) + ".mp4";
    return ffmpegClip(name,
                      "-f lavfi -i color=c=black:size=160x120:rate=10 -t 1 -vf '" + filter + "' " + kX264);
}

std::vector<uint8_t> referenceLuma(const fsys::path& clip, int width, int height) {
    const fsys::path out = dir() / ("ref-" + clip.filename().string() + "-" + std::to_string(width) + "x" +
                                    std::to_string(height) + ".yuv");
    {
        std::lock_guard lock(g_mutex);
        if (!fsys::exists(out)) {
            const std::string vf = "scale=" + std::to_string(width) + ":" + std::to_string(height) +
                                   ":force_original_aspect_ratio=decrease:force_divisible_by=2:flags=bicubic,"
                                   "pad=" +
                                   std::to_string(width) + ":" + std::to_string(height) +
                                   ":(ow-iw)/2:(oh-ih)/2:color=black";
            run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + quote(clip) + " -frames:v 1 -vf '" +
                vf + "' -pix_fmt yuvj420p -f rawvideo " + quote(out));
        }
    }
    auto bytes = readFile(out);
    bytes.resize(size_t(width) * height);
    return bytes;
}

std::vector<uint8_t> jpegLuma(const std::vector<uint8_t>& jpeg, int& width, int& height) {
    char name[] = "/tmp/velmora-jpeg-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    ::close(fd);
    const fsys::path in = std::string(name) + ".jpg";
    fsys::rename(name, in);
    writeFile(in, jpeg);
    const std::string probe = capture(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + quote(in));
    if (std::sscanf(probe.c_str(), "%d,%d", &width, &height) != 2) {
        fsys::remove(in);
        throw std::runtime_error("not a picture: " + probe);
    }
    const fsys::path raw = in.string() + ".gray";
    run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + quote(in) +
        " -pix_fmt yuvj420p -f rawvideo " + quote(raw));
    auto bytes = readFile(raw);
    bytes.resize(size_t(width) * height);
    fsys::remove(in);
    fsys::remove(raw);
    return bytes;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

int decodedFrameCount(const fsys::path& clip) {
    const std::string out = capture(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
        quote(clip) + " 2>/dev/null");
    int n = -1;
    if (std::sscanf(out.c_str(), "%d", &n) != 1) return -1;
    return n;
}

std::string sha256File(const fsys::path& path) {
    const auto bytes = readFile(path);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::shared_ptr<const mp4::ByteSource> wholeFile(const std::filesystem::path& path) {
    auto file = source::FileBlockSource::open(path.string());
    const uint64_t size = file->size();
    return std::make_shared<media::ClipBytes>(std::move(file), 0, size);
}

std::vector<Packet> packetsOf(const std::filesystem::path& clip) {
    std::istringstream in(
        capture("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 '" +
                clip.string() + "'"));
    std::vector<Packet> out;
    std::string line;
    while (std::getline(in, line)) {
        Packet p{};
        if (std::sscanf(line.c_str(), "%lu,%lu", &p.size, &p.pos) == 2) out.push_back(p);
    }
    return out;
}

}  // namespace quintrel::testing::fixtures
