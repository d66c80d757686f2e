#include "mp4/movie_parser.h"

#include <algorithm>

#include "mp4/box_walker.h"
#include "mp4/endian.h"

namespace quintrel::mp4 {

namespace {

constexpr uint64_t kSeconds1904To1970 = 2082844800ULL;
// Caps for tables: a 60 s clip at 36 fps has a few thousand samples; these leave ample room.
constexpr uint32_t kMaxTableEntries = 8u * 1024u * 1024u;

// Not a sign of an interrupted recording: the index is there and claims more than is read.
std::string unreadSamplesText(uint32_t claimed) {
    return "the index claims " + std::to_string(claimed) + " samples, more than the " +
           std::to_string(kMaxTableEntries) + " that are read";
}

struct Span {
    const uint8_t* data;
    size_t size;
};

Span payloadOf(const uint8_t* base, const BoxInfo& b) {
    return {base + b.offset + b.headerSize, static_cast<size_t>(b.size - b.headerSize)};
}

const BoxInfo* findChild(const std::vector<BoxInfo>& kids, uint32_t type) {
    for (const auto& k : kids)
        if (k.type == type) return &k;
    return nullptr;
}

// Full-box payload: version byte, 3 flag bytes, then the body.
bool parseMvhd(Span p, MovieInfo& m) {
    if (p.size < 4) return false;
    uint8_t version = p.data[0];
    if (version == 1) {
        if (p.size < 4 + 28) return false;
        uint64_t created = be64(p.data + 4);
        if (created) m.creationTime1904 = created;
        m.timescale = be32(p.data + 20);
        m.duration = be64(p.data + 24);
    } else {
        if (p.size < 4 + 16) return false;
        uint32_t created = be32(p.data + 4);
        if (created) m.creationTime1904 = created;
        m.timescale = be32(p.data + 12);
        m.duration = be32(p.data + 16);
    }
    return true;
}

void parseTkhd(Span p, TrackInfo& t) {
    if (p.size < 4) return;
    uint8_t version = p.data[0];
    size_t idOffset = version == 1 ? 4 + 16 : 4 + 8;
    if (p.size >= idOffset + 4) t.trackId = be32(p.data + idOffset);
}

void parseMdhd(Span p, TrackInfo& t) {
    if (p.size < 4) return;
    if (p.data[0] == 1) {
        if (p.size < 4 + 28) return;
        t.timescale = be32(p.data + 20);
        t.duration = be64(p.data + 24);
    } else {
        if (p.size < 4 + 16) return;
        t.timescale = be32(p.data + 12);
        t.duration = be32(p.data + 16);
    }
}

void parseStsd(Span p, TrackInfo& t) {
    if (p.size < 8 + 8) return;
    uint32_t count = be32(p.data + 4);
    // Each entry takes at least its size and type, and players take at most 1,024.
    if (count == 0 || count > p.size / 8 || count > 1024) {
        t.unplayable = "stsd entry count is impossible: " + std::to_string(count);
        return;
    }
    const uint8_t* e = p.data + 8;
    size_t avail = p.size - 8;
    uint32_t entrySize = be32(e);
    if (entrySize < 8 || entrySize > avail) return;
    t.sampleEntry = be32(e + 4);
    // Visual sample entry: 8 header + 6 reserved + 2 index + 16 pre-defined, then width and height.
    constexpr size_t kVisualFixed = 8 + 78;
    if (entrySize < kVisualFixed) return;
    t.width = be16(e + 8 + 24);
    t.height = be16(e + 8 + 26);
    auto kids = BoxWalker::children(e + kVisualFixed, entrySize - kVisualFixed);
    for (const auto& k : kids) {
        const uint8_t* kp = e + kVisualFixed + k.offset + k.headerSize;
        size_t ks = static_cast<size_t>(k.size - k.headerSize);
        if (k.type == fourcc("avcC") && ks >= 5) t.nalLengthSize = static_cast<uint8_t>((kp[4] & 3) + 1);
        if (k.type == fourcc("hvcC") && ks >= 23) t.nalLengthSize = static_cast<uint8_t>((kp[21] & 3) + 1);
        if (((k.type == fourcc("avcC") && ks >= 5) || (k.type == fourcc("hvcC") && ks >= 23)) &&
            t.decoderConfig.empty())
            t.decoderConfig.assign(kp, kp + ks);
    }
}

bool parseStts(Span p, TrackInfo& t, std::string& problem) {
    if (p.size < 8) return false;
    uint32_t n = be32(p.data + 4);
    if (n > (p.size - 8) / 8) {
        problem = "stts entry count exceeds its box";
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t c = be32(p.data + 8 + 8 * size_t(i));
        uint64_t d = be32(p.data + 12 + 8 * size_t(i));
        t.sttsSamples += c;
        // Each product fits in 64 bits; their sum might not.
        if (__builtin_add_overflow(t.sttsDuration, c * d, &t.sttsDuration)) {
            problem = "stts durations overflow";
            return false;
        }
    }
    return true;
}

bool parseStsz(Span p, TrackInfo& t, std::string& problem) {
    if (p.size < 12) return false;
    t.uniformSampleSize = be32(p.data + 4);
    uint32_t n = be32(p.data + 8);
    if (n > kMaxTableEntries) {
        t.unreadSamples = n;
        problem = unreadSamplesText(n);
        return false;
    }
    t.sampleCount = n;
    if (t.uniformSampleSize == 0) {
        if (n > (p.size - 12) / 4) {
            problem = "stsz sample count exceeds its box";
            return false;
        }
        t.sampleSizes.resize(n);
        for (uint32_t i = 0; i < n; ++i) t.sampleSizes[i] = be32(p.data + 12 + 4 * size_t(i));
    }
    return true;
}

bool parseStsc(Span p, TrackInfo& t, std::string& problem) {
    if (p.size < 8) return false;
    uint32_t n = be32(p.data + 4);
    if (n > (p.size - 8) / 12) {
        problem = "stsc entry count exceeds its box";
        return false;
    }
    t.stsc.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        t.stsc[i].firstChunk = be32(p.data + 8 + 12 * size_t(i));
        t.stsc[i].samplesPerChunk = be32(p.data + 12 + 12 * size_t(i));
    }
    return true;
}

bool parseChunkOffsets(Span p, TrackInfo& t, bool wide, std::string& problem) {
    if (p.size < 8) return false;
    uint32_t n = be32(p.data + 4);
    size_t width = wide ? 8 : 4;
    if (n > (p.size - 8) / width) {
        problem = "chunk offset count exceeds its box";
        return false;
    }
    t.chunkOffsets.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* q = p.data + 8 + width * size_t(i);
        t.chunkOffsets[i] = wide ? be64(q) : be32(q);
    }
    return true;
}

