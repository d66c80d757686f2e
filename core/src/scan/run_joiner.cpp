#include "scan/run_joiner.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "media/parallel_for.h"
#include "mp4/box_walker.h"
#include "mp4/clip_validator.h"
#include "mp4/endian.h"
#include "mp4/movie_parser.h"
#include "proof/frame_proof.h"

namespace quintrel::scan {

namespace {

using mp4::Extent;
using mp4::SampleRange;

constexpr uint64_t kMaxMoovBytes = 64ull << 20;
// Ends of other data tried first as the place where the next run starts.
constexpr size_t kFastCandidates = 64;
// Samples checked on each side of a join before the whole clip is.
constexpr size_t kSamplesAroundJoin = 3;
// Full proofs of whole clips tried for one clip.
constexpr size_t kMaxProofs = 8;
// Boundaries inside one frame whose frames around the join are decoded to tell them apart.
constexpr size_t kMaxDecodedJoins = 32;
// Samples larger than this are not read whole for the payload check.
constexpr uint64_t kMaxCleanCheckBytes = 8ull << 20;
// From this cluster size on, each cluster's probe is a call to the source of its own: the probes of a
// stretch of clusters are read by a few jobs at once, each through a window that holds a few video
// unit headers. Smaller clusters are probed in order through one large window.
constexpr uint64_t kParallelProbeClusterBytes = 32768;
constexpr size_t kProbeWindow = 512;
constexpr size_t kProbeBatch = 1024;
constexpr size_t kProbesAJob = 128;
constexpr unsigned kProbeJobs = 4;

// Counts what the search reads, so that it stays within its budget.
class CountingSource final : public mp4::ByteSource {
  public:
    explicit CountingSource(const mp4::ByteSource& base) : _base(base) {}
    uint64_t size() const override { return _base.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        size_t n = _base.readAt(offset, buffer, length);
        bytes.fetch_add(n, std::memory_order_relaxed);
        return n;
    }
    std::string describe() const override { return _base.describe(); }
    mutable std::atomic<uint64_t> bytes{0};

  private:
    const mp4::ByteSource& _base;
};

// The video samples of a movie index, in file order (the order they are decoded in).
struct Index {
    std::vector<SampleRange> samples;
    std::vector<bool> keyframe;  // by sample, in that order
    uint8_t nalLengthSize = 4;
    bool hevc = false;
    mp4::VideoIndex decoding;  // what the decoder needs besides the samples
};

// roomBytes: what the clip's samples can occupy (its length from its directory record).
std::optional<Index> indexOf(const uint8_t* payload, size_t size, uint64_t roomBytes) {
    auto movie = mp4::MovieParser::parse(payload, size);
    if (!movie || !movie->videoTrack()) return std::nullopt;
    const mp4::TrackInfo& track = *movie->videoTrack();
    Index idx;
    std::string problem;
    if (track.codecName().empty() || !track.resolveSamples(idx.samples, problem, roomBytes) ||
        idx.samples.empty())
        return std::nullopt;
    std::vector<bool> key(idx.samples.size(), !track.hasSyncTable);
    for (uint32_t n : track.syncSamples)
        if (n >= 1 && n <= key.size()) key[n - 1] = true;
    std::vector<size_t> order(idx.samples.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return idx.samples[a].offset < idx.samples[b].offset; });
    std::vector<SampleRange> sorted;
    sorted.reserve(order.size());
    idx.keyframe.reserve(order.size());
    for (size_t i : order) {
        sorted.push_back(idx.samples[i]);
        idx.keyframe.push_back(key[i]);
    }
    idx.samples = std::move(sorted);
    idx.hevc = track.codecName() == "hevc";
    idx.nalLengthSize = track.nalLengthSize ? track.nalLengthSize : 4;
    idx.decoding.codec = track.codecName();
    idx.decoding.width = track.width;
    idx.decoding.height = track.height;
    idx.decoding.decoderConfig = track.decoderConfig;
    return idx;
}

class Search {
  public:
    Search(const mp4::ByteSource& source, uint64_t start, const RunJoinOptions& o, JoinBudget& budget)
        : _src(source),
          _start(start),
          _o(o),
          _budget(budget),
          _cs(o.clusterSize),
          _length(o.knownLength),
          _lengthKnown(o.knownLength != 0) {
        static const ByteRanges none;
        _foreign = o.foreign ? o.foreign : &none;
    }

