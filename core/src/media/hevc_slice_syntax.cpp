// The H.265 slice walk: the slice segment header, and the slice segment data through the
// arithmetic decoder, element by element, to the last coded block and the trailing bits. Nothing is
// reconstructed; only what the parse itself depends on is kept (block depths, skip flags, intra modes
// of the neighbours). The parameter sets are read in hevc_parameter_sets.cpp.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/cabac_engine.h"
#include "media/hevc_bits.h"
#include "media/hevc_cabac_tables.h"
#include "media/hevc_parameter_sets.h"
#include "media/slice_syntax.h"

namespace quintrel::media {
namespace hevc_walk {
namespace {

using Result = SliceSyntax::Result;

struct Stop {
    Result result;
    std::string problem;
};
[[noreturn]] void failDamaged(std::string why) { throw Stop{Result::damaged, std::move(why)}; }
[[noreturn]] void failUnsupported(std::string why) { throw Stop{Result::unsupported, std::move(why)}; }

int ceilLog2(uint32_t v) {
    int n = 0;
    while ((uint32_t{1} << n) < v) ++n;
    return n;
}

// ---- The arithmetic decoder ----

// The arithmetic decoder, counting its bins, and the bit-exact place where the standard's decoder has
// read to: the slice's end, a row's end and raw samples are checked there.
class Cabac {
  public:
    Cabac(const uint8_t* data, size_t size) : _endBits(size * 8) {
        _e.data = data;
        _e.size = size;
    }
    void start(size_t byte) {
        _over = over();
        // An offset of 510 or 511 is never written.
        if (!_e.start(byte)) failDamaged("does not start its coded data as an encoder does");
    }
    [[gnu::always_inline]] int decide(CabacState& ctx) {
        ++_bins;
        return int(_e.decide(ctx));
    }
    [[gnu::always_inline]] int bypass() {
        ++_bins;
        return int(_e.bypass());
    }
    uint32_t bypassBits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | uint32_t(bypass());
        return v;
    }
    int terminate() {
        ++_bins;
        return int(_e.terminate());
    }
    // After a terminating bin of 1 the last bit read is the encoder's closing 1; then zero bits to
    // the byte's end.
    bool closedAndAligned() {
        const size_t p = bitPos();
        if (p == 0 || p > _endBits || bitAt(p - 1) != 1) return false;
        return zeroToByteEnd();
    }
    bool zeroToByteEnd() {
        size_t p = bitPos();
        for (; p & 7; ++p) {
            if (p >= _endBits) {
                _over = true;
                continue;
            }
            if (bitAt(p)) return false;
        }
        seek(p);
        return true;
    }
    void skipBits(uint64_t n) {
        const size_t p = bitPos() + n;
        if (p > _endBits) _over = true;
        seek(p);
    }
    size_t bitPos() const { return _e.position(); }
    bool over() const { return _over || _e.position() > _endBits; }
    uint64_t bins() const { return _bins; }

