#pragma once
// Damage that the NAL framing cannot see: random bytes inside the slices of a clip made by ffmpeg,
// every NAL length and header left right. And damage outside the video: a broken table of a clip's
// sound track.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mp4/box_walker.h"
#include "mp4/byte_source.h"
#include "mp4/clip_validator.h"

namespace quintrel::testing::frame_damage {

inline constexpr size_t kCluster = 4096;

// Puts count in the entry count of the full box `type` inside the sound track of an ffmpeg clip:
// the movie index found by its boxes, then the first such box after the sound track's handler.
inline void setSoundTrackCount(std::vector<uint8_t>& b, const std::string& type, uint32_t count) {
    for (const mp4::BoxInfo& box : mp4::BoxWalker::children(b.data(), b.size())) {
        if (box.type != mp4::fourcc("moov")) continue;
        const auto from = b.begin() + long(box.offset);
        const auto to = from + long(box.size);
        const std::string soun = "soun";
        const auto handler = std::search(from, to, soun.begin(), soun.end());
        const auto found = std::search(handler, to, type.begin(), type.end());
        if (handler == to || found == to) break;
        // After the box's size and type (its type found here) and its version and flags.
        const size_t at = size_t(found - b.begin()) + 8;
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(count >> (8 * (3 - i)));
        return;
    }
    throw std::runtime_error("no " + type + " in the clip's sound track");
}

inline mp4::VideoIndex videoIndexOf(const std::vector<uint8_t>& bytes) {
    mp4::MemoryByteSource source(bytes);
    mp4::VideoIndex index;
    mp4::ClipValidator::validate(source, {}, &index);
    if (index.samples.empty()) throw std::runtime_error("no samples");
    return index;
}

inline bool isSliceNal(uint8_t header, bool hevc) {
    return hevc ? ((header >> 1) & 0x3F) < 32 : ((header & 0x1F) == 1 || (header & 0x1F) == 5);
}

// Calls f(start, end) for each slice NAL of a sample: the bytes after its first eight, which hold
// the NAL header and the start of the slice header.
template <class F>
void forEachSlicePayload(const std::vector<uint8_t>& b, const mp4::SampleRange& s, bool hevc, F f) {
    size_t at = s.offset;
    const size_t end = s.offset + s.size;
    while (at + 4 <= end) {
        const size_t n =
            (size_t(b[at]) << 24) | (size_t(b[at + 1]) << 16) | (size_t(b[at + 2]) << 8) | b[at + 3];
        const size_t nal = at + 4;
        if (nal + n > end) break;
        if (n > 8 && isSliceNal(b[nal], hevc)) f(nal + 8, nal + n);
        at = nal + n;
    }
}

inline void randomize(std::vector<uint8_t>& b, size_t from, size_t to, unsigned seed) {
    std::mt19937 rng(seed);
    for (size_t i = from; i < to; ++i) b[i] = static_cast<uint8_t>(rng());
}

// Whether ffmpeg's own tool reports errors decoding the file.
inline bool ffmpegReportsErrors(const std::filesystem::path& file) {
    const std::string command = "ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run ffmpeg");
    char buf[256];
    const bool said = std::fread(buf, 1, sizeof buf, p) > 0;
    ::pclose(p);
    return said;
}

struct Cluster {
    uint32_t frame = 0;  // in decode order
    size_t offset = 0;   // in the file, aligned to clusterAlign
    std::vector<uint8_t> bytes;
};

// One cluster of random bytes that lies wholly inside a slice of a frame after the first few, at or
// after minOffset and aligned to clusterAlign in the file, placed where ffmpeg itself reports decode
// errors: random bytes in a slice do not always make the entropy decoding fail, and nothing can
// tell those apart.
inline Cluster findCluster(const std::vector<uint8_t>& clip, bool hevc, const std::filesystem::path& scratch,
                           size_t minOffset = 0, size_t clusterAlign = 1) {
    const mp4::VideoIndex index = videoIndexOf(clip);
    for (uint32_t frame = 3; frame < index.samples.size(); ++frame) {
        std::optional<Cluster> found;
        forEachSlicePayload(clip, index.samples[frame], hevc, [&](size_t from, size_t to) {
            const size_t start = std::max(from, minOffset);
            const size_t at = (start + clusterAlign - 1) / clusterAlign * clusterAlign;
            if (found || at + kCluster > to) return;
            std::vector<uint8_t> damaged = clip;
            randomize(damaged, at, at + kCluster, frame);
            std::ofstream(scratch, std::ios::binary)
                .write(reinterpret_cast<const char*>(damaged.data()),
                       static_cast<std::streamsize>(damaged.size()));
            if (!ffmpegReportsErrors(scratch)) return;
            found = Cluster{
                frame, at,
                std::vector<uint8_t>(damaged.begin() + long(at), damaged.begin() + long(at + kCluster))};
        });
        if (found) return *found;
    }
    throw std::runtime_error("no cluster of the clip makes ffmpeg report errors");
}

}  // namespace quintrel::testing::frame_damage