    RunJoinResult run() {
        RunJoinResult r = search();
        r.bytesRead = _src.bytes;
        _budget.charge(_src.bytes);
        return r;
    }

  private:
    RunJoinResult search() {
        RunJoinResult r;
        if (_cs == 0 || _start >= _o.searchEnd) {
            r.problem = "no room for its runs on the volume";
            return r;
        }
        const uint64_t other = roomToForeign();
        _room = std::min({_lengthKnown ? _length : UINT64_MAX, other, _o.searchEnd - _start});
        _roomEndsAtOther = other <= _room;
        if (!_lengthKnown || _room < _length) _room = std::max(_cs, _room / _cs * _cs);
        mp4::ExtentByteSource head(_src, {{_start, _room}});
        auto layout = mp4::BoxWalker::walkTopLevel(head, head.size());
        if (!layout.hasFtyp) {
            r.problem = "its first cluster holds no file header";
            return r;
        }
        const auto& moov = layout.moov;
        const auto& mdat = layout.mdat;
        if (!_lengthKnown) {
            // Without a record only the media box's header says where the index begins.
            if (moov || !mdat || mdat->toEnd || mdat->size <= mdat->headerSize) {
                r.problem = "its media box does not say where its movie index lies";
                return r;
            }
            searchForIndexAfterMedia(mdat->end(), r);
        } else if (moov && !moov->toEnd && moov->end() <= _room && (!mdat || moov->offset < mdat->offset)) {
            std::vector<uint8_t> payload(static_cast<size_t>(std::min(moov->payloadSize(), kMaxMoovBytes)));
            auto idx = head.readExact(moov->payloadOffset(), payload.data(), payload.size())
                           ? indexOf(payload.data(), payload.size(), _length)
                           : std::nullopt;
            if (!idx) {
                r.problem = "its movie index cannot be read";
                return r;
            }
            searchWithIndexFirst(*idx, r);
        } else if (mdat && !mdat->toEnd) {
            searchForIndexAfterMedia(mdat->end(), r);
        } else {
            r.problem = "its media box does not say where its movie index lies";
            return r;
        }
        r.outOfTime = !r.proven && _budget.outOfTime();
        if (r.outOfTime)
            r.problem = "not checked: the check ran out of time";
        else if (!r.proven && r.problem.empty())
            r.problem = exhausted() ? "the search for its other runs reached its limit"
                                    : "no run of free clusters proves to continue it";
        return r;
    }

    // Bytes from the clip's start up to the first other data.
    uint64_t roomToForeign() const {
        const uint64_t own = _start + _cs;
        for (const auto& [b, e] : *_foreign)
            if (e > own) return (b > own ? b : own) - _start;
        return UINT64_MAX;
    }

    // [a, b) holds no other data; the clip's own first cluster does not count.
    bool clear(uint64_t a, uint64_t b) const {
        if (b <= a) return true;
        if (a < _start + _cs && b > _start) {
            return (a >= _start || clear(a, _start)) && (b <= _start + _cs || clear(_start + _cs, b));
        }
        auto it = std::upper_bound(_foreign->begin(), _foreign->end(), std::make_pair(a, UINT64_MAX));
        if (it != _foreign->begin() && std::prev(it)->second > a) return false;
        return it == _foreign->end() || it->first >= b;
    }

    uint64_t clusterUp(uint64_t offset) const {
        if (offset <= _o.dataBegin) return _o.dataBegin;
        return _o.dataBegin + (offset - _o.dataBegin + _cs - 1) / _cs * _cs;
    }
    uint64_t down(uint64_t logical) const { return logical / _cs * _cs; }
    uint64_t up(uint64_t logical) const { return (logical + _cs - 1) / _cs * _cs; }

    bool exhausted() const { return _src.bytes >= _o.maxReadBytes || _budget.spent(); }