  private:
    uint32_t bitAt(size_t p) const { return (_e.data[p >> 3] >> (7 - (p & 7))) & 1u; }
    // Only the position: the offset is read again by the next start.
    void seek(size_t p) {
        _e.next = p / 8;
        _e.value = 0;
        _e.k = 0;
        _e.load();
        _e.k -= int(p % 8);
    }
    CabacEngine _e;
    size_t _endBits;
    uint64_t _bins = 0;
    bool _over = false;
};

// Scan orders: up-right diagonal, horizontal, vertical, for blocks of 1, 2, 4 and 8 a side.
struct ScanOrders {
    // [log2 side][scanIdx][position] = x | y << 4
    std::array<std::array<std::array<uint8_t, 64>, 3>, 4> order{};
    ScanOrders() {
        for (int l = 0; l < 4; ++l) {
            const int side = 1 << l;
            int i = 0, x = 0, y = 0;
            while (i < side * side) {
                while (y >= 0) {
                    if (x < side && y < side) order[size_t(l)][0][size_t(i++)] = uint8_t(x | (y << 4));
                    --y;
                    ++x;
                }
                y = x;
                x = 0;
            }
            i = 0;
            for (int yy = 0; yy < side; ++yy)
                for (int xx = 0; xx < side; ++xx) order[size_t(l)][1][size_t(i++)] = uint8_t(xx | (yy << 4));
            i = 0;
            for (int xx = 0; xx < side; ++xx)
                for (int yy = 0; yy < side; ++yy) order[size_t(l)][2][size_t(i++)] = uint8_t(xx | (yy << 4));
        }
    }
};
const ScanOrders& scans() {
    static const ScanOrders s;
    return s;
}

constexpr uint8_t kSigCtx4x4[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};

// The context of significant_coeff_flag, from kSig, by each coefficient's place n in its
// sub-block's scan: worked out once for every kind of sub-block rather than at every bin.
struct SigContexts {
    // [scanIdx][log2 side - 2][chroma][coded sub-blocks right and below][not the first][n]
    uint8_t at[3][4][2][4][2][16]{};
    SigContexts() {
        const ScanOrders& so = scans();
        for (int scanIdx = 0; scanIdx < 3; ++scanIdx)
            for (int log2 = 2; log2 <= 5; ++log2)
                for (int chroma = 0; chroma < 2; ++chroma)
                    for (int prevCsbf = 0; prevCsbf < 4; ++prevCsbf)
                        for (int later = 0; later < 2; ++later)
                            for (int n = 0; n < 16; ++n) {
                                const int xP = so.order[2][size_t(scanIdx)][size_t(n)] & 15;
                                const int yP = so.order[2][size_t(scanIdx)][size_t(n)] >> 4;
                                int sigCtx;
                                if (log2 == 2) {
                                    sigCtx = kSigCtx4x4[(yP << 2) + xP];
                                } else if (!later && xP + yP == 0) {
                                    sigCtx = 0;
                                } else {
                                    if (prevCsbf == 0)
                                        sigCtx = (xP + yP == 0) ? 2 : (xP + yP < 3) ? 1 : 0;
                                    else if (prevCsbf == 1)
                                        sigCtx = yP == 0 ? 2 : yP == 1 ? 1 : 0;
                                    else if (prevCsbf == 2)
                                        sigCtx = xP == 0 ? 2 : xP == 1 ? 1 : 0;
                                    else
                                        sigCtx = 2;
                                    if (!chroma) {
                                        if (later) sigCtx += 3;
                                        sigCtx += log2 == 3 ? (scanIdx == 0 ? 9 : 15) : 21;
                                    } else {
                                        sigCtx += log2 == 3 ? 9 : 12;
                                    }
                                }
                                at[scanIdx][log2 - 2][chroma][prevCsbf][later][n] =
                                    uint8_t(sigCtx + (chroma ? 27 : 0));
                            }
    }
};
const SigContexts& sigContexts() {
    static const SigContexts s;
    return s;
}

// greater1Ctx after a coeff_abs_level_greater1_flag, by the flag and greater1Ctx before it.
constexpr uint8_t kNextGreater1Ctx[2][4] = {{0, 2, 3, 3}, {0, 0, 0, 0}};

enum PartMode { k2Nx2N, k2NxN, kNx2N, kNxN, k2NxnU, k2NxnD, knLx2N, knRx2N };
enum SliceType { kB = 0, kP = 1, kI = 2 };
constexpr int kDc = 1;

struct SliceHeader {
    bool firstInPicture = false;
    bool dependent = false;
    uint32_t ppsId = 0;
    int address = 0;
    int sliceType = kI;
    bool saoLuma = false, saoChroma = false;
    int numRefL0 = 0, numRefL1 = 0;
    bool mvdL1Zero = false, cabacInit = false;
    int maxMerge = 5;
    int qp = 26;
    std::vector<uint64_t> entryOffsets;
    size_t dataStart = 0;  // payload index of the first byte of slice data
};

// What the slices of one picture share while it is walked.
struct Picture {
    std::shared_ptr<const Sps> sps;
    std::shared_ptr<const Pps> pps;
    int segments = 0;
    int nextAddress = 0;  // where the next slice segment must start
    int sliceAddress = 0;
    SliceHeader independent;  // the last independent slice segment's header
    Contexts wppContexts{};
    int wppRow = -1;
    Contexts endContexts{};
    bool endStored = false;
    // Per block of the smallest coding size: quadtree depth and skip flag; per 4x4: intra mode.
    int cbGridW = 0;
    std::vector<uint8_t> depth, skip;
    int puGridW = 0;
    std::vector<uint8_t> intraMode;
    void size(const Sps& s) {
        cbGridW = s.width >> s.minCbLog2;
        const size_t cbs = size_t(cbGridW) * size_t(s.height >> s.minCbLog2);
        depth.assign(cbs, 0);
        skip.assign(cbs, 0);
        puGridW = s.width >> 2;
        intraMode.assign(size_t(puGridW) * size_t(s.height >> 2), kDc);
    }
};

std::string atBlock(int ctb) { return " at block " + std::to_string(ctb + 1); }

class SegmentWalk {
  public:
    SegmentWalk(const Sps& s, const Pps& p, const SliceHeader& h, Picture& pic, const Rbsp& rbsp)
        : _s(s), _p(p), _h(h), _pic(pic), _rbsp(rbsp), _c(rbsp.bytes.data(), rbsp.bytes.size()) {}

    // The address after the segment's last block.
    int run() {
        const int w = _s.widthCtbs;
        const int total = _s.ctbs();
        const uint64_t binLimit =
            uint64_t{64} * 8 * _rbsp.bytes.size() + uint64_t{64} * uint64_t(total) + 4096;
        _ctb = _h.address;
        size_t substream = 0;
        _c.start(_h.dataStart);
        startContexts(true);
        for (;;) {
            if (_ctb >= total) failDamaged("runs past the picture's last block");
            codingTreeUnit();
            if (_c.over()) failDamaged("runs past the end of its slice" + atBlock(_ctb));
            if (_c.bins() > binLimit)
                failDamaged("holds more coded symbols than its bytes can" + atBlock(_ctb));
            if (_p.wpp && _ctb % w == 1) {
                _pic.wppContexts = _ctx;
                _pic.wppRow = _ctb / w;
            }
            const bool end = _c.terminate();
            ++_ctb;
            if (end) break;
            if (_ctb >= total) failDamaged("runs past the picture's last block");
            if (_p.wpp && _ctb % w == 0) {
                if (!_c.terminate() || !_c.closedAndAligned())
                    failDamaged("does not end a row of blocks where its bits do" + atBlock(_ctb - 1));
                const size_t byte = _c.bitPos() / 8;
                ++substream;
                if (!_h.entryOffsets.empty()) {
                    if (substream > _h.entryOffsets.size())
                        failDamaged("has more rows of blocks than its slice header counts");
                    uint64_t expected = _rbsp.storedOffset(_h.dataStart);
                    for (size_t k = 0; k < substream; ++k) expected += _h.entryOffsets[k];
                    if (_rbsp.storedOffset(byte) != expected)
                        failDamaged("does not start a row of blocks where its slice header says" +
                                    atBlock(_ctb));
                }
                _c.start(byte);
                startContexts(false);
            }
        }
        if (!_h.entryOffsets.empty() && substream != _h.entryOffsets.size())
            failDamaged("has fewer rows of blocks than its slice header counts");
        if (_p.dependentSlices) {
            _pic.endContexts = _ctx;
            _pic.endStored = true;
        }
        if (_c.over()) failDamaged("runs past the end of its slice");
        if (!_c.closedAndAligned()) failDamaged("does not end where its slice does");
        for (size_t i = _c.bitPos() / 8; i < _rbsp.bytes.size(); ++i)
            if (_rbsp.bytes[i] != 0) failDamaged("has bytes after the end of its slice");
        return _ctb;
    }

