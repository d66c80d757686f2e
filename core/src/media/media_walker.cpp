/*
 * Finds the pictures in an MP4 media data box by stepping through its length-prefixed NAL units,
 * without using a sample table. walk locates the box and tries walkRange with both codecs, keeping
 * the reading that gets furthest. walkRange groups NAL units into access units with the help of
 * parseHeader and collects parameter sets on the way. readAnnexB later takes one of those access
 * units and rewrites it with appendAnnexB.
 */
#include "media/media_walker.h"

#include <algorithm>

#include "mp4/box_walker.h"

namespace quintrel::media {
namespace {

constexpr uint32_t kMaxNalSize = 64u << 20;

struct NalHeader {
    bool valid = false;
    bool vcl = false;
    bool firstSliceOfPicture = false;
    bool startsUnit = false;  // a non-VCL unit that opens a new access unit after VCL data
    bool keyframe = false;
    bool parameterSet = false;
    int type = -1;
};

// Strict on purpose: a rejected header ends the walk, which is how a wrong codec guess is found
// out. Byte 0x65 is type 5, a keyframe, in H.264, but gives type 50 in H.265 and is refused.
NalHeader parseHeader(VideoCodec codec, const uint8_t* h, size_t available) {
    NalHeader out;
    if (available < 3 || (h[0] & 0x80)) return out;
    if (codec == VideoCodec::h264) {
        const int t = h[0] & 0x1f;
        if (t == 0 || t > 21) return out;
        out.type = t;
        out.vcl = t >= 1 && t <= 5;
        // The slice header starts with its first macroblock number in Exp-Golomb code, where zero
        // is a single 1 bit, so a set top bit means the picture's first slice.
        out.firstSliceOfPicture = out.vcl && (h[1] & 0x80);
        out.startsUnit = t == 6 || t == 7 || t == 8 || t == 9 || (t >= 14 && t <= 18);
        out.keyframe = t == 5;
        out.parameterSet = t == 7 || t == 8;
    } else {
        const int t = (h[0] >> 1) & 0x3f;
        // The layer id straddles two bytes: its high bit ends the first and its low five bits
        // start the second. Only the base layer is accepted.
        const int layer = ((h[0] & 1) << 5) | (h[1] >> 3);
        const int tid = h[1] & 7;
        if (layer != 0 || tid == 0) return out;
        if ((t >= 10 && t <= 15) || (t >= 22 && t <= 31) || t > 40) return out;
        out.type = t;
        out.vcl = t < 32;
        out.firstSliceOfPicture = out.vcl && (h[2] & 0x80);
        out.startsUnit = (t >= 32 && t <= 35) || t == 39;
        out.keyframe = t >= 16 && t <= 21;
        out.parameterSet = t >= 32 && t <= 34;
    }
    out.valid = true;
    return out;
}

}  // namespace

size_t MediaWalk::firstKeyframe() const {
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].keyframe) return i;
    // The unit count means no keyframe was found, so compare before indexing.
    return units.size();
}