    bool validAt(mp4::BufferedReader& reader, const Index& idx, const SampleRange& s, uint64_t base) const {
        return mp4::ClipValidator::sampleLooksValid(reader, {base + s.offset, s.size}, idx.nalLengthSize,
                                                    idx.hevc);
    }

    enum class Probe : uint8_t { fails, holds, unreadable };
    enum class Walked { all, stopped, exhausted };

    // Visits the clusters c from `from` on, while c + intra + need <= limit, past other data: where
    // probe(reader, c) holds, hit(c) says whether to stop. An unreadable probe ends the walk. The
    // probes only read, so those of a stretch can be read ahead of the hits, which come in order.
    template <typename ProbeAt, typename Hit>
    Walked eachPlace(uint64_t from, uint64_t intra, uint64_t need, uint64_t limit, const ProbeAt& probe,
                     const Hit& hit) {
        auto it = _foreign->begin();
        auto nextPlace = [&](uint64_t& c) {
            while (c + intra + need <= limit) {
                while (it != _foreign->end() && it->second <= c) ++it;
                if (it == _foreign->end() || it->first > c + intra) return true;
                c = clusterUp(it->second);
            }
            return false;
        };
        auto due = [&](uint64_t c) { return ((c - _o.dataBegin) / _cs) % 256 == 0 && exhausted(); };
        uint64_t c = from;
        if (_cs < kParallelProbeClusterBytes) {
            mp4::BufferedReader reader(_src, 1u << 20);
            for (; nextPlace(c); c += _cs) {
                if (due(c)) return Walked::exhausted;
                const Probe p = probe(reader, c);
                if (p == Probe::unreadable) return Walked::all;
                if (p == Probe::holds && hit(c)) return Walked::stopped;
            }
            return Walked::all;
        }
        std::vector<uint64_t> places;
        std::vector<Probe> probes;
        for (;;) {
            places.clear();
            for (; places.size() < kProbeBatch && nextPlace(c); c += _cs) places.push_back(c);
            if (places.empty()) return Walked::all;
            if (due(places.front())) return Walked::exhausted;
            probes.assign(places.size(), Probe::fails);
            media::parallelFor((places.size() + kProbesAJob - 1) / kProbesAJob,
                               [&](size_t part) {
                                   mp4::BufferedReader reader(_src, kProbeWindow);
                                   const size_t end = std::min(places.size(), (part + 1) * kProbesAJob);
                                   for (size_t i = part * kProbesAJob; i < end; ++i)
                                       probes[i] = probe(reader, places[i]);
                               },
                               kProbeJobs);
            for (size_t i = 0; i < places.size(); ++i) {
                if (i > 0 && due(places[i])) return Walked::exhausted;
                if (probes[i] == Probe::unreadable) return Walked::all;
                if (probes[i] == Probe::holds && hit(places[i])) return Walked::stopped;
            }
        }
    }

    // Where the other data after the first run ends: the usual place for the next run to begin.
    std::vector<uint64_t> runStartsAfter(uint64_t from) const {
        std::vector<uint64_t> out;
        for (const auto& [b, e] : *_foreign) {
            if (e <= from) continue;
            uint64_t p = clusterUp(e);
            if (p < _o.searchEnd) out.push_back(p);
            if (out.size() >= kFastCandidates) break;
        }
        return out;
    }