  private:
    void startContexts(bool segmentStart) {
        const int w = _s.widthCtbs;
        const int x = _ctb % w, y = _ctb / w;
        if (_p.wpp && x == 0) {
            const bool aboveRight = w > 1 && y > 0 && _ctb - w + 1 >= _pic.sliceAddress;
            if (aboveRight) {
                if (_pic.wppRow != y - 1)
                    failUnsupported("a slice whose rows depend on a slice not in the frame");
                _ctx = _pic.wppContexts;
                return;
            }
        } else if (!segmentStart) {
            return;
        } else if (_h.dependent) {
            if (!_pic.endStored) failUnsupported("a dependent slice segment without its slice");
            _ctx = _pic.endContexts;
            return;
        }
        int initType = 0;
        if (_h.sliceType == kP) initType = _h.cabacInit ? 2 : 1;
        if (_h.sliceType == kB) initType = _h.cabacInit ? 1 : 2;
        initContexts(_ctx, initType, _h.qp);
    }

    [[gnu::always_inline]] int decide(int ctx) { return _c.decide(_ctx[size_t(ctx)]); }

    void codingTreeUnit() {
        const int w = _s.widthCtbs;
        const int rx = _ctb % w, ry = _ctb / w;
        _availLeft = rx > 0 && _ctb - 1 >= _pic.sliceAddress;
        _availUp = ry > 0 && _ctb - w >= _pic.sliceAddress;
        if (_h.saoLuma || _h.saoChroma) sao(rx, ry);
        quadtree(rx << _s.ctbLog2, ry << _s.ctbLog2, _s.ctbLog2, 0);
    }

    void sao(int rx, int ry) {
        bool merge = false;
        if (rx > 0 && _availLeft) merge = decide(kSaoMerge);
        if (!merge && ry > 0 && _availUp) merge = decide(kSaoMerge);
        if (merge) return;
        int chromaType = 0;
        for (int c = 0; c < (_s.chromaFormat ? 3 : 1); ++c) {
            if (c == 0 ? !_h.saoLuma : !_h.saoChroma) continue;
            int type = chromaType;
            if (c < 2) {
                type = decide(kSaoType) ? (_c.bypass() ? 2 : 1) : 0;
                if (c == 1) chromaType = type;
            }
            if (type == 0) continue;
            const int depth = c ? _s.bitDepthC : _s.bitDepthY;
            const int cMax = (1 << (std::min(depth, 10) - 5)) - 1;
            int abs[4];
            for (int& a : abs) {
                a = 0;
                while (a < cMax && _c.bypass()) ++a;
            }
            if (type == 1) {
                for (int a : abs)
                    if (a) _c.bypass();
                _c.bypassBits(5);
            } else if (c < 2) {
                _c.bypassBits(2);
            }
        }
    }

    bool leftAvailable(int x, int y) const {
        (void)y;
        if (x <= 0) return false;
        return (x & ((1 << _s.ctbLog2) - 1)) ? true : _availLeft;
    }
    bool upAvailable(int x, int y) const {
        (void)x;
        if (y <= 0) return false;
        return (y & ((1 << _s.ctbLog2) - 1)) ? true : _availUp;
    }
    size_t cbIndex(int x, int y) const {
        return size_t(y >> _s.minCbLog2) * size_t(_pic.cbGridW) + size_t(x >> _s.minCbLog2);
    }
    size_t puIndex(int x, int y) const { return size_t(y >> 2) * size_t(_pic.puGridW) + size_t(x >> 2); }

    void quadtree(int x0, int y0, int log2, int depth) {
        const int size = 1 << log2;
        bool split;
        if (x0 + size <= _s.width && y0 + size <= _s.height && log2 > _s.minCbLog2) {
            int inc = 0;
            if (leftAvailable(x0, y0) && _pic.depth[cbIndex(x0 - 1, y0)] > depth) ++inc;
            if (upAvailable(x0, y0) && _pic.depth[cbIndex(x0, y0 - 1)] > depth) ++inc;
            split = decide(kSplitCu + inc);
        } else {
            split = log2 > _s.minCbLog2;
        }
        if (_p.cuQpDelta && log2 >= _s.ctbLog2 - _p.diffCuQpDeltaDepth) _qpDeltaCoded = false;
        if (split) {
            const int half = size >> 1;
            const int x1 = x0 + half, y1 = y0 + half;
            quadtree(x0, y0, log2 - 1, depth + 1);
            if (x1 < _s.width) quadtree(x1, y0, log2 - 1, depth + 1);
            if (y1 < _s.height) quadtree(x0, y1, log2 - 1, depth + 1);
            if (x1 < _s.width && y1 < _s.height) quadtree(x1, y1, log2 - 1, depth + 1);
        } else {
            codingUnit(x0, y0, log2, depth);
        }
    }

    void fillCb(int x0, int y0, int size, int depth, bool skip) {
        const int n = std::max(1, size >> _s.minCbLog2);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const size_t at = cbIndex(x0 + (i << _s.minCbLog2), y0 + (j << _s.minCbLog2));
                _pic.depth[at] = uint8_t(depth);
                _pic.skip[at] = skip ? 1 : 0;
            }
    }
    void fillIntra(int x0, int y0, int size, int mode) {
        const int n = std::max(1, size >> 2);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) _pic.intraMode[puIndex(x0 + (i << 2), y0 + (j << 2))] = uint8_t(mode);
    }

    void codingUnit(int x0, int y0, int log2, int depth) {
        const int size = 1 << log2;
        _bypass = _p.transquantBypass && decide(kTqBypass);
        bool skip = false;
        if (_h.sliceType != kI) {
            int inc = 0;
            if (leftAvailable(x0, y0) && _pic.skip[cbIndex(x0 - 1, y0)]) ++inc;
            if (upAvailable(x0, y0) && _pic.skip[cbIndex(x0, y0 - 1)]) ++inc;
            skip = decide(kSkip + inc);
        }
        fillCb(x0, y0, size, depth, skip);
        _depth = depth;
        _cuSkip = skip;
        _intra = false;
        _part = k2Nx2N;
        if (skip) {
            fillIntra(x0, y0, size, kDc);
            predictionUnit(size, size, true);
            return;
        }
        _intra = _h.sliceType == kI || decide(kPredMode);
        _part = k2Nx2N;
        if (!_intra || log2 == _s.minCbLog2) _part = partMode(log2);
        _intraSplit = _intra && _part == kNxN;
        if (_intra) {
            if (_part == k2Nx2N && _s.pcm && log2 >= _s.pcmMinLog2 && log2 <= _s.pcmMaxLog2 &&
                _c.terminate()) {
                pcmSample(log2);
                fillIntra(x0, y0, size, kDc);
                return;
            }
            intraModes(x0, y0, size);
        } else {
            fillIntra(x0, y0, size, kDc);
            interPrediction(size);
        }
        bool residual = true;
        if (!_intra && !(_part == k2Nx2N && _merge0)) residual = decide(kRootCbf);
        if (!residual) return;
        _maxTrafoDepth = _intra ? _s.maxTrDepthIntra + (_intraSplit ? 1 : 0) : _s.maxTrDepthInter;
        transformTree(x0, y0, x0, y0, log2, 0, 0, false, false);
    }