MediaWalk MediaWalker::walkRange(const mp4::ByteSource& clip, uint64_t start, uint64_t end, VideoCodec codec,
                                 uint8_t lengthSize, CancelFlag cancel) {
    MediaWalk walk;
    walk.codec = codec;
    walk.mediaStart = start;
    walk.mediaEnd = start;
    end = std::min(end, clip.size());
    mp4::BufferedReader reader(clip, 4 << 20);
    AccessUnit current;
    bool open = false;
    bool currentHasVcl = false;
    std::vector<int> seenParameterTypes;
    uint64_t pos = start;
    // Ends the open unit at the given offset. A group without slice data is dropped, since it
    // holds no picture.
    auto closeUnit = [&](uint64_t at) {
        if (open && currentHasVcl) {
            current.size = uint32_t(at - current.offset);
            walk.units.push_back(current);
        }
        open = false;
        currentHasVcl = false;
    };
    uint32_t steps = 0;
    // Needs the length prefix and three header bytes. A lengthSize of up to 4 fits both head and
    // the 32-bit length.
    while (pos + lengthSize + 3 <= end) {
        if ((++steps & 1023) == 0 && cancel.cancelled()) break;
        uint8_t head[8] = {};
        if (!reader.read(pos, head, lengthSize + 3)) break;
        uint32_t length = 0;
        for (uint8_t i = 0; i < lengthSize; ++i) length = (length << 8) | head[i];
        // A length outside these bounds means the bytes are no longer NAL units; what was found
        // before is kept.
        if (length < 2 || length > kMaxNalSize) break;
        const NalHeader nal = parseHeader(codec, head + lengthSize, 3);
        if (!nal.valid) break;
        // Leading non-VCL units join the picture after them. H.264 types 7, 8, 5 and then 1 with
        // its first-slice bit set make two units: the first three together, then the last.
        const bool newUnit =
            !open || (currentHasVcl && (nal.startsUnit || (nal.vcl && nal.firstSliceOfPicture)));
        if (pos + lengthSize + length > end) {
            walk.truncatedTail = true;
            // The cut unit belongs to the open picture: that picture is incomplete.
            if (!newUnit) open = false;
            break;
        }
        if (newUnit) {
            closeUnit(pos);
            current = AccessUnit{pos, 0, false};
            open = true;
        }
        if (nal.vcl) {
            currentHasVcl = true;
            if (nal.keyframe) current.keyframe = true;
        }
        // Keeps the first parameter set of each type, without its length prefix. The type is noted
        // only after a good read, so a failed one leaves room for a later copy.
        if (nal.parameterSet && std::find(seenParameterTypes.begin(), seenParameterTypes.end(), nal.type) ==
                                    seenParameterTypes.end()) {
            NalUnit unit(length);
            if (clip.readExact(pos + lengthSize, unit.data(), length)) {
                walk.parameterSets.push_back(std::move(unit));
                seenParameterTypes.push_back(nal.type);
            }
        }
        pos += lengthSize + length;
        walk.mediaEnd = pos;
    }
    closeUnit(walk.mediaEnd);
    return walk;
}

std::optional<MediaWalk> MediaWalker::walk(const mp4::ByteSource& clip, std::string& error,
                                           std::optional<VideoCodec> codecHint, CancelFlag cancel) {
    const auto layout = mp4::BoxWalker::walkTopLevel(clip, clip.size());
    if (!layout.mdat) {
        error = "no media data box";
        return std::nullopt;
    }
    const uint64_t start = layout.mdat->payloadOffset();
    // An open-ended or cut box has no usable end of its own, so the file size bounds it.
    uint64_t end = layout.mdat->toEnd || layout.truncated ? clip.size() : layout.mdat->end();
    end = std::min(end, clip.size());
    std::vector<VideoCodec> order{VideoCodec::h264, VideoCodec::hevc};
    // The hint only changes the order; both codecs are still tried.
    if (codecHint == VideoCodec::hevc) std::swap(order[0], order[1]);
    std::optional<MediaWalk> best;
    for (VideoCodec codec : order) {
        MediaWalk w = walkRange(clip, start, end, codec, 4, cancel);
        if (w.units.empty()) continue;
        // Strictly greater, so on a tie the codec tried first wins.
        if (!best || w.mediaEnd > best->mediaEnd) best = std::move(w);
    }
    if (!best) {
        error = "no H.264 or H.265 pictures in the media data";
        return std::nullopt;
    }
    return best;
}

// Returns false when the unit can't be read or its lengths don't fill it exactly; out may then
// hold only part of the picture.
bool MediaWalker::readAnnexB(const mp4::ByteSource& clip, const AccessUnit& unit, std::vector<uint8_t>& out,
                             uint8_t lengthSize) {
    std::vector<uint8_t> raw(unit.size);
    if (!clip.readExact(unit.offset, raw.data(), raw.size())) return false;
    out.clear();
    out.reserve(raw.size() + 16);
    size_t pos = 0;
    while (pos + lengthSize <= raw.size()) {
        uint32_t length = 0;
        for (uint8_t i = 0; i < lengthSize; ++i) length = (length << 8) | raw[pos + i];
        pos += lengthSize;
        // Comparing with the bytes left avoids the overflow that pos + length could have; pos
        // never exceeds the size here.
        if (length > raw.size() - pos) return false;
        appendAnnexB(out, raw.data() + pos, length);
        pos += length;
    }
    // Leftover bytes too few for another length prefix make the unit malformed.
    return pos == raw.size();
}

}  // namespace quintrel::media