    // The index lies in the run that holds the end of the media: found by its header, which sits at a
    // fixed place within a cluster because every run starts on a cluster boundary.
    // Without a directory record the index's own header gives its size, and with it the clip's length.
    void searchForIndexAfterMedia(uint64_t indexAt, RunJoinResult& r) {
        if (_lengthKnown && (indexAt + 8 > _length || _length - indexAt > kMaxMoovBytes)) {
            r.problem = "its media box runs past the size its directory record gives";
            return;
        }
        const uint64_t moovSize = _lengthKnown ? _length - indexAt : 0;
        r.indexLooked = true;
        auto sizeFits = [&](uint64_t size) {
            return _lengthKnown ? size == moovSize : size >= 16 && size <= kMaxMoovBytes;
        };
        std::set<uint64_t> tried;
        if (indexAt < _room) {
            if (damagedInPlace(indexAt, sizeFits)) {
                r.problem = "its movie index lies in place but does not describe its frames";
                return;
            }
            // The first run ends before the index, anywhere: an index in place whose frames do not
            // stand there after a break is a copy that other data left, and the one that proves a
            // join lies further on.
            _room = std::max(_cs, down(indexAt + 7));
            _roomEndsAtOther = false;
            tried.insert(_start + indexAt);
        }
        Proofs proofs(r);
        auto visit = [&](uint64_t at) {
            if (at < _o.dataBegin || !tried.insert(at).second) return false;
            uint8_t header[8];
            if (!_src.readExact(at, header, sizeof header)) return false;
            const uint64_t size = mp4::be32(header);
            if (mp4::be32(header + 4) != mp4::fourcc("moov") || !sizeFits(size)) return false;
            if (at + size > _o.searchEnd || !clear(at, at + size)) return false;
            std::vector<uint8_t> payload(static_cast<size_t>(size - 8));
            if (!_src.readExact(at + 8, payload.data(), payload.size())) return false;
            auto idx = indexOf(payload.data(), payload.size(), _lengthKnown ? _length : indexAt + size);
            // The index must describe media that lies before it, as its media box says.
            if (!idx || idx->samples.back().offset + idx->samples.back().size > indexAt) return false;
            if (!_lengthKnown) _length = indexAt + size;
            if (tryLastRun(*idx, at - indexAt, r)) return true;
            if (!_lengthKnown) _length = 0;
            return false;
        };
        // The usual case: the first run is cut by other data, and the rest follows right after it.
        const uint64_t guess = _room;
        for (uint64_t p : runStartsAfter(_start + _room)) {
            if (exhausted()) return proofs.cut();
            if (p + (indexAt - guess) >= p && proofs.another(visit(p + (indexAt - guess)))) return;
        }
        // Then every cluster further on, skipping other data: also once one proves, for a second
        // that proves too leaves the join open.
        const uint64_t intra = indexAt % _cs;
        const uint64_t limit =
            std::min(_o.searchEnd, _start + (_lengthKnown ? _length : indexAt) + _o.maxGapBytes);
        const uint64_t from = clusterUp(_start + _room);
        if (_o.indexHeaders && intra + 8 <= _cs) {
            // The carver noted every index header in free clusters: only those at the place are read.
            const auto& headers = *_o.indexHeaders;
            for (auto h = std::lower_bound(headers.begin(), headers.end(), from + intra);
                 h != headers.end() && *h + 8 <= limit; ++h) {
                if ((*h - _o.dataBegin) % _cs != intra) continue;
                if (exhausted()) return proofs.cut();
                if (proofs.another(visit(*h))) return;
            }
            return proofs.settle();
        }
        const Walked walked = eachPlace(
            from, intra, 8, limit,
            [&](mp4::BufferedReader& window, uint64_t c) {
                uint8_t header[8];
                if (!window.read(c + intra, header, sizeof header)) return Probe::unreadable;
                return mp4::be32(header + 4) == mp4::fourcc("moov") && sizeFits(mp4::be32(header))
                           ? Probe::holds
                           : Probe::fails;
            },
            [&](uint64_t c) { return proofs.another(visit(c + intra)); });
        if (walked == Walked::exhausted) return proofs.cut();
        if (walked == Walked::stopped) return;
        proofs.settle();
    }

    // The places where the clip's last run could lie are all tried: a join is taken only where one
    // alone proves, and only once the whole search has run.
    class Proofs {
      public:
        explicit Proofs(RunJoinResult& r) : _r(r) {}
        // After a visit: true once the search can stop (a second proof).
        bool another(bool proved) {
            if (!proved) return false;
            if (!_found) {
                _found = std::move(_r.proven);
                _r.proven.reset();
                return false;
            }
            _r.proven.reset();
            _r.unproven.reset();
            _r.problem = "more than one run of free clusters proves to continue it";
            _found.reset();
            return true;
        }
        // The search ran out before every place was tried.
        void cut() {
            if (!_found) return;
            _r.unproven.reset();
            _r.problem = "the search for its other runs reached its limit";
        }
        void settle() {
            if (_found) _r.proven = std::move(_found);
        }