    int partMode(int log2) {
        if (decide(kPartMode)) return k2Nx2N;
        if (_intra) return kNxN;
        if (log2 == _s.minCbLog2) {
            if (decide(kPartMode + 1)) return k2NxN;
            if (log2 == 3) return kNx2N;
            return decide(kPartMode + 2) ? kNx2N : kNxN;
        }
        if (!_s.amp) return decide(kPartMode + 1) ? k2NxN : kNx2N;
        if (decide(kPartMode + 1)) {
            if (decide(kPartMode + 3)) return k2NxN;
            return _c.bypass() ? k2NxnD : k2NxnU;
        }
        if (decide(kPartMode + 3)) return kNx2N;
        return _c.bypass() ? knRx2N : knLx2N;
    }

    void pcmSample(int log2) {
        if (!_c.zeroToByteEnd()) failDamaged("has bits set before its raw samples" + atBlock(_ctb));
        const uint64_t n = uint64_t{1} << log2;
        uint64_t bits = n * n * uint64_t(_s.pcmBitsY);
        if (_s.chromaFormat) bits += 2 * (n / 2) * (n / 2) * uint64_t(_s.pcmBitsC);
        _c.skipBits(bits);
        if (_c.over()) failDamaged("runs past the end of its slice" + atBlock(_ctb));
        _c.start(_c.bitPos() / 8);
    }

    void intraModes(int x0, int y0, int size) {
        const int pb = _intraSplit ? size / 2 : size;
        const int parts = _intraSplit ? 4 : 1;
        int prev[4] = {};
        for (int i = 0; i < parts; ++i) prev[i] = decide(kPrevIntra);
        int first = kDc;
        for (int i = 0; i < parts; ++i) {
            const int x = x0 + (i & 1) * pb, y = y0 + (i >> 1) * pb;
            const int a = leftAvailable(x, y) ? _pic.intraMode[puIndex(x - 1, y)] : kDc;
            const int ctbTop = (y >> _s.ctbLog2) << _s.ctbLog2;
            const int b = (y - 1 >= ctbTop && upAvailable(x, y)) ? _pic.intraMode[puIndex(x, y - 1)] : kDc;
            int list[3];
            if (a == b) {
                if (a < 2) {
                    list[0] = 0;
                    list[1] = 1;
                    list[2] = 26;
                } else {
                    list[0] = a;
                    list[1] = 2 + ((a + 29) % 32);
                    list[2] = 2 + ((a - 2 + 1) % 32);
                }
            } else {
                list[0] = a;
                list[1] = b;
                list[2] = (a != 0 && b != 0) ? 0 : (a != 1 && b != 1) ? 1 : 26;
            }
            int mode;
            if (prev[i]) {
                int idx = 0;
                while (idx < 2 && _c.bypass()) ++idx;
                mode = list[idx];
            } else {
                mode = int(_c.bypassBits(5));
                std::sort(list, list + 3);
                for (int m : list)
                    if (mode >= m) ++mode;
            }
            if (i == 0) first = mode;
            fillIntra(x, y, pb, mode);
        }
        _chromaMode = first;
        if (_s.chromaFormat) {
            if (decide(kChromaMode)) {
                static constexpr int kModes[4] = {0, 26, 10, 1};
                const int m = kModes[_c.bypassBits(2)];
                _chromaMode = m == first ? 34 : m;
            }
        }
    }

    void interPrediction(int size) {
        const int h = size / 2, q = size / 4;
        switch (_part) {
            case k2Nx2N:
                predictionUnit(size, size, true);
                break;
            case k2NxN:
                predictionUnit(size, h, true);
                predictionUnit(size, h, false);
                break;
            case kNx2N:
                predictionUnit(h, size, true);
                predictionUnit(h, size, false);
                break;
            case k2NxnU:
                predictionUnit(size, q, true);
                predictionUnit(size, size - q, false);
                break;
            case k2NxnD:
                predictionUnit(size, size - q, true);
                predictionUnit(size, q, false);
                break;
            case knLx2N:
                predictionUnit(q, size, true);
                predictionUnit(size - q, size, false);
                break;
            case knRx2N:
                predictionUnit(size - q, size, true);
                predictionUnit(q, size, false);
                break;
            default:
                for (int i = 0; i < 4; ++i) predictionUnit(h, h, i == 0);
                break;
        }
    }

    void mergeIndex() {
        if (_h.maxMerge <= 1) return;
        int v = decide(kMergeIdx);
        if (v)
            while (v < _h.maxMerge - 1 && _c.bypass()) ++v;
    }

    void refIndex(int count) {
        if (count <= 1) return;
        const int max = count - 1;
        int v = 0;
        while (v < max && v < 2 && decide(kRefIdx + v)) ++v;
        if (v == 2)
            while (v < max && _c.bypass()) ++v;
    }

    void mvd() {
        const int g0x = decide(kMvdGt0), g0y = decide(kMvdGt0);
        const int g1x = g0x ? decide(kMvdGt1) : 0;
        const int g1y = g0y ? decide(kMvdGt1) : 0;
        for (int i = 0; i < 2; ++i) {
            if (!(i ? g0y : g0x)) continue;
            if (i ? g1y : g1x) {
                // abs_mvd_minus2, first-order Exp-Golomb; a difference lies within 16 bits
                int k = 1;
                uint64_t v = 0;
                while (_c.bypass()) {
                    v += uint64_t{1} << k;
                    if (++k > 17) failDamaged("has a motion vector difference out of range" + atBlock(_ctb));
                }
                v += _c.bypassBits(k);
                if (v + 2 > 32768) failDamaged("has a motion vector difference out of range" + atBlock(_ctb));
            }
            _c.bypass();
        }
    }

