#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quintrel::mp4 {

struct SampleRange {
    uint64_t offset = 0;  // relative to the file's first byte
    uint32_t size = 0;
};

struct StscEntry {
    uint32_t firstChunk = 0;  // 1-based, as stored
    uint32_t samplesPerChunk = 0;
};

struct TrackInfo {
    uint32_t trackId = 0;
    uint32_t handler = 0;      // 'vide', 'soun', ...
    uint32_t sampleEntry = 0;  // 'avc1', 'hvc1', ...
    uint32_t width = 0;        // from the visual sample entry
    uint32_t height = 0;
    uint32_t timescale = 0;
    uint64_t duration = 0;               // in timescale units
    uint8_t nalLengthSize = 0;           // from avcC/hvcC; 0 when there is no decoder configuration
    std::vector<uint8_t> decoderConfig;  // the avcC/hvcC payload: the parameter sets
    uint64_t sttsSamples = 0;
    uint64_t sttsDuration = 0;
    uint32_t uniformSampleSize = 0;
    uint32_t sampleCount = 0;    // from stsz
    uint32_t unreadSamples = 0;  // what stsz claims when that is more than is read; sampleCount is then 0
    std::vector<uint32_t> sampleSizes;
    std::vector<uint64_t> chunkOffsets;
    std::vector<StscEntry> stsc;
    bool hasSyncTable = false;
    std::vector<uint32_t> syncSamples;  // 1-based sample numbers
    // Why a player's demuxer refuses the track's tables (an entry count past its box); empty when
    // nothing was seen.
    std::string unplayable;

    bool isVideo() const;
    // "h264", "hevc" or "" for anything else.
    std::string codecName() const;
    uint32_t sampleSize(uint32_t index) const {
        return uniformSampleSize ? uniformSampleSize : (index < sampleSizes.size() ? sampleSizes[index] : 0);
    }
    // Whether the samples the tables claim can lie in roomBytes, each at least a NAL length and
    // header (or the uniform size); answers false with a reason when they cannot.
    bool fitsInRoom(uint64_t roomBytes, std::string& problem) const;
    // Resolves the sample tables into byte ranges; answers false (with a reason) when they disagree
    // or claim more samples than roomBytes can hold, the latter before any entry is resolved.
    bool resolveSamples(std::vector<SampleRange>& out, std::string& problem, uint64_t roomBytes) const;
};

struct MovieInfo {
    uint32_t timescale = 0;
    uint64_t duration = 0;
    std::optional<uint64_t> creationTime1904;  // seconds since 1904-01-01 UTC, when set
    std::vector<TrackInfo> tracks;
    std::vector<std::string> problems;

    const TrackInfo* videoTrack() const;
    std::optional<int64_t> creationTimeUnix() const;
};

class MovieParser {
  public:
    // Parses a moov payload (the bytes after its header). Every count and size read is checked
    // against the bytes actually present, so hostile input costs at most its own size.
    static std::optional<MovieInfo> parse(const uint8_t* payload, size_t size);
};

}  // namespace quintrel::mp4