      private:
        RunJoinResult& _r;
        std::optional<std::vector<Extent>> _found;
    };

    // The clip lies in one piece with its index in place, but some of its frames were overwritten there:
    // most of the frames after the first bad one still stand in place. No join can mend that.
    template <typename Fits>
    bool damagedInPlace(uint64_t indexAt, Fits sizeFits) {
        const uint64_t end = _start + _room;
        auto header = mp4::readBoxHeader(_src, _start + indexAt, end);
        if (!header || header->type != mp4::fourcc("moov") || !sizeFits(header->size) ||
            indexAt + header->size > _room)
            return false;
        std::vector<uint8_t> payload(static_cast<size_t>(header->size - header->headerSize));
        if (!_src.readExact(_start + indexAt + header->headerSize, payload.data(), payload.size()))
            return false;
        auto idx = indexOf(payload.data(), payload.size(), _lengthKnown ? _length : _room);
        if (!idx) return false;
        mp4::ExtentByteSource place(_src, {{_start, _room}});
        mp4::BufferedReader reader(place);
        size_t f1 = 0;
        while (f1 < idx->samples.size() && validAt(reader, *idx, idx->samples[f1], 0)) ++f1;
        size_t standing = 0;
        for (size_t i = f1; i < idx->samples.size(); ++i)
            standing += validAt(reader, *idx, idx->samples[i], 0);
        return f1 == idx->samples.size() || standing * 2 > idx->samples.size() - f1;
    }

    // The index lies in the first run: the run that goes on with the frames is found by the first
    // frame that cannot lie in the first run, checked where it would stand at each cluster.
    void searchWithIndexFirst(const Index& idx, RunJoinResult& r) {
        const auto& s = idx.samples;
        mp4::ExtentByteSource place(_src, {{_start, _room}});
        mp4::BufferedReader inPlace(place);
        size_t f1 = 0;
        while (f1 < s.size() && validAt(inPlace, idx, s[f1], 0)) ++f1;
        if (f1 == s.size()) {
            r.problem = "its frames all lie in place, yet the clip does not check out";
            return;
        }
        size_t probe = f1;
        while (probe < s.size() && s[probe].offset < _room) ++probe;
        if (probe == s.size()) return;
        const SampleRange& p = s[probe];
        std::set<uint64_t> tried;
        Proofs proofs(r);
        auto visit = [&](uint64_t base) {
            if (!tried.insert(base).second) return false;
            return tryLastRun(idx, base, r);
        };
        mp4::BufferedReader reader(_src, _cs < 32768 ? (1u << 20) : 4096);
        for (uint64_t at : runStartsAfter(_start + _room)) {
            if (exhausted()) return proofs.cut();
            uint64_t base = at - _room;
            if (validAt(reader, idx, p, base) && proofs.another(visit(base))) return;
        }
        const uint64_t intra = p.offset % _cs;
        const uint64_t limit = std::min(_o.searchEnd, _start + _length + _o.maxGapBytes);
        const Walked walked = eachPlace(
            clusterUp(_start + _room), intra, p.size, limit,
            [&](mp4::BufferedReader& window, uint64_t c) {
                return c + intra >= p.offset && validAt(window, idx, p, c + intra - p.offset) ? Probe::holds
                                                                                              : Probe::fails;
            },
            [&](uint64_t c) { return proofs.another(visit(c + intra - p.offset)); });
        if (walked == Walked::exhausted) return proofs.cut();
        if (walked == Walked::stopped) return;
        proofs.settle();
    }