    void predictionUnit(int w, int h, bool first) {
        if (_cuSkip) {
            mergeIndex();
            return;
        }
        const bool merge = decide(kMergeFlag);
        if (first) _merge0 = merge;
        if (merge) {
            mergeIndex();
            return;
        }
        int idc = 0;  // 0: list 0, 1: list 1, 2: both
        if (_h.sliceType == kB) {
            if (w + h != 12 && decide(kInterPred + _depth))
                idc = 2;
            else
                idc = decide(kInterPred + 4);
        }
        if (idc != 1) {
            refIndex(_h.numRefL0);
            mvd();
            decide(kMvp);
        }
        if (idc != 0) {
            refIndex(_h.numRefL1);
            if (!(_h.mvdL1Zero && idc == 2)) mvd();
            decide(kMvp);
        }
    }

    void transformTree(int x0, int y0, int xBase, int yBase, int log2, int depth, int blk, bool parentCb,
                       bool parentCr) {
        bool split;
        if (log2 <= _s.maxTbLog2 && log2 > _s.minTbLog2 && depth < _maxTrafoDepth &&
            !(_intraSplit && depth == 0)) {
            split = decide(kSplitTu + 5 - log2);
        } else {
            const bool interSplit = _s.maxTrDepthInter == 0 && !_intra && _part != k2Nx2N && depth == 0;
            split = log2 > _s.maxTbLog2 || (_intraSplit && depth == 0) || interSplit;
        }
        bool cb = false, cr = false;
        if (_s.chromaFormat) {
            if (log2 > 2) {
                if (depth == 0 || parentCb) cb = decide(kCbfChroma + depth);
                if (depth == 0 || parentCr) cr = decide(kCbfChroma + depth);
            } else {
                cb = parentCb;
                cr = parentCr;
            }
        }
        if (split) {
            const int half = 1 << (log2 - 1);
            transformTree(x0, y0, x0, y0, log2 - 1, depth + 1, 0, cb, cr);
            transformTree(x0 + half, y0, x0, y0, log2 - 1, depth + 1, 1, cb, cr);
            transformTree(x0, y0 + half, x0, y0, log2 - 1, depth + 1, 2, cb, cr);
            transformTree(x0 + half, y0 + half, x0, y0, log2 - 1, depth + 1, 3, cb, cr);
            return;
        }
        bool luma = true;
        if (_intra || depth != 0 || cb || cr) luma = decide(kCbfLuma + (depth == 0 ? 1 : 0));
        if (!luma && !cb && !cr) return;
        if (_p.cuQpDelta && !_qpDeltaCoded) {
            cuQpDelta();
            _qpDeltaCoded = true;
        }
        if (luma) residualCoding(x0, y0, log2, 0);
        if (log2 > 2) {
            if (cb) residualCoding(x0, y0, log2 - 1, 1);
            if (cr) residualCoding(x0, y0, log2 - 1, 2);
        } else if (blk == 3) {
            if (cb) residualCoding(xBase, yBase, 2, 1);
            if (cr) residualCoding(xBase, yBase, 2, 2);
        }
    }

    void cuQpDelta() {
        int v = 0;
        while (v < 5 && decide(kQpDelta + (v == 0 ? 0 : 1))) ++v;
        if (v == 5) {
            int k = 0;
            uint64_t suffix = 0;
            while (_c.bypass()) {
                suffix += uint64_t{1} << k;
                if (++k > 7) failDamaged("has a quantiser change out of range" + atBlock(_ctb));
            }
            suffix += _c.bypassBits(k);
            v += int(suffix);
        }
        const int half = 3 * (_s.bitDepthY - 8);  // QpBdOffsetY / 2
        if (v) {
            const bool negative = _c.bypass();
            if (negative ? v > 26 + half : v > 25 + half)
                failDamaged("has a quantiser change out of range" + atBlock(_ctb));
        }
    }

    int remaining(int rice) {
        int prefix = 0;
        while (_c.bypass()) {
            if (++prefix > 32) failDamaged("has a coefficient level out of range" + atBlock(_ctb));
        }
        if (prefix < 3) return int((uint32_t(prefix) << rice) + _c.bypassBits(rice));
        const int extra = prefix - 3 + rice;
        if (extra > 24) failDamaged("has a coefficient level out of range" + atBlock(_ctb));
        return int((((uint64_t{1} << (prefix - 3)) + 2) << rice) + _c.bypassBits(extra));
    }

