/*
 * Finds the stretch of a clip that plays, first from its movie index and, when that yields no
 * report, by walking the media data. In fromIndex an empty result means the index is unusable and
 * hands over to fromMediaWalk, while a throw, or a report with no playable frames, ends the
 * analysis. Both routes fill the same report, but a walk's is marked partial with estimated
 * timing. Cancellation surfaces as a runtime_error carrying kCancelled.
 */
#include "media/playable_section_analyzer.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "media/media_walker.h"
#include "mp4/box_walker.h"
#include "mp4/clip_validator.h"
#include "mp4/endian.h"
#include "mp4/movie_parser.h"
#include "mp4/picture_size.h"

namespace quintrel::media {

const char* basisText(PlayableBasis basis) {
    return basis == PlayableBasis::mediaWalk ? "media_walk" : "sample_table";
}
namespace {

using mp4::fourcc;

// The moov payload is read into memory whole, so its declared size is capped; a larger one counts
// as an unusable index.
constexpr uint64_t kMaxMoovBytes = 64ull << 20;

// First match or null; the pointer refers into kids and lives only as long as that vector.
const mp4::BoxInfo* child(const std::vector<mp4::BoxInfo>& kids, uint32_t type) {
    for (const auto& k : kids)
        if (k.type == type) return &k;
    return nullptr;
}

// Per-sample durations of the n-th trak of a moov payload; empty when its stts is missing or broken.
std::vector<uint32_t> sampleDurations(const std::vector<uint8_t>& moov, size_t trakOrdinal,
                                      uint32_t sampleCount) {
    std::vector<uint32_t> out;
    const auto kids = mp4::BoxWalker::children(moov.data(), moov.size());
    size_t seen = 0;
    for (const auto& k : kids) {
        if (k.type != fourcc("trak")) continue;
        // Only trak boxes are counted: with trak, udta, trak, ordinal 1 picks the third box.
        if (seen++ != trakOrdinal) continue;
        const uint8_t* base = moov.data() + k.payloadOffset();
        size_t size = size_t(k.payloadSize());
        // Each step narrows base and size to the payload of the box found, so the next search sees
        // only its children.
        for (uint32_t type : {fourcc("mdia"), fourcc("minf"), fourcc("stbl"), fourcc("stts")}) {
            const auto inner = mp4::BoxWalker::children(base, size);
            const auto* box = child(inner, type);
            if (!box) return {};
            base += box->payloadOffset();
            size = size_t(box->payloadSize());
        }
        if (size < 8) return {};
        const uint32_t entries = mp4::be32(base + 4);
        // Dividing avoids an overflow in the entry count: a payload of 24 bytes has room for (24 -
        // 8) / 8 = 2 entries.
        if (entries > (size - 8) / 8) return {};
        out.reserve(sampleCount);
        // Expands runs into one value per sample: (3, 1001), (2, 1000) with sampleCount 4 gives
        // 1001, 1001, 1001, 1000. The cap keeps a huge run count from growing the vector.
        for (uint32_t i = 0; i < entries && out.size() < sampleCount; ++i) {
            const uint32_t count = mp4::be32(base + 8 + 8 * size_t(i));
            const uint32_t delta = mp4::be32(base + 12 + 8 * size_t(i));
            for (uint32_t c = 0; c < count && out.size() < sampleCount; ++c) out.push_back(delta);
        }
        // A table covering too few samples is dropped whole, which sends the caller to its
        // average.
        if (out.size() != sampleCount) out.clear();
        return out;
    }
    return out;
}

std::optional<PlayableSectionReport> fromIndex(const mp4::ByteSource& clip, const CancelFlag& cancel) {
    const auto layout = mp4::BoxWalker::walkTopLevel(clip, clip.size());
    if (!layout.moov || layout.moov->payloadSize() > kMaxMoovBytes || layout.moov->end() > clip.size()) {
        return std::nullopt;
    }
    std::vector<uint8_t> moov(size_t(layout.moov->payloadSize()));
    if (!clip.readExact(layout.moov->payloadOffset(), moov.data(), moov.size())) return std::nullopt;
    const auto movie = mp4::MovieParser::parse(moov.data(), moov.size());
    if (!movie) return std::nullopt;
    // Kept beside the track because sampleDurations finds the trak by its position.
    size_t ordinal = 0;
    const mp4::TrackInfo* track = nullptr;
    for (size_t i = 0; i < movie->tracks.size(); ++i) {
        if (movie->tracks[i].isVideo()) {
            track = &movie->tracks[i];
            ordinal = i;
            break;
        }
    }
    if (!track || track->codecName().empty()) return std::nullopt;
    // No section of a clip that no decoder is opened for plays.
    if (auto tooLarge = mp4::recordPictureTooLarge(track->codecName() == "hevc", track->decoderConfig.data(),
                                                   track->decoderConfig.size()))
        throw std::runtime_error(*tooLarge);
    std::vector<mp4::SampleRange> samples;
    std::string problem;
    if (!track->resolveSamples(samples, problem, clip.size())) return std::nullopt;
    const uint8_t lengthSize = track->nalLengthSize ? track->nalLengthSize : 4;
    const bool hevc = track->codecName() == "hevc";

    // Without a sync table every sample counts as a sync sample.
    std::vector<bool> sync(samples.size(), !track->hasSyncTable);
    // Sync sample numbers start at 1; a 0 or a number past the last sample is ignored.
    for (uint32_t s : track->syncSamples)
        if (s >= 1 && s <= samples.size()) sync[s - 1] = true;

    mp4::BufferedReader reader(clip, 4 << 20);
    std::vector<bool> good(samples.size(), false);
    for (size_t i = 0; i < samples.size(); ++i) {
        if ((i & 255) == 0 && cancel.cancelled())
            throw std::runtime_error(PlayableSectionAnalyzer::kCancelled);
        const auto& s = samples[i];
        bool keyframe = false;
        // The range test comes first, so a sample reaching past the clip is never parsed.
        good[i] = s.size > 0 && s.offset + s.size <= clip.size() &&
                  mp4::ClipValidator::sampleLooksValid(reader, s, lengthSize, hevc, &keyframe);
        // The decoder starts at any keyframe the data holds, whether the sync table names it or
        // not (its entries may point past the samples).
        if (keyframe) sync[i] = true;
    }

    // With good samples 0-2 and 4-7 and syncs at 0 and 6, the runs give lengths 3 and 2, so the
    // section starts at 0. On a tie the earlier run stays.
    size_t bestStart = 0, bestLength = 0;
    for (size_t i = 0; i < samples.size();) {
        if (!good[i]) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < samples.size() && good[end]) ++end;
        // Samples ahead of the run's first sync sample are dropped; a later sync in the same run
        // could only give a shorter section.
        size_t start = i;
        while (start < end && !sync[start]) ++start;
        if (start < end && end - start > bestLength) {
            bestStart = start;
            bestLength = end - start;
        }
        i = end;
    }

