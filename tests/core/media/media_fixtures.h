#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mp4/byte_source.h"

namespace quintrel::testing {

// Clips made by the real ffmpeg tool, built once and cached in the build folder.
namespace fixtures {

std::filesystem::path dir();

// Runs a shell command; throws when it fails.
void run(const std::string& command);
std::string capture(const std::string& command);

// Makes `name` in the fixture folder with ffmpeg arguments placed before the output path,
// unless it exists already.
std::filesystem::path ffmpegClip(const std::string& name, const std::string& arguments);

std::vector<uint8_t> readFile(const std::filesystem::path& path);

// A whole file as the byte source of one clip.
std::shared_ptr<const mp4::ByteSource> wholeFile(const std::filesystem::path& path);

// The video packets of a clip as ffprobe sees them.
struct Packet {
    uint64_t pos;
    uint64_t size;
};
std::vector<Packet> packetsOf(const std::filesystem::path& clip);
void writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// 2 s at 10 fps, 160x120, with B-frames; the index (moov) at the end.
std::filesystem::path h264Clip();
std::filesystem::path hevcClip();
// Other shapes for the letterbox: 256x96 (wide) and 120x180 (tall).
std::filesystem::path wideClip();
std::filesystem::path tallClip();
// The index at the front, one keyframe every 5 frames, 20 frames.
std::filesystem::path faststartClip();
// An all-intra clip (every frame a keyframe), index at the front, 10 frames.
std::filesystem::path intraClip();
// The same scene as h264Clip made in-band parameter sets (x264 repeat-headers).
std::filesystem::path inbandHeadersClip();
// h264Clip / hevcClip cut just before their index: an interrupted recording.
std::filesystem::path moovlessH264Clip();
std::filesystem::path moovlessHevcClip();
// inbandHeadersClip cut before its index: an interrupted recording that carries its parameter sets.
std::filesystem::path moovlessInbandClip();
// A clip of another scene with the same encoding settings as h264Clip (a healthy sibling).
std::filesystem::path siblingH264Clip();
std::filesystem::path siblingHevcClip();

// One of six camera looks (0 front .. 5 right pillar), variant v changes light, noise and motion.
std::filesystem::path cameraClip(int camera, int variant);

// ffmpeg's own decode of a clip's first frame scaled and padded into 320x180, as the luma plane
// (full range, 320*180 bytes).
std::vector<uint8_t> referenceLuma(const std::filesystem::path& clip, int width = 320, int height = 180);

// The luma plane of a JPEG decoded with ffmpeg (width*height bytes).
std::vector<uint8_t> jpegLuma(const std::vector<uint8_t>& jpeg, int& width, int& height);

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The number of frames ffprobe counts by decoding, or -1 when it fails.
int decodedFrameCount(const std::filesystem::path& clip);

std::string sha256File(const std::filesystem::path& path);

}  // namespace fixtures
}  // namespace quintrel::testing