    void residualCoding(int x0, int y0, int log2, int cIdx) {
        const ScanOrders& so = scans();
        if (_p.transformSkip && !_bypass && log2 <= 2) decide(kTskip + (cIdx ? 1 : 0));
        int scanIdx = 0;
        if (_intra && (log2 == 2 || (log2 == 3 && cIdx == 0))) {
            const int mode = cIdx == 0 ? _pic.intraMode[puIndex(x0, y0)] : _chromaMode;
            if (mode >= 6 && mode <= 14)
                scanIdx = 2;
            else if (mode >= 22 && mode <= 30)
                scanIdx = 1;
        }
        int offset, shift;
        if (cIdx == 0) {
            offset = 3 * (log2 - 2) + ((log2 - 1) >> 2);
            shift = (log2 + 1) >> 2;
        } else {
            offset = 15;
            shift = log2 - 2;
        }
        const int maxPrefix = (log2 << 1) - 1;
        int px = 0, py = 0;
        while (px < maxPrefix && decide(kLastX + offset + (px >> shift))) ++px;
        while (py < maxPrefix && decide(kLastY + offset + (py >> shift))) ++py;
        int lastX = px, lastY = py;
        if (px > 3) lastX = (1 << ((px >> 1) - 1)) * (2 + (px & 1)) + int(_c.bypassBits((px >> 1) - 1));
        if (py > 3) lastY = (1 << ((py >> 1) - 1)) * (2 + (py & 1)) + int(_c.bypassBits((py >> 1) - 1));
        if (scanIdx == 2) std::swap(lastX, lastY);
        const int sbLog2 = log2 - 2;
        const int sbSide = 1 << sbLog2;
        const auto& sbScan = so.order[size_t(sbLog2)][size_t(scanIdx)];
        const auto& inScan = so.order[2][size_t(scanIdx)];
        // The last coefficient's sub-block and position in the scans.
        const uint8_t lastSb = uint8_t((lastX >> 2) | ((lastY >> 2) << 4));
        const uint8_t lastIn = uint8_t((lastX & 3) | ((lastY & 3) << 4));
        int lastSub = 0, lastPos = 0;
        while (lastSub < sbSide * sbSide - 1 && sbScan[size_t(lastSub)] != lastSb) ++lastSub;
        while (lastPos < 15 && inScan[size_t(lastPos)] != lastIn) ++lastPos;
        uint8_t coded[8][8] = {};
        int greater1Ctx = 1;
        for (int i = lastSub; i >= 0; --i) {
            const int xS = sbScan[size_t(i)] & 15, yS = sbScan[size_t(i)] >> 4;
            bool inferDc = false;
            if (i < lastSub && i > 0) {
                int cs = 0;
                if (xS < sbSide - 1) cs += coded[xS + 1][yS];
                if (yS < sbSide - 1) cs += coded[xS][yS + 1];
                coded[xS][yS] = uint8_t(decide(kCsbf + std::min(cs, 1) + (cIdx ? 2 : 0)));
                inferDc = true;
            } else {
                coded[xS][yS] = 1;
            }
            int prevCsbf = 0;
            if (xS < sbSide - 1) prevCsbf += coded[xS + 1][yS];
            if (yS < sbSide - 1) prevCsbf += coded[xS][yS + 1] << 1;
            int sig[16];
            int nSig = 0;
            int startN = 15;
            if (i == lastSub) {
                startN = lastPos - 1;
                sig[nSig++] = lastPos;
            }
            if (coded[xS][yS] && startN >= 0) {
                // Without a branch on each flag: which ones are set is what a branch cannot predict.
                const uint8_t* ctxOf =
                    sigContexts().at[scanIdx][log2 - 2][cIdx ? 1 : 0][prevCsbf][xS + yS > 0 ? 1 : 0];
                const int before = nSig;
                for (int n = startN; n > 0; --n) {
                    sig[nSig] = n;
                    nSig += decide(kSig + ctxOf[n]);
                }
                sig[nSig] = 0;
                if (inferDc && nSig == before)
                    ++nSig;
                else
                    nSig += decide(kSig + ctxOf[0]);
            }
            if (nSig == 0) continue;
            int ctxSet = (i == 0 || cIdx > 0) ? 0 : 2;
            if (i != lastSub && greater1Ctx == 0) ++ctxSet;
            greater1Ctx = 1;
            int g1[8] = {};
            int firstG1 = -1;
            const int g1Base = kGt1 + (cIdx ? 16 : 0) + ctxSet * 4;
            for (int m = 0; m < std::min(nSig, 8); ++m) {
                const int bit = decide(g1Base + greater1Ctx);
                g1[m] = bit;
                firstG1 = firstG1 < 0 && bit ? m : firstG1;
                greater1Ctx = kNextGreater1Ctx[bit][greater1Ctx];
            }
            const bool hidden = _p.signHiding && !_bypass && sig[0] - sig[nSig - 1] > 3;
            const int g2 = firstG1 >= 0 ? decide(kGt2 + (cIdx ? 4 : 0) + ctxSet) : 0;
            const int signCount = hidden ? nSig - 1 : nSig;
            const uint32_t signs = _c.bypassBits(signCount);
            int rice = 0;
            int64_t sum = 0;
            for (int m = 0; m < nSig; ++m) {
                int64_t level = 1 + (m < 8 ? g1[m] : 0) + (m == firstG1 ? g2 : 0);
                const int threshold = m < 8 ? (m == firstG1 ? 3 : 2) : 1;
                if (level == threshold) {
                    level += remaining(rice);
                    if (level > 3 * (int64_t{1} << rice)) rice = std::min(rice + 1, 4);
                }
                sum += level;
                bool negative;
                if (m < signCount)
                    negative = (signs >> (signCount - 1 - m)) & 1u;
                else
                    negative = sum & 1;
                if (level > (negative ? 32768 : 32767))
                    failDamaged("has a coefficient level out of range" + atBlock(_ctb));
            }
        }
    }

    const Sps& _s;
    const Pps& _p;
    const SliceHeader& _h;
    Picture& _pic;
    const Rbsp& _rbsp;
    Cabac _c;
    Contexts _ctx{};
    int _ctb = 0;
    bool _availLeft = false, _availUp = false;
    // The coding unit being walked.
    bool _bypass = false, _cuSkip = false, _intra = false, _intraSplit = false, _merge0 = false;
    int _part = k2Nx2N, _depth = 0, _chromaMode = kDc, _maxTrafoDepth = 0;
    bool _qpDeltaCoded = false;
};

class HevcWalker final : public SliceSyntaxWalker {
  public:
    void addUnit(const uint8_t* nal, size_t size) override {
        if (size < 3) return;
        const int type = (nal[0] >> 1) & 0x3F;
        if (type != 33 && type != 34) return;
        if (((nal[0] & 1) << 5 | nal[1] >> 3) != 0) return;  // another layer's
        _scratch.assign(nal, size);
        Bits b(_scratch.bytes.data() + 2, _scratch.bytes.size() - 2);
        if (type == 33) {
            // The id is read ahead: a set that cannot be read replaces the one it names.
            Bits idReader = b;
            idReader.u(4);
            const int maxSub = int(idReader.u(3));
            idReader.u(1);
            if (maxSub > 6) return;
            skipProfileTierLevel(idReader, maxSub);
            const uint32_t id = idReader.ue();
            if (id > 15 || idReader.over()) return;
            _sps[id] = readSps(b);
        } else {
            Bits idReader = b;
            const uint32_t id = idReader.ue();
            if (id > 63 || idReader.over()) return;
            _pps[id] = readPps(b);
        }
    }

