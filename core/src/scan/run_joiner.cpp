#include "scan/run_joiner.h"

#include <algorithm>

#include "mp4/box_walker.h"
#include "mp4/clip_validator.h"
#include "mp4/endian.h"
#include "mp4/movie_parser.h"

namespace quintrel::scan {

namespace {

constexpr uint64_t kMaxMoovBytes = 64ull << 20;

std::vector<mp4::Extent> twoRuns(uint64_t start, uint64_t join, uint64_t gap, uint64_t length) {
    return {{start, join}, {start + join + gap, length - join}};
}

bool intact(const mp4::ByteSource& source, const std::vector<mp4::Extent>& extents, uint64_t length) {
    mp4::ExtentByteSource view(source, extents);
    mp4::ValidateOptions o;
    o.knownLength = length;
    return mp4::ClipValidator::validate(view, o).verdict == mp4::ClipVerdict::intact;
}

// The video samples of the index at moovOffset, in file order.
std::optional<std::pair<mp4::TrackInfo, std::vector<mp4::SampleRange>>> samplesOf(
    const mp4::ByteSource& source, uint64_t moovOffset, uint64_t moovSize) {
    std::vector<uint8_t> moov(static_cast<size_t>(moovSize - 8));
    if (!source.readExact(moovOffset + 8, moov.data(), moov.size())) return std::nullopt;
    auto movie = mp4::MovieParser::parse(moov.data(), moov.size());
    if (!movie || !movie->videoTrack()) return std::nullopt;
    mp4::TrackInfo track = *movie->videoTrack();
    std::vector<mp4::SampleRange> samples;
    std::string problem;
    if (track.codecName().empty() || !track.resolveSamples(samples, problem) || samples.empty())
        return std::nullopt;
    std::sort(samples.begin(), samples.end(),
              [](const mp4::SampleRange& a, const mp4::SampleRange& b) { return a.offset < b.offset; });
    return std::make_pair(std::move(track), std::move(samples));
}

}  // namespace

std::optional<std::vector<mp4::Extent>> joinRunsAroundGap(const mp4::ByteSource& source, uint64_t start,
                                                          const RunJoinOptions& o) {
    const uint64_t cs = o.clusterSize;
    const uint64_t length = o.knownLength;
    if (cs == 0 || length == 0 || start >= o.searchEnd) return std::nullopt;
    mp4::ExtentByteSource head(source, {{start, std::min(length, o.searchEnd - start)}});
    auto layout = mp4::BoxWalker::walkTopLevel(head, head.size());
    if (!layout.mdat || layout.mdat->toEnd) return std::nullopt;
    // Where the index must begin: right after the media, in the clip's own offsets.
    const uint64_t indexAt = layout.mdat->end();
    if (indexAt + 8 > length || length - indexAt > kMaxMoovBytes) return std::nullopt;
    const uint64_t moovSize = length - indexAt;

    for (uint64_t gap = cs; gap <= o.maxGapBytes; gap += cs) {
        const uint64_t at = start + indexAt + gap;
        if (at + moovSize > o.searchEnd) break;
        uint8_t header[8];
        if (!source.readExact(at, header, sizeof header)) break;
        if (mp4::be32(header + 4) != mp4::fourcc("moov") || mp4::be32(header) != moovSize) continue;
        auto found = samplesOf(source, at, moovSize);
        if (!found) continue;
        const auto& [track, samples] = *found;
        const bool hevc = track.codecName() == "hevc";
        const uint8_t nls = track.nalLengthSize ? track.nalLengthSize : 4;

        // The first sample that does not check out where the first run would hold it.
        mp4::ExtentByteSource inPlace(source, {{start, std::min(length, o.searchEnd - start)}});
        mp4::BufferedReader reader(inPlace);
        size_t firstBad = samples.size();
        for (size_t i = 0; i < samples.size(); ++i) {
            if (samples[i].offset >= indexAt ||
                !mp4::ClipValidator::sampleLooksValid(reader, samples[i], nls, hevc)) {
                firstBad = i;
                break;
            }
        }
        // The join is a cluster boundary between the last good sample's start and the bad one's end.
        uint64_t from = firstBad == 0 ? 0 : samples[firstBad - 1].offset / cs * cs;
        uint64_t to = firstBad == samples.size()
                          ? indexAt
                          : std::min(indexAt, samples[firstBad].offset + samples[firstBad].size);
        for (uint64_t join = std::max<uint64_t>(from, cs); join <= to; join += cs) {
            auto extents = twoRuns(start, join, gap, length);
            if (intact(source, extents, length)) return extents;
        }
    }
    return std::nullopt;
}

}  // namespace quintrel::scan