    // With the last run's place known (source = base + clip offset there): the first run's end, and a
    // middle run when the frames between them stand in neither.
    bool tryLastRun(const Index& idx, uint64_t base, RunJoinResult& r) {
        const auto& s = idx.samples;
        const size_t n = s.size();
        mp4::ExtentByteSource place(_src, {{_start, _room}});
        mp4::BufferedReader inPlace(place);
        size_t f1 = 0;
        while (f1 < n && validAt(inPlace, idx, s[f1], 0)) ++f1;
        // The frames from g on all stand in the last run; read forwards, as the source prefers.
        mp4::BufferedReader there(_src);
        size_t g = 0;
        for (size_t i = f1 > 0 ? f1 - 1 : 0; i < n; ++i)
            if (!validAt(there, idx, s[i], base)) g = i + 1;
        if (g == n && f1 == 0) return false;  // frames stand in neither place: not this clip's run

        const uint64_t hi1 = std::min(_room, f1 < n ? up(s[f1].offset + s[f1].size) : up(_length));
        const uint64_t lo1 = f1 == 0 ? _cs : down(s[f1 - 1].offset) + _cs;
        const uint64_t otherAt = _roomEndsAtOther ? _room : 0;

        if (g <= f1 + 1) {
            // A frame that does not stand in the last run has a header before the join.
            const uint64_t lo = g > 0 ? std::max(lo1, down(s[g - 1].offset) + _cs) : lo1;
            auto tail = [&](uint64_t j) { return std::vector<Extent>{{_start, j}, {base + j, _length - j}}; };
            auto runsClear = [&](uint64_t j) {
                return base + _length <= _o.searchEnd && clear(base + j, base + _length) &&
                       (base + j >= _start + j || base + _length <= _start);
            };
            size_t a = std::min(f1, g), b = std::max(f1, g);
            if (auto joined = provenJoin(idx, lo, hi1, a, b, otherAt, tail, runsClear, _start, base)) {
                r.proven = std::move(joined);
                return true;
            }
            noteUnproven(r, tail(hi1), runsClear(hi1), f1, n);
            return false;
        }
        if (_o.maxRuns >= 3 && tryMiddleRun(idx, base, f1, g, lo1, hi1, r)) return true;
        auto two = std::vector<Extent>{{_start, hi1}, {base + hi1, _length - hi1}};
        noteUnproven(r, two, base + _length <= _o.searchEnd && clear(base + hi1, base + _length), f1, n);
        return false;
    }

    // Frames [f1, g) stand in neither the first nor the last run: a run between them, right after other
    // data, holds them.
    bool tryMiddleRun(const Index& idx, uint64_t lastBase, size_t f1, size_t g, uint64_t lo1, uint64_t hi1,
                      RunJoinResult& r) {
        const auto& s = idx.samples;
        size_t probe = f1;
        while (probe < g && s[probe].offset < hi1) ++probe;
        if (probe >= g) return false;
        mp4::BufferedReader reader(_src, 4096);
        for (uint64_t p1 : runStartsAfter(_start + _room)) {
            if (exhausted()) return false;
            for (uint64_t j1 = down(hi1); j1 >= lo1 && j1 >= _cs; j1 -= _cs) {
                if (p1 < j1) break;
                const uint64_t base1 = p1 - j1;
                if (!validAt(reader, idx, s[probe], base1)) continue;
                // Where the middle run's frames stop, and with it the room it has before other data.
                mp4::BufferedReader mid(_src);
                size_t f2 = probe;
                while (f2 < g && validAt(mid, idx, s[f2], base1)) ++f2;
                uint64_t room2 = UINT64_MAX;
                for (const auto& [b, e] : *_foreign)
                    if (e > p1) {
                        room2 = b > p1 ? b - p1 : 0;
                        break;
                    }
                const uint64_t hi2 = std::min(room2 == UINT64_MAX ? UINT64_MAX : j1 + room2 / _cs * _cs,
                                              f2 < s.size() ? up(s[f2].offset + s[f2].size) : up(_length));
                uint64_t lo2 = std::max(j1 + _cs, f2 > probe ? down(s[f2 - 1].offset) + _cs : j1 + _cs);
                if (g > 0) lo2 = std::max(lo2, down(s[g - 1].offset) + _cs);
                auto layout = [&](uint64_t j2) {
                    return std::vector<Extent>{{_start, j1}, {p1, j2 - j1}, {lastBase + j2, _length - j2}};
                };
                auto runsClear = [&](uint64_t j2) {
                    return lastBase + _length <= _o.searchEnd && clear(p1, p1 + (j2 - j1)) &&
                           clear(lastBase + j2, lastBase + _length);
                };
                auto joined = provenJoin(idx, lo2, hi2, std::min(f2, g), std::max(f2, g),
                                         room2 == UINT64_MAX ? 0 : j1 + room2 / _cs * _cs, layout, runsClear,
                                         base1, lastBase);
                if (joined) {
                    r.proven = std::move(joined);
                    return true;
                }
            }
        }
        return false;
    }

