#include "mp4/clip_validator.h"

#include <algorithm>

#include "mp4/endian.h"
#include "mp4/picture_size.h"

namespace quintrel::mp4 {

namespace {

constexpr uint32_t kMaxNalPerSample = 4096;
constexpr const char* kTooManyUnits = "more than 4,096 units in a frame: not checked";
constexpr const char* kZeroLengthUnit = "it holds a video unit of zero bytes";
constexpr uint64_t kMinFrameBytes = 6;  // a 4-byte NAL length, a NAL header and a byte of slice

struct NalHeader {
    bool valid = false;
    bool vcl = false;
    bool keyframe = false;
};

NalHeader checkH264(uint8_t b) {
    NalHeader h;
    if (b & 0x80) return h;
    uint8_t type = b & 0x1f;
    uint8_t refIdc = (b >> 5) & 3;
    if (type == 0 || type > 21) return h;
    if (type == 5 && refIdc == 0) return h;
    if ((type == 6 || type == 9 || type == 10 || type == 11 || type == 12) && refIdc != 0) return h;
    h.valid = true;
    h.vcl = type >= 1 && type <= 5;
    h.keyframe = type == 5;
    return h;
}

NalHeader checkHevc(uint8_t b0, uint8_t b1) {
    NalHeader h;
    if (b0 & 0x80) return h;
    uint8_t type = (b0 >> 1) & 0x3f;
    uint8_t layer = static_cast<uint8_t>(((b0 & 1) << 5) | (b1 >> 3));
    uint8_t tid = b1 & 7;
    if (layer != 0 || tid == 0) return h;
    bool known = type <= 9 || (type >= 16 && type <= 21) || (type >= 32 && type <= 40);
    if (!known) return h;
    h.valid = true;
    h.vcl = type <= 31;
    h.keyframe = type >= 16 && type <= 21;
    return h;
}

uint64_t readLength(const uint8_t* p, uint8_t n) {
    uint64_t v = 0;
    for (uint8_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

std::vector<uint32_t> pickSamples(uint32_t count, const ValidateOptions& o) {
    std::vector<uint32_t> idx;
    if (o.check == SampleCheck::full || count <= o.sampledCount) {
        idx.resize(count);
        for (uint32_t i = 0; i < count; ++i) idx[i] = i;
        return idx;
    }
    uint32_t n = std::max<uint32_t>(o.sampledCount, 4);
    for (uint32_t i = 0; i < n; ++i)
        idx.push_back(static_cast<uint32_t>((uint64_t(count - 1) * i) / (n - 1)));
    idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
    return idx;
}

bool brandSaysHevc(const TopLevelLayout& l, bool& known) {
    known = true;
    for (uint32_t b : l.compatibleBrands) {
        if (b == fourcc("hvc1") || b == fourcc("hev1")) return true;
    }
    for (uint32_t b : l.compatibleBrands) {
        if (b == fourcc("avc1")) return false;
    }
    known = false;
    return false;
}

void validateWithoutIndex(const ByteSource& clip, uint64_t limit, const ValidateOptions& o,
                          ClipValidation& v) {
    if (!v.layout.mdat) {
        v.verdict = ClipVerdict::contentFailure;
        v.notes.push_back("no media data box");
        return;
    }
    const BoxInfo& mdat = *v.layout.mdat;
    uint64_t start = mdat.payloadOffset();
    uint64_t end = std::min(limit, mdat.offset + mdat.size);
    if (end < start) end = start;
    bool known = false;
    bool hevc = brandSaysHevc(v.layout, known);
    uint32_t units = 0;
    bool key = false;
    uint64_t mediaEnd = ClipValidator::walkNalUnits(clip, start, end, hevc, units, key);
    if (!known) {
        uint32_t units2 = 0;
        bool key2 = false;
        uint64_t end2 = ClipValidator::walkNalUnits(clip, start, end, !hevc, units2, key2);
        if (units2 > units) {
            hevc = !hevc;
            units = units2;
            key = key2;
            mediaEnd = end2;
        }
    }
    v.mediaEnd = mediaEnd;
    v.nalUnitsWalked = units;
    v.sawKeyframe = key;
    if (units == 0 || !key) {
        v.verdict = ClipVerdict::contentFailure;
        v.notes.push_back("media data holds no decodable video");
        return;
    }
    v.codec = hevc ? "hevc" : "h264";
    v.verdict = ClipVerdict::mediaIncomplete;
    v.length = o.knownLength ? limit : mediaEnd;
    v.notes.push_back("no movie index: media data without moov");
}

// Feeds the parameter sets at the front of a sample, up to its first slice's header, to `sets`:
// a decoder takes those over the record's. Only those few bytes are read. Why not to decode the
// clip when that slice activates a picture past the cap.
std::optional<std::string> frontParameterSets(const ByteSource& clip, const SampleRange& s, uint8_t nls,
                                              bool hevc, ParameterSets& sets) {
    constexpr uint64_t kMaxSetBytes = 4096;
    constexpr uint64_t kSliceHeaderBytes = 32;
    std::vector<uint8_t> unit;
    uint8_t length[4];
    for (uint64_t pos = 0, units = 0; pos + nls <= s.size && units < kMaxNalPerSample; ++units) {
        if (!clip.readExact(s.offset + pos, length, nls)) return std::nullopt;
        const uint64_t n = std::min<uint64_t>(readLength(length, nls), s.size - pos - nls);
        pos += nls;
        if (n < (hevc ? 2u : 1u)) return std::nullopt;
        uint8_t head[2] = {};
        if (!clip.readExact(s.offset + pos, head, hevc ? 2 : 1)) return std::nullopt;
        const bool vcl = hevc ? checkHevc(head[0], head[1]).vcl : checkH264(head[0]).vcl;
        unit.resize(size_t(std::min(n, vcl ? kSliceHeaderBytes : kMaxSetBytes)));
        if (!clip.readExact(s.offset + pos, unit.data(), unit.size())) return std::nullopt;
        if (const auto used = sets.add(unit.data(), unit.size())) return codedTooLarge(used->coded);
        if (vcl) return std::nullopt;
        pos += n;
    }
    return std::nullopt;
}

// An index of more samples than a clip has frames is resolved only once its first sample reads as
// video: a decoy of a few hundred bytes whose media box runs to the end (or is missing) may place
// millions of them in whatever free room follows it, and resolving them costs 16 bytes each.
constexpr uint32_t kManySamples = 1u << 16;

bool firstOfManySamplesIsVideo(const ByteSource& clip, const TrackInfo& track, uint64_t limit, bool hevc,
                               std::string& problem) {
    if (track.sampleCount <= kManySamples || track.chunkOffsets.empty()) return true;
    const SampleRange first{track.chunkOffsets.front(), track.sampleSize(0)};
    BufferedReader reader(clip, 4u << 10);
    const uint8_t nls = track.nalLengthSize ? track.nalLengthSize : 4;
    if (first.offset <= limit && first.size <= limit - first.offset &&
        ClipValidator::sampleFraming(reader, first, nls, hevc) != ClipValidator::Framing::invalid)
        return true;
    problem =
        "the first of the " + std::to_string(track.sampleCount) + " samples its index lists is not video";
    return false;
}

}  // namespace

const char* verdictName(ClipVerdict v) {
    switch (v) {
        case ClipVerdict::intact:
            return "intact";
        case ClipVerdict::partial:
            return "partial";
        case ClipVerdict::mediaIncomplete:
            return "media_incomplete";
        case ClipVerdict::contentFailure:
            return "content_failure";
        case ClipVerdict::notVideo:
            return "not_video";
    }
    return "not_video";
}

bool ClipValidator::sampleLooksValid(BufferedReader& reader, const SampleRange& s, uint8_t nls, bool hevc,
                                     bool* keyframe) {
    return sampleFraming(reader, s, nls, hevc, keyframe) == Framing::valid;
}

ClipValidator::Framing ClipValidator::sampleFraming(BufferedReader& reader, const SampleRange& s, uint8_t nls,
                                                    bool hevc, bool* keyframe, std::string* why) {
    if (s.size == 0 || nls == 0 || nls > 4) return Framing::invalid;
    uint64_t pos = 0;
    uint32_t nals = 0;
    bool vcl = false;
    uint8_t head[6];
    size_t headerBytes = hevc ? 2 : 1;
    while (pos < s.size) {
        if (++nals > kMaxNalPerSample) {
            if (why) *why = kTooManyUnits;
            return Framing::notChecked;
        }
        // The length alone where no header follows it: it may say zero.
        const size_t want = size_t(std::min<uint64_t>(nls + headerBytes, s.size - pos));
        if (want < nls || !reader.read(s.offset + pos, head, want)) return Framing::invalid;
        uint64_t len = readLength(head, nls);
        // A unit of zero length too: FFmpeg refuses the sample.
        if (len == 0 && why) *why = kZeroLengthUnit;
        if (want < nls + headerBytes || len < headerBytes || len > s.size - pos - nls)
            return Framing::invalid;
        NalHeader h = hevc ? checkHevc(head[nls], head[nls + 1]) : checkH264(head[nls]);
        if (!h.valid) return Framing::invalid;
        vcl = vcl || h.vcl;
        if (h.keyframe && keyframe) *keyframe = true;
        pos += nls + len;
    }
    return pos == s.size && vcl ? Framing::valid : Framing::invalid;
}

uint64_t ClipValidator::walkNalUnits(const ByteSource& clip, uint64_t offset, uint64_t limit, bool hevc,
                                     uint32_t& units, bool& keyframe) {
    BufferedReader reader(clip);
    units = 0;
    keyframe = false;
    uint64_t pos = offset;
    uint8_t head[6];
    size_t headerBytes = hevc ? 2 : 1;
    while (pos < limit && limit - pos >= 4 + headerBytes) {
        if (!reader.read(pos, head, 4 + headerBytes)) break;
        uint64_t len = readLength(head, 4);
        if (len < headerBytes || len > limit - pos - 4) break;
        NalHeader h = hevc ? checkHevc(head[4], head[5]) : checkH264(head[4]);
        if (!h.valid) break;
        keyframe = keyframe || h.keyframe;
        ++units;
        pos += 4 + len;
    }
    return units ? pos : offset;
}

namespace {

std::optional<uint64_t> unitsToMs(uint64_t units, uint32_t timescale) {
    if (timescale == 0) return std::nullopt;
    // units * 1000 / timescale without the product overflowing.
    uint64_t whole = units / timescale, rest = units % timescale;
    if (whole > UINT64_MAX / 1000) return std::nullopt;
    return whole * 1000 + rest * 1000 / timescale;
}

std::optional<int32_t> clipDuration(const MovieInfo& movie, const TrackInfo& track, std::string& problem) {
    // The sample tables say how long the frames play; the headers only repeat it.
    std::optional<uint64_t> tables =
        track.sttsSamples ? unitsToMs(track.sttsDuration, track.timescale) : std::nullopt;
    if (track.sttsSamples && (!tables || *tables > uint64_t{INT32_MAX})) {
        problem = "the sample tables give an impossible duration";
        return std::nullopt;
    }
    std::optional<uint64_t> trackHeader = unitsToMs(track.duration, track.timescale);
    std::optional<uint64_t> movieHeader = unitsToMs(movie.duration, movie.timescale);
    if (!tables) {
        std::optional<uint64_t> header = track.duration ? trackHeader : movieHeader;
        if (!header || *header > uint64_t{INT32_MAX}) return std::nullopt;
        return static_cast<int32_t>(*header);
    }
    // Edit lists and rounding move a header a little; more than a second or a tenth is damage.
    const uint64_t tolerance = std::max<uint64_t>(1000, *tables / 10);
    auto disagrees = [&](uint64_t rawDuration, const std::optional<uint64_t>& ms) {
        if (rawDuration == 0) return false;
        if (!ms) return true;
        return (*ms > *tables ? *ms - *tables : *tables - *ms) > tolerance;
    };
    if (disagrees(movie.duration, movieHeader) || disagrees(track.duration, trackHeader))
        problem = "the movie header's duration disagrees with the sample tables";
    return static_cast<int32_t>(*tables);
}

}  // namespace

ClipValidation ClipValidator::validate(const ByteSource& clip, const ValidateOptions& o, VideoIndex* index) {
    ClipValidation v;
    uint64_t limit = clip.size();
    if (o.knownLength) limit = std::min(limit, *o.knownLength);
    v.layout = BoxWalker::walkTopLevel(clip, limit);
    if (!v.layout.hasFtyp) {
        v.notes.push_back("no ftyp box at the start");
        return v;
    }
    v.length = v.layout.structuralEnd;

    const auto& moovBox = v.layout.moov;
    bool moovUsable =
        moovBox && moovBox->end() <= limit && !moovBox->toEnd && moovBox->size <= o.maxMoovBytes;
    if (!moovUsable) {
        if (moovBox) v.notes.push_back("movie index cut off");
        validateWithoutIndex(clip, limit, o, v);
        return v;
    }

    std::vector<uint8_t> moov(static_cast<size_t>(moovBox->payloadSize()));
    if (!clip.readExact(moovBox->payloadOffset(), moov.data(), moov.size())) {
        v.notes.push_back("movie index unreadable");
        validateWithoutIndex(clip, limit, o, v);
        return v;
    }
    auto movie = MovieParser::parse(moov.data(), moov.size());
    if (!movie) {
        v.notes.push_back("movie header missing");
        validateWithoutIndex(clip, limit, o, v);
        return v;
    }
    v.creationTimeUnix = movie->creationTimeUnix();
    for (const auto& p : movie->problems) v.notes.push_back(p);
    const TrackInfo* track = movie->videoTrack();
    if (!track) {
        v.notes.push_back("no video track");
        return v;
    }
    if (!track->unplayable.empty()) {
        v.verdict = ClipVerdict::contentFailure;
        v.notes.push_back(track->unplayable);
        return v;
    }
    v.codec = track->codecName();
    if (v.codec.empty()) {
        v.notes.push_back("video codec " + fourccText(track->sampleEntry) + " is neither H.264 nor H.265");
        return v;
    }
    if (track->width) v.width = static_cast<int32_t>(track->width);
    if (track->height) v.height = static_cast<int32_t>(track->height);
    // No decoder is ever opened for a picture past the cap, whatever else the clip holds.
    if (auto tooLarge = recordPictureTooLarge(v.codec == "hevc", track->decoderConfig.data(),
                                              track->decoderConfig.size())) {
        v.verdict = ClipVerdict::contentFailure;
        v.notes.push_back(*tooLarge);
        return v;
    }
    std::string durationProblem;
    v.durationMs = clipDuration(*movie, *track, durationProblem);
    // Every frame takes at least a NAL length and header: a table of more frames than the clip's
    // bytes can hold lies about how long it plays, and the duration is cut to what they can.
    if (const uint64_t maxFrames = limit / kMinFrameBytes; v.durationMs && track->sttsSamples > maxFrames) {
        v.durationMs = static_cast<int32_t>(uint64_t(*v.durationMs) * maxFrames / track->sttsSamples);
        durationProblem = "the sample tables list more frames than the clip's bytes can hold";
    }
    if (!durationProblem.empty()) v.notes.push_back(durationProblem);
    v.sampleCount = track->sampleCount;

    // The samples lie within the clip's boxes, or, where those run past what is here, within
    // the clip's own length.
    const bool boxesWhole = !v.layout.truncated && !v.layout.strayBytes && v.layout.structuralEnd > 0;
    const uint64_t room = boxesWhole ? v.layout.structuralEnd : std::max(limit, o.knownLength.value_or(0));
    std::vector<SampleRange> samples;
    std::string problem;
    if (!track->fitsInRoom(room, problem) ||
        !firstOfManySamplesIsVideo(clip, *track, limit, v.codec == "hevc", problem) ||
        !track->resolveSamples(samples, problem, room)) {
        v.notes.push_back("sample tables inconsistent: " + problem);
        v.indexUnused = problem;
        validateWithoutIndex(clip, limit, o, v);
        if (v.verdict == ClipVerdict::mediaIncomplete) v.length = std::max(v.length, v.layout.structuralEnd);
        return v;
    }
    if (index) {
        index->codec = v.codec;
        index->width = track->width;
        index->height = track->height;
        index->decoderConfig = track->decoderConfig;
        index->hasSyncTable = track->hasSyncTable;
        index->syncSamples = track->syncSamples;
        index->samples = samples;
    }
    uint8_t nls = track->nalLengthSize;
    if (nls == 0) {
        v.notes.push_back("no decoder configuration; assuming 4-byte NAL lengths");
        nls = 4;
    }
    bool hevc = v.codec == "hevc";
    // The picture the first slice decodes to, with the parameter sets in front of it: its size is
    // what the clip shows, and one past the cap is refused as the record's would be.
    ParameterSets sets(hevc);
    bool recordWhole = false;
    sets.addAll(
        parameterSetsOfRecord(hevc, track->decoderConfig.data(), track->decoderConfig.size(), &recordWhole));
    // A decoder reads a record cut short as no record at all, and then none of the frames.
    if (!track->decoderConfig.empty() && !recordWhole) {
        v.verdict = ClipVerdict::contentFailure;
        v.notes.push_back(std::string("its decoder configuration (") + (hevc ? "hvcC" : "avcC") +
                          ") holds a parameter set that runs past its end");
        return v;
    }
    if (!samples.empty() && nls <= 4) {
        if (auto tooLarge = frontParameterSets(clip, samples.front(), nls, hevc, sets)) {
            v.verdict = ClipVerdict::contentFailure;
            v.notes.push_back(*tooLarge);
            return v;
        }
    }
    if (const auto sps = sets.current(); sps && sps->shown.width && sps->shown.height) {
        v.width = static_cast<int32_t>(sps->shown.width);
        v.height = static_cast<int32_t>(sps->shown.height);
    }
    // A spread of samples reads a page at each NAL header; a full check streams the media through.
    BufferedReader reader(clip, o.check == SampleCheck::full ? (1u << 20) : (4u << 10));
    auto indices = pickSamples(static_cast<uint32_t>(samples.size()), o);
    bool firstGood = false;
    std::optional<uint32_t> firstBad;
    bool stopped = false;
    std::optional<std::string> notChecked;  // a limit of the check that a frame reached
    std::string firstWhy;                   // what makes the first frame bad, where it is said
    for (uint32_t i : indices) {
        if (o.stopRequested && o.stopRequested()) {
            stopped = true;
            break;
        }
        const SampleRange& s = samples[i];
        bool inside = s.offset <= limit && s.size <= limit - s.offset;
        std::string why;
        const Framing framing =
            inside ? sampleFraming(reader, s, nls, hevc, i == 0 ? &v.sawKeyframe : nullptr, &why)
                   : Framing::invalid;
        const bool good = framing != Framing::invalid;
        if (framing == Framing::notChecked && !notChecked) notChecked = why;
        ++v.samplesChecked;
        if (!good) {
            ++v.samplesBad;
            if (!firstBad) firstBad = i;
            if (i == 0) firstWhy = why;
        } else if (i == 0) {
            firstGood = true;
        }
    }
    if (stopped && v.samplesBad == 0) {
        // Nothing found against it and not every frame read: it is not called intact, and says why.
        v.verdict = ClipVerdict::partial;
        v.unproven = "the framing check was cancelled after " + std::to_string(v.samplesChecked) + " of " +
                     std::to_string(indices.size()) + (indices.size() == 1 ? " frame" : " frames");
        v.notes.push_back(*v.unproven);
        return v;
    }
    // Every frame before the first bad one was read, where each was: a stop after it leaves it so.
    if ((o.check == SampleCheck::full || indices.size() == samples.size()) && (firstBad || !stopped))
        v.playableSamples = firstBad ? *firstBad : static_cast<uint32_t>(samples.size());
    if (notChecked) v.notes.push_back(*notChecked);
    if (v.samplesBad == 0 && notChecked) {
        // A limit of the check proves nothing either way: not damaged, not intact.
        v.verdict = ClipVerdict::partial;
        v.unproven = *notChecked;
    } else if (v.samplesBad == 0) {
        // Frames that all check out under a header that lies about them: the header is damaged.
        v.verdict = durationProblem.empty() ? ClipVerdict::intact : ClipVerdict::partial;
    } else if (firstGood) {
        v.verdict = ClipVerdict::partial;
        v.notes.push_back(std::to_string(v.samplesBad) + " of " + std::to_string(v.samplesChecked) +
                          " checked frames damaged");
    } else {
        v.verdict = ClipVerdict::contentFailure;
        v.notes.push_back(firstWhy.empty() ? "first frame damaged" : "first frame damaged: " + firstWhy);
    }
    return v;
}

}  // namespace quintrel::mp4