    SliceSyntax walkSample(const uint8_t* data, size_t size, int lengthSize) override {
        SliceSyntax out;
        try {
            walk(data, size, lengthSize);
            out.result = Result::whole;
        } catch (const Stop& stop) {
            out.result = stop.result;
            out.problem = stop.problem;
        }
        return out;
    }

  private:
    void walk(const uint8_t* data, size_t size, int lengthSize) {
        if (lengthSize < 1 || lengthSize > 4) failUnsupported("video units framed as it does not read");
        _picture.segments = 0;
        _picture.nextAddress = 0;
        _picture.endStored = false;
        _picture.wppRow = -1;
        size_t at = 0;
        while (at < size) {
            if (size - at < size_t(lengthSize)) failDamaged("does not fill its video units");
            uint64_t n = 0;
            for (int i = 0; i < lengthSize; ++i) n = (n << 8) | data[at + size_t(i)];
            at += size_t(lengthSize);
            if (n < 2 || n > size - at) failDamaged("does not fill its video units");
            const uint8_t* nal = data + at;
            at += size_t(n);
            const int type = (nal[0] >> 1) & 0x3F;
            if (type == 33 || type == 34) {
                addUnit(nal, size_t(n));
                continue;
            }
            if (type >= 32) continue;
            if ((type >= 10 && type <= 15) || type >= 22) failUnsupported("a reserved kind of slice");
            if (((nal[0] & 1) << 5 | nal[1] >> 3) != 0) failUnsupported("slices of more than one layer");
            segment(nal, size_t(n), type);
        }
        if (_picture.segments == 0) failUnsupported("no slice it can walk");
        if (_picture.nextAddress != _picture.sps->ctbs())
            failDamaged("ends its slices before the picture's last block");
    }

    void segment(const uint8_t* nal, size_t n, int type) {
        _rbsp.assign(nal, n);
        Bits b(_rbsp.bytes.data() + 2, _rbsp.bytes.size() - 2);
        SliceHeader h;
        h.firstInPicture = b.u(1);
        if (type >= 16 && type <= 23) b.u(1);
        h.ppsId = b.ue();
        if (h.ppsId > 63) failDamaged("has a slice header out of range");
        const std::shared_ptr<const Pps> pps = _pps[h.ppsId];
        if (!pps) failUnsupported("a slice without its picture parameter set");
        if (!pps->problem.empty()) failUnsupported(pps->problem);
        const std::shared_ptr<const Sps> sps = _sps[pps->spsId];
        if (!sps) failUnsupported("a slice without its sequence parameter set");
        if (!sps->problem.empty()) failUnsupported(sps->problem);
        if (pps->cuQpDelta && pps->diffCuQpDeltaDepth > sps->ctbLog2 - sps->minCbLog2)
            failUnsupported("a picture parameter set it cannot read");
        Picture& pic = _picture;
        if (pic.segments == 0) {
            if (!h.firstInPicture)
                failUnsupported("a frame that does not start with its picture's first slice");
            if (pic.sps != sps ||
                int(pic.depth.size()) != (sps->width >> sps->minCbLog2) * (sps->height >> sps->minCbLog2) ||
                pic.cbGridW != (sps->width >> sps->minCbLog2))
                pic.size(*sps);
            pic.sps = sps;
            pic.pps = pps;
        } else {
            if (h.firstInPicture) failUnsupported("more than one picture in a frame");
            if (pic.pps != pps || pic.sps != sps)
                failUnsupported("slices of one picture under different parameter sets");
        }
        const int total = sps->ctbs();
        if (!h.firstInPicture) {
            if (pps->dependentSlices) h.dependent = b.u(1);
            h.address = int(b.u(ceilLog2(uint32_t(total))));
            if (h.address >= total) failDamaged("has a slice header out of range");
        }
        if (h.dependent) {
            if (pic.segments == 0) failUnsupported("a dependent slice segment without its slice");
            const SliceHeader& ind = pic.independent;
            h.sliceType = ind.sliceType;
            h.saoLuma = ind.saoLuma;
            h.saoChroma = ind.saoChroma;
            h.numRefL0 = ind.numRefL0;
            h.numRefL1 = ind.numRefL1;
            h.mvdL1Zero = ind.mvdL1Zero;
            h.cabacInit = ind.cabacInit;
            h.maxMerge = ind.maxMerge;
            h.qp = ind.qp;
        } else {
            readIndependentHeader(b, h, *sps, *pps, type);
        }
        if (pps->wpp) {
            const uint32_t count = b.ue();
            if (count > uint32_t(sps->heightCtbs - 1)) failDamaged("has a slice header out of range");
            if (count > 0) {
                const uint32_t len = b.ue() + 1;
                if (len > 32) failDamaged("has a slice header out of range");
                for (uint32_t i = 0; i < count; ++i) h.entryOffsets.push_back(uint64_t{b.u(int(len))} + 1);
            }
        }
        if (pps->headerExtension) {
            const uint32_t len = b.ue();
            if (len > 256) failDamaged("has a slice header out of range");
            b.skip(size_t{len} * 8);
        }
        if (b.u(1) != 1) failDamaged("has a slice header out of range");
        while (!b.aligned())
            if (b.u(1)) failDamaged("has a slice header out of range");
        if (b.over()) failDamaged("has a slice header that runs past its unit");
        h.dataStart = 2 + b.pos() / 8;
        if (h.address != pic.nextAddress) {
            if (h.address < pic.nextAddress) failDamaged("has slices that overlap");
            failDamaged("has a slice that ends before the next one starts");
        }
        if (!h.dependent) {
            pic.independent = h;
            pic.sliceAddress = h.address;
        }
        SegmentWalk walk(*sps, *pps, h, pic, _rbsp);
        pic.nextAddress = walk.run();
        ++pic.segments;
    }