    PlayableSectionReport report;
    report.basis = PlayableBasis::sampleTable;
    report.intendedFrames = int64_t(samples.size());
    report.playableFrames = int64_t(bestLength);
    report.firstFrame = uint32_t(bestStart);
    report.partial = bestLength < samples.size();
    if (bestLength > 0) {
        const auto& last = samples[bestStart + bestLength - 1];
        report.sectionEnd = last.offset + last.size;
    }
    report.ticksPerSecond = track->timescale ? track->timescale : (movie->timescale ? movie->timescale : 1);
    const auto durations = sampleDurations(moov, ordinal, uint32_t(samples.size()));
    if (!durations.empty()) {
        // A non-empty list has exactly one entry per sample, so these indexes stay in range.
        for (size_t i = bestStart; i < bestStart + bestLength; ++i) report.durationTicks += durations[i];
    } else if (track->sttsSamples > 0) {
        // The average duration stands in, multiplied before dividing to keep precision: 90000
        // ticks over 90 samples gives 30000 for 30 frames.
        report.durationTicks = track->sttsDuration * bestLength / track->sttsSamples;
        report.timingEstimated = true;
    }
    return report;
}

PlayableSectionReport fromMediaWalk(const mp4::ByteSource& clip,
                                    const std::function<std::vector<ReferenceClip>()>& references,
                                    const CancelFlag& cancel) {
    std::vector<ReferenceClip> refs;
    // Asked for only on this route, so a clip with a usable index never calls it.
    if (references) refs = references();
    ReferenceConfigs cache;
    std::optional<DecoderConfig> reference;
    // The first reference that yields a configuration wins.
    for (const auto& r : refs) {
        if ((reference = cache.get(r))) break;
    }
    std::string error;
    auto walk =
        MediaWalker::walk(clip, error, reference ? std::optional(reference->codec) : std::nullopt, cancel);
    // Tested before the walk's result, so a cancelled walk is not reported as a clip without a
    // section.
    if (cancel.cancelled()) throw std::runtime_error(PlayableSectionAnalyzer::kCancelled);
    if (!walk) throw std::runtime_error("no playable section: " + error);
    const size_t first = walk->firstKeyframe();
    // Also rules out an empty unit list, which back() below relies on.
    if (first >= walk->units.size())
        throw std::runtime_error("no playable section: no keyframe in the media data");
    // Frame count and timing from a reference of another codec are not applied to this clip.
    if (reference && reference->codec != walk->codec) reference.reset();

    PlayableSectionReport report;
    report.basis = PlayableBasis::mediaWalk;
    report.partial = true;
    report.timingEstimated = true;
    report.firstFrame = uint32_t(first);
    report.playableFrames = int64_t(walk->units.size() - first);
    // The reference's sample count stands in for the intended length, but never below what was
    // found: 120 found against 300 gives 300.
    report.intendedFrames = std::max<int64_t>(report.playableFrames, reference ? reference->sampleCount : 0);
    report.sectionEnd = walk->units.back().offset + walk->units.back().size;
    if (reference && reference->frameDuration > 0 && reference->timeBaseDen > 0) {
        report.ticksPerSecond = reference->timeBaseDen;
        // With time base 1/30000 and frame duration 1001, 120 frames give 120120 ticks, about 4
        // seconds.
        report.durationTicks = uint64_t(report.playableFrames) * uint64_t(reference->frameDuration) *
                               uint64_t(std::max(1, reference->timeBaseNum));
    } else {
        report.ticksPerSecond = 1000;
        // Without a usable reference the duration stays 0, whatever the frame count.
        report.durationTicks = 0;
    }
    return report;
}

}  // namespace

PlayableSectionReport PlayableSectionAnalyzer::analyze(
    const mp4::ByteSource& clip, const std::function<std::vector<ReferenceClip>()>& references,
    CancelFlag cancel) {
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    if (clip.size() == 0) throw std::runtime_error("no playable section: the clip is empty");
    if (auto report = fromIndex(clip, cancel)) {
        // An index that was read but has no playable run is final; the walk is not tried.
        if (report->playableFrames == 0) {
            throw std::runtime_error("no playable section: no sample run starts at a sync sample");
        }
        return *report;
    }
    if (cancel.cancelled()) throw std::runtime_error(kCancelled);
    return fromMediaWalk(clip, references, cancel);
}

}  // namespace quintrel::media