void parseStss(Span p, TrackInfo& t) {
    if (p.size < 8) return;
    uint32_t n = be32(p.data + 4);
    if (n > (p.size - 8) / 4) n = static_cast<uint32_t>((p.size - 8) / 4);
    t.hasSyncTable = true;
    t.syncSamples.resize(n);
    for (uint32_t i = 0; i < n; ++i) t.syncSamples[i] = be32(p.data + 8 + 4 * size_t(i));
}

void parseTrak(const uint8_t* base, const BoxInfo& trak, MovieInfo& movie) {
    TrackInfo t;
    Span tp = payloadOf(base, trak);
    auto kids = BoxWalker::children(tp.data, tp.size);
    if (auto* tkhd = findChild(kids, fourcc("tkhd"))) parseTkhd(payloadOf(tp.data, *tkhd), t);
    const BoxInfo* mdia = findChild(kids, fourcc("mdia"));
    if (!mdia) {
        movie.problems.push_back("track without mdia");
        movie.tracks.push_back(std::move(t));
        return;
    }
    Span mp = payloadOf(tp.data, *mdia);
    auto mkids = BoxWalker::children(mp.data, mp.size);
    if (auto* mdhd = findChild(mkids, fourcc("mdhd"))) parseMdhd(payloadOf(mp.data, *mdhd), t);
    if (auto* hdlr = findChild(mkids, fourcc("hdlr"))) {
        Span hp = payloadOf(mp.data, *hdlr);
        if (hp.size >= 12) t.handler = be32(hp.data + 8);
    }
    const BoxInfo* minf = findChild(mkids, fourcc("minf"));
    const BoxInfo* stbl = nullptr;
    Span ip{nullptr, 0};
    std::vector<BoxInfo> ikids;
    if (minf) {
        ip = payloadOf(mp.data, *minf);
        ikids = BoxWalker::children(ip.data, ip.size);
        stbl = findChild(ikids, fourcc("stbl"));
    }
    if (!stbl) {
        movie.problems.push_back("track without sample table");
        movie.tracks.push_back(std::move(t));
        return;
    }
    Span sp = payloadOf(ip.data, *stbl);
    auto skids = BoxWalker::children(sp.data, sp.size);
    std::string problem;
    bool ok = true;
    bool haveOffsets = false;
    for (const auto& k : skids) {
        Span kp = payloadOf(sp.data, k);
        if (k.type == fourcc("stsd"))
            parseStsd(kp, t);
        else if (k.type == fourcc("stts"))
            ok = parseStts(kp, t, problem) && ok;
        else if (k.type == fourcc("stsz"))
            ok = parseStsz(kp, t, problem) && ok;
        else if (k.type == fourcc("stsc"))
            ok = parseStsc(kp, t, problem) && ok;
        else if (k.type == fourcc("stco") || k.type == fourcc("co64")) {
            ok = parseChunkOffsets(kp, t, k.type == fourcc("co64"), problem) && ok;
            haveOffsets = true;
        } else if (k.type == fourcc("stss")) {
            parseStss(kp, t);
        } else if (k.type == fourcc("ctts") && kp.size >= 8 && be32(kp.data + 4) > (kp.size - 8) / 8) {
            t.unplayable = "ctts entry count exceeds its box";
        }
    }
    if (!ok) movie.problems.push_back(problem.empty() ? "malformed sample table" : problem);
    if (!haveOffsets) movie.problems.push_back("sample table without chunk offsets");
    movie.tracks.push_back(std::move(t));
}

}  // namespace