    // The cluster boundary where one run gives way to the next, tried at every boundary from lo to hi:
    // the frames around it must check out in the joined bytes, their units' payloads free of what an
    // encoder never writes. When several boundaries would do, the one where other data begins is the
    // join (the run was cut there); failing that they must give the same bytes, or exactly one of
    // them must prove; else the join is open. Answers the proven layout.
    template <typename Layout, typename Clear>
    std::optional<std::vector<Extent>> provenJoin(const Index& idx, uint64_t lo, uint64_t hi, size_t a,
                                                  size_t b, uint64_t otherDataAt, Layout layout,
                                                  Clear runsClear, uint64_t beforeBase, uint64_t afterBase) {
        const auto& s = idx.samples;
        hi = down(hi);
        std::vector<uint64_t> passing;
        std::vector<uint8_t> scratch;
        for (uint64_t j = hi; j >= lo && j >= _cs; j -= _cs) {
            if (!runsClear(j)) continue;
            mp4::ExtentByteSource view(_src, layout(j));
            mp4::BufferedReader reader(view);
            const size_t from = a > kSamplesAroundJoin ? a - kSamplesAroundJoin : 0;
            const size_t to = std::min(s.size(), b + kSamplesAroundJoin);
            bool ok = true;
            for (size_t i = from; i < to && ok; ++i)
                ok = validAt(reader, idx, s[i], 0) && unitsClean(reader, idx, s[i], scratch);
            if (ok) passing.push_back(j);
            if (exhausted()) break;
        }
        auto proven = [&](uint64_t j) -> std::optional<std::vector<Extent>> {
            auto extents = layout(j);
            if (!prove(extents)) return std::nullopt;
            return extents;
        };
        if (passing.empty()) return std::nullopt;
        if (passing.size() == 1) return proven(passing.front());
        if (otherDataAt && std::find(passing.begin(), passing.end(), otherDataAt) != passing.end())
            return proven(otherDataAt);
        const uint64_t top = passing.front(), bottom = passing.back();
        if (sameBytes(beforeBase + bottom, afterBase + bottom, top - bottom)) return proven(top);
        // Inside the frame that straddles the join every boundary keeps the units' framing; only the
        // right one gives frames that decode, the others put other data in it or leave its own out.
        if (passing.size() <= kMaxDecodedJoins) {
            std::vector<uint64_t> clean;
            for (uint64_t j : passing) {
                if (exhausted()) return std::nullopt;
                if (decodesAround(idx, layout(j), a, b)) clean.push_back(j);
            }
            if (clean.size() == 1) return proven(clean.front());
            if (!clean.empty()) passing = std::move(clean);
        }
        // Every one is proven, or none is taken: a proof left out could be the one that holds.
        if (_proofs + passing.size() > kMaxProofs) return std::nullopt;
        std::optional<std::vector<Extent>> only;
        for (uint64_t j : passing) {
            auto extents = proven(j);
            if (exhausted()) return std::nullopt;
            if (!extents) continue;
            if (only) return std::nullopt;
            only = std::move(extents);
        }
        return only;
    }

    // The frames from the keyframe before sample a to a few past sample b, decoded in the joined bytes.
    bool decodesAround(const Index& idx, const std::vector<Extent>& extents, size_t a, size_t b) {
        const size_t n = idx.samples.size();
        size_t from = std::min(a, n - 1);
        while (from > 0 && !idx.keyframe[from]) --from;
        const size_t to = std::min(n, b + kSamplesAroundJoin + 1);
        mp4::VideoIndex around = idx.decoding;
        around.samples.assign(idx.samples.begin() + long(from), idx.samples.begin() + long(to));
        around.hasSyncTable = true;
        for (size_t i = from; i < to; ++i)
            if (idx.keyframe[i] || i == from) around.syncSamples.push_back(uint32_t(i - from + 1));
        mp4::ExtentByteSource view(_src, extents);
        // Bounded by its frames: a few around each of at most kMaxDecodedJoins boundaries.
        return media::decodeFrames(view, around).everyFrameDecoded();
    }