    void readIndependentHeader(Bits& b, SliceHeader& h, const Sps& sps, const Pps& pps, int type) {
        auto bad = [] { failDamaged("has a slice header out of range"); };
        b.skip(size_t(pps.extraBits));
        const uint32_t sliceType = b.ue();
        if (sliceType > 2) bad();
        h.sliceType = int(sliceType);
        if (pps.outputFlag) b.u(1);
        bool tmvp = false;
        int current = 0;  // NumPicTotalCurr
        if (type != 19 && type != 20) {
            b.u(sps.log2MaxPocLsb);
            const int sets = int(sps.rps.size());
            if (!b.u(1)) {
                StRps rps;
                if (!readStRps(b, sets, sets, sps.rps, rps)) bad();
                current += rps.used;
            } else {
                if (sets == 0) bad();
                const uint32_t idx = sets > 1 ? b.u(ceilLog2(uint32_t(sets))) : 0;
                if (idx >= uint32_t(sets)) bad();
                current += sps.rps[idx].used;
            }
            if (sps.longTerm) {
                const uint32_t ltSps = sps.ltUsed.empty() ? 0 : b.ue();
                if (ltSps > sps.ltUsed.size()) bad();
                const uint32_t lt = b.ue();
                if (lt > 32) bad();
                for (uint32_t i = 0; i < ltSps + lt; ++i) {
                    if (i < ltSps) {
                        const uint32_t idx =
                            sps.ltUsed.size() > 1 ? b.u(ceilLog2(uint32_t(sps.ltUsed.size()))) : 0;
                        if (idx >= sps.ltUsed.size()) bad();
                        current += sps.ltUsed[idx];
                    } else {
                        b.u(sps.log2MaxPocLsb);
                        current += int(b.u(1));
                    }
                    if (b.u(1)) b.ue();
                }
            }
            if (sps.temporalMvp) tmvp = b.u(1);
        }
        if (sps.sao) {
            h.saoLuma = b.u(1);
            if (sps.chromaFormat) h.saoChroma = b.u(1);
        }
        if (h.sliceType != kI) {
            h.numRefL0 = pps.numRefL0;
            h.numRefL1 = h.sliceType == kB ? pps.numRefL1 : 0;
            if (b.u(1)) {
                const uint32_t l0 = b.ue();
                if (l0 > 14) bad();
                h.numRefL0 = int(l0) + 1;
                if (h.sliceType == kB) {
                    const uint32_t l1 = b.ue();
                    if (l1 > 14) bad();
                    h.numRefL1 = int(l1) + 1;
                }
            }
            if (pps.lists && current > 1) {
                const int bits = ceilLog2(uint32_t(current));
                for (int list = 0; list < (h.sliceType == kB ? 2 : 1); ++list) {
                    if (!b.u(1)) continue;
                    for (int i = 0; i < (list ? h.numRefL1 : h.numRefL0); ++i)
                        if (b.u(bits) >= uint32_t(current)) bad();
                }
            }
            if (h.sliceType == kB) h.mvdL1Zero = b.u(1);
            if (pps.cabacInitPresent) h.cabacInit = b.u(1);
            if (tmvp) {
                bool fromL0 = true;
                if (h.sliceType == kB) fromL0 = b.u(1);
                const int refs = fromL0 ? h.numRefL0 : h.numRefL1;
                if (refs > 1 && b.ue() >= uint32_t(refs)) bad();
            }
            if ((pps.weighted && h.sliceType == kP) || (pps.weightedBi && h.sliceType == kB))
                predWeightTable(b, h, sps);
            const uint32_t fewer = b.ue();
            if (fewer > 4) bad();
            h.maxMerge = 5 - int(fewer);
        }
        const int64_t qpDelta = b.se();
        const int64_t qp = pps.initQp + qpDelta;
        if (qp < -6 * (sps.bitDepthY - 8) || qp > 51) bad();
        h.qp = int(qp);
        if (pps.sliceChromaQp) {
            const int64_t cb = b.se(), cr = b.se();
            if (cb < -12 || cb > 12 || cr < -12 || cr > 12 || pps.cbQp + cb < -12 || pps.cbQp + cb > 12 ||
                pps.crQp + cr < -12 || pps.crQp + cr > 12)
                bad();
        }
        bool deblockDisabled = pps.deblockDisabled;
        if (pps.deblockOverride && b.u(1)) {
            deblockDisabled = b.u(1);
            if (!deblockDisabled) {
                const int64_t beta = b.se(), tc = b.se();
                if (beta < -6 || beta > 6 || tc < -6 || tc > 6) bad();
            }
        }
        if (pps.loopAcross && (h.saoLuma || h.saoChroma || !deblockDisabled)) b.u(1);
    }

    static void predWeightTable(Bits& b, const SliceHeader& h, const Sps& sps) {
        auto bad = [] { failDamaged("has a slice header out of range"); };
        if (b.ue() > 7) bad();
        if (sps.chromaFormat) {
            const int64_t d = b.se();
            if (d < -7 || d > 7) bad();
        }
        for (int list = 0; list < (h.sliceType == kB ? 2 : 1); ++list) {
            const int n = list ? h.numRefL1 : h.numRefL0;
            bool luma[16] = {}, chroma[16] = {};
            for (int i = 0; i < n; ++i) luma[i] = b.u(1);
            if (sps.chromaFormat)
                for (int i = 0; i < n; ++i) chroma[i] = b.u(1);
            for (int i = 0; i < n; ++i) {
                if (luma[i]) {
                    const int64_t w = b.se(), o = b.se();
                    if (w < -128 || w > 127 || o < -128 || o > 127) bad();
                }
                if (chroma[i])
                    for (int j = 0; j < 2; ++j) {
                        const int64_t w = b.se(), o = b.se();
                        if (w < -128 || w > 127 || o < -512 || o > 511) bad();
                    }
            }
        }
    }

    std::array<std::shared_ptr<Sps>, 16> _sps;
    std::array<std::shared_ptr<Pps>, 64> _pps;
    Picture _picture;
    Rbsp _rbsp;
    Rbsp _scratch;
};

}  // namespace
}  // namespace hevc_walk

std::unique_ptr<SliceSyntaxWalker> makeHevcSliceSyntaxWalker() {
    return std::make_unique<hevc_walk::HevcWalker>();
}

}  // namespace quintrel::media