bool TrackInfo::isVideo() const { return handler == fourcc("vide"); }

std::string TrackInfo::codecName() const {
    if (sampleEntry == fourcc("avc1") || sampleEntry == fourcc("avc3")) return "h264";
    if (sampleEntry == fourcc("hvc1") || sampleEntry == fourcc("hev1")) return "hevc";
    return "";
}

bool TrackInfo::fitsInRoom(uint64_t roomBytes, std::string& problem) const {
    const uint64_t smallest = uint64_t{nalLengthSize ? nalLengthSize : 4u} + (codecName() == "hevc" ? 2 : 1);
    const uint64_t each = std::max<uint64_t>(smallest, uniformSampleSize);
    if (uint64_t{sampleCount} * each <= roomBytes) return true;
    problem = "the index lists " + std::to_string(sampleCount) + " samples, more than its " +
              std::to_string(roomBytes) + " bytes can hold";
    return false;
}

bool TrackInfo::resolveSamples(std::vector<SampleRange>& out, std::string& problem,
                               uint64_t roomBytes) const {
    out.clear();
    if (unreadSamples) {
        problem = unreadSamplesText(unreadSamples);
        return false;
    }
    if (sampleCount == 0) {
        problem = "no samples";
        return false;
    }
    // A decoy index of a few hundred bytes may claim millions of samples: refuse it before
    // resolving a single one.
    if (!fitsInRoom(roomBytes, problem)) return false;
    if (stsc.empty() || chunkOffsets.empty()) {
        problem = "empty chunk tables";
        return false;
    }
    if (stsc.front().firstChunk != 1) {
        problem = "sample-to-chunk table does not start at chunk 1";
        return false;
    }
    out.reserve(sampleCount);
    uint32_t sample = 0;
    size_t entry = 0;
    for (size_t chunk = 0; chunk < chunkOffsets.size() && sample < sampleCount; ++chunk) {
        while (entry + 1 < stsc.size() && stsc[entry + 1].firstChunk <= chunk + 1) {
            if (stsc[entry + 1].firstChunk <= stsc[entry].firstChunk) {
                problem = "sample-to-chunk table out of order";
                return false;
            }
            ++entry;
        }
        uint32_t perChunk = stsc[entry].samplesPerChunk;
        if (perChunk == 0 || perChunk > sampleCount) {
            problem = "implausible samples per chunk";
            return false;
        }
        uint64_t offset = chunkOffsets[chunk];
        for (uint32_t i = 0; i < perChunk && sample < sampleCount; ++i, ++sample) {
            uint32_t size = sampleSize(sample);
            out.push_back({offset, size});
            offset += size;
        }
    }
    if (sample != sampleCount) {
        problem = "chunks hold fewer samples than the size table";
        return false;
    }
    if (sttsSamples != sampleCount) {
        problem = "time table and size table disagree";
        return false;
    }
    return true;
}

const TrackInfo* MovieInfo::videoTrack() const {
    for (const auto& t : tracks)
        if (t.isVideo()) return &t;
    return nullptr;
}

std::optional<int64_t> MovieInfo::creationTimeUnix() const {
    if (!creationTime1904 || *creationTime1904 < kSeconds1904To1970) return std::nullopt;
    return static_cast<int64_t>(*creationTime1904 - kSeconds1904To1970);
}

std::optional<MovieInfo> MovieParser::parse(const uint8_t* payload, size_t size) {
    MovieInfo movie;
    auto kids = BoxWalker::children(payload, size);
    const BoxInfo* mvhd = findChild(kids, fourcc("mvhd"));
    if (!mvhd || !parseMvhd(payloadOf(payload, *mvhd), movie)) return std::nullopt;
    for (const auto& k : kids) {
        if (k.type == fourcc("trak")) parseTrak(payload, k, movie);
        if (movie.tracks.size() > 64) break;
    }
    return movie;
}

}  // namespace quintrel::mp4