    // Inside a NAL unit an encoder never leaves 00 00 00, 00 00 01 or 00 00 02 (it escapes them):
    // other data in a sample, zero-filled slack above all, gives itself away by them.
    bool unitsClean(mp4::BufferedReader& reader, const Index& idx, const SampleRange& s,
                    std::vector<uint8_t>& bytes) const {
        if (s.size > kMaxCleanCheckBytes) return true;
        bytes.resize(s.size);
        if (!reader.read(s.offset, bytes.data(), bytes.size())) return false;
        const size_t nls = idx.nalLengthSize;
        for (size_t pos = 0; pos + nls <= bytes.size();) {
            uint64_t len = 0;
            for (size_t k = 0; k < nls; ++k) len = (len << 8) | bytes[pos + k];
            const size_t begin = pos + nls,
                         end = static_cast<size_t>(std::min<uint64_t>(bytes.size(), begin + len));
            for (size_t i = begin; i + 2 < end; ++i)
                if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] <= 2) return false;
            pos = end;
        }
        return true;
    }

    bool sameBytes(uint64_t a, uint64_t b, uint64_t n) const {
        std::vector<uint8_t> x(64 * 1024), y(64 * 1024);
        for (uint64_t done = 0; done < n;) {
            size_t k = static_cast<size_t>(std::min<uint64_t>(x.size(), n - done));
            if (!_src.readExact(a + done, x.data(), k) || !_src.readExact(b + done, y.data(), k))
                return false;
            if (std::memcmp(x.data(), y.data(), k) != 0) return false;
            done += k;
        }
        return true;
    }

    bool prove(const std::vector<Extent>& extents) {
        if (++_proofs > kMaxProofs || exhausted()) return false;
        for (const auto& e : extents)
            if (e.length == 0) return false;
        return layoutProven(_src, extents, _length);
    }

    void noteUnproven(RunJoinResult& r, std::vector<Extent> extents, bool runsClear, size_t playable,
                      size_t n) {
        if (r.unproven || !runsClear || extents.front().length == 0 || extents.back().length == 0) return;
        r.unproven = std::move(extents);
        r.problem = "its movie index was found in free clusters, but only " + std::to_string(playable) +
                    " of " + std::to_string(n) + " frames stand where it puts them";
    }

    CountingSource _src;
    uint64_t _start;
    const RunJoinOptions& _o;
    JoinBudget& _budget;
    uint64_t _cs;
    uint64_t _length;  // while no record gives it: set for each index tried
    const bool _lengthKnown;
    const ByteRanges* _foreign = nullptr;
    uint64_t _room = 0;
    bool _roomEndsAtOther = false;  // the first run is cut where other data begins
    size_t _proofs = 0;
};

}  // namespace

ByteRanges mergeRanges(ByteRanges ranges) {
    std::sort(ranges.begin(), ranges.end());
    ByteRanges out;
    for (const auto& r : ranges) {
        if (r.second <= r.first) continue;
        if (!out.empty() && r.first <= out.back().second)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

bool layoutProven(const mp4::ByteSource& source, const std::vector<Extent>& extents, uint64_t length) {
    mp4::ExtentByteSource view(source, extents);
    if (view.size() != length) return false;
    mp4::ValidateOptions o;
    o.check = mp4::SampleCheck::full;
    o.knownLength = length;
    auto v = mp4::ClipValidator::validate(view, o);
    return v.verdict == mp4::ClipVerdict::intact && v.layout.structuralEnd == length && v.layout.moov &&
           v.samplesChecked == v.sampleCount && v.samplesBad == 0;
}

RunJoinResult joinRuns(const mp4::ByteSource& source, uint64_t start, const RunJoinOptions& options,
                       JoinBudget& budget) {
    return Search(source, start, options, budget).run();
}

}  // namespace quintrel::scan
