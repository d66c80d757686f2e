#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "media/avc_bits.h"
#include "media/avc_cabac_tables.h"
#include "media/avc_parameter_sets.h"
#include "media/cabac_engine.h"
#include "media/slice_syntax.h"

namespace quintrel::media::avc_walk {

namespace {

enum SliceKind { kP = 0, kB = 1, kI = 2 };

using CtxState = CabacState;

// ctxIdxInc of significant_coeff_flag in an 8x8 block of a frame, and of
// last_significant_coeff_flag, by the coefficient's place in scan order.
constexpr uint8_t kSig8x8Frame[63] = {0,  1,  2,  3,  4,  5,  5,  4, 4,  3,  3,  4,  4,  4,  5, 5,
                                      4,  4,  4,  4,  3,  3,  6,  7, 7,  7,  8,  9,  10, 9,  8, 7,
                                      7,  6,  11, 12, 13, 11, 6,  7, 8,  9,  14, 10, 9,  8,  6, 11,
                                      12, 13, 11, 6,  9,  14, 10, 9, 11, 12, 13, 11, 14, 10, 12};
constexpr uint8_t kLast8x8[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                  2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                                  4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};

// By ctxBlockCat 0 to 5: coefficients, and the context offsets of a frame's blocks.
constexpr int kMaxCoeff[6] = {16, 15, 16, 4, 15, 64};
constexpr int kCbfBase[6] = {85, 89, 93, 97, 101, 0};
constexpr int kSigBase[6] = {105, 120, 134, 149, 152, 402};
constexpr int kLastBase[6] = {166, 181, 195, 210, 213, 417};
constexpr int kAbsBase[6] = {227, 237, 247, 257, 266, 426};

// A 4x4 luma block's place (x, y in blocks) by its index in decoding order.
constexpr uint8_t kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr uint8_t kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// The arithmetic decoder, with the contexts of the slice it walks.
struct Cabac : CabacEngine {
    CtxState* ctx = nullptr;
    [[gnu::always_inline]] uint32_t decision(int ctxIdx) { return decide(ctx[ctxIdx]); }
};

// What later macroblocks read of one: the contexts of their elements depend on it.
struct MbState {
    bool skip;
    bool intra;
    bool pcm;
    bool intraNxN;
    bool direct16x16;  // B_Skip or B_Direct_16x16
    bool transform8x8;
    bool chromaModeNonZero;
    uint8_t cbpLuma;    // 4 bits
    uint8_t cbpChroma;  // 0 to 2
    uint8_t dcCbf;      // bit 0 luma DC, 1 Cb DC, 2 Cr DC
    uint16_t lumaCbf;   // by raster place y*4+x
    uint8_t chromaCbf[2];
    uint8_t refGt0[2];         // by 8x8 raster place: ref_idx above 0 coded
    uint8_t absMvd[2][16][2];  // by 4x4 raster place, saturated
    uint8_t intraModes[16];    // of an I_NxN, by 4x4 raster place (an 8x8 block's in its four)
};

struct SliceHeader {
    int kind = kI;
    uint32_t firstMb = 0;
    uint32_t ppsId = 0;
    uint32_t frameNum = 0;
    uint32_t numRefIdx[2] = {0, 0};
    uint32_t cabacInitIdc = 0;
    int32_t qp = 26;
    bool idr = false;
    uint32_t pocLsb = 0;
};

struct Partition {
    uint8_t x, y, w, h;  // in 4x4 blocks
};

class Walk {
  public:
    Walk(const Sps& sps, const Pps& pps, std::vector<MbState>& mbs) : _sps(sps), _pps(pps), _mbs(mbs) {
        _width = sps.widthMbs;
        _picMbs = sps.widthMbs * sps.heightMbs;
        if (_mbs.size() < _picMbs) _mbs.resize(_picMbs);
        _chroma = sps.chromaFormatIdc != 0;
        _qpBdOffset = 6 * int(sps.bitDepthLuma - 8);
    }
    uint32_t pictureMbs() const { return _picMbs; }

    // Walks the slice data from startBit; the macroblock after its last.
    uint32_t slice(const SliceHeader& h, const Rbsp& rbsp, size_t startBit);

  private:
    void engineStart(size_t byte) {
        if (!_c.start(byte)) damagedAt("the arithmetic code starts with an offset of 510 or more");
    }
    size_t position() const { return _c.position(); }
    uint32_t decision(int ctxIdx) { return _c.decision(ctxIdx); }
    uint32_t bypass() { return _c.bypass(); }
    uint32_t terminate() { return _c.terminate(); }
    // Where the bits of the arithmetic code end, once a terminating bin of 1 was read at `read`:
    // the last bit read is 1, and the rest of its byte pads the code. The standard's flush leaves
    // zeros there; others end the byte with a 1 bit.
    size_t flushedEnd(size_t read) {
        if (read == 0 || _bits.bitAt(read - 1) != 1) damagedAt("the arithmetic code does not end in a 1 bit");
        const size_t end = ((read - 1) | 7) + 1;
        for (size_t p = read; p + 1 < end; ++p) {
            if (_bits.bitAt(p) != 0) damagedAt("the arithmetic code's last byte is not padded with zeros");
        }
        return end;
    }

    [[noreturn]] void damagedAt(const std::string& what) {
        damagedBy("macroblock " + std::to_string(_addr) + ": " + what);
    }

    const MbState* left() const { return _mbX > 0 && _addr - 1 >= _first ? &_mbs[_addr - 1] : nullptr; }
    const MbState* above() const {
        return _mbY > 0 && _addr - _width >= _first ? &_mbs[_addr - _width] : nullptr;
    }
    // Whether a neighbour can be predicted from by intra prediction.
    bool intraSource(const MbState* n) const { return n && (!_pps.constrainedIntraPred || n->intra); }

    void macroblock();
    int intraType(int base, bool inISlice);
    void pcm(MbState& mb);
    void intraModes(MbState& mb, int i16Mode);
    void interPartitions(MbState& mb, const Partition* parts, int count, const uint8_t* pred);
    void subMacroblocks(MbState& mb, bool& small);
    uint32_t refIdx(int list, int x, int y);
    void mvd(int list, const Partition& p);
    int mvdComponent(int base, int sum);
    void codedBlockPattern(MbState& mb);
    void qpDelta();
    void residual(MbState& mb);
    bool codedBlockFlag(int cat, bool a, bool b, bool aAvail, bool bAvail);
    template <int cat>
    void block(int bitDepth);

    const Sps& _sps;
    const Pps& _pps;
    std::vector<MbState>& _mbs;
    uint32_t _width = 0;
    uint32_t _picMbs = 0;
    bool _chroma = true;
    int _qpBdOffset = 0;

    SliceBits _bits;  // the unit's bits, for its end
    Cabac _c;
    CtxState _ctx[kContextCount];

    const SliceHeader* _h = nullptr;
    uint32_t _first = 0;
    uint32_t _addr = 0;
    uint32_t _mbX = 0;
    uint32_t _mbY = 0;
    const MbState* _a = nullptr;
    const MbState* _b = nullptr;
    bool _prevQpDeltaNonZero = false;
};

uint32_t Walk::slice(const SliceHeader& h, const Rbsp& rbsp, size_t startBit) {
    _h = &h;
    _first = h.firstMb;
    _addr = h.firstMb;
    _prevQpDeltaNonZero = false;
    const ContextInit* init = contextInitColumn(h.kind == kI ? 0 : int(h.cabacInitIdc) + 1);
    int qp = std::clamp(h.qp, 0, 51);
    for (int i = 0; i < kContextCount; ++i) {
        int pre = std::clamp(((init[i].m * qp) >> 4) + init[i].n, 1, 126);
        _ctx[i] = CtxState(pre <= 63 ? (63 - pre) << 1 : ((pre - 64) << 1) | 1);
    }
    _bits.reset(rbsp);
    _c.data = rbsp.bytes.data();
    _c.size = rbsp.bytes.size();
    _c.ctx = _ctx;
    engineStart(startBit / 8);
    const size_t endBits = _bits.sizeInBits();
    for (;;) {
        _mbX = _addr % _width;
        _mbY = _addr / _width;
        macroblock();
        if (position() > endBits + 64) damagedAt("the slice's bits end inside the macroblock");
        if (terminate()) break;
        if (++_addr >= _picMbs) damagedBy("the slice runs past the picture's last macroblock");
    }
    // After end_of_slice_flag only rbsp_slice_trailing_bits and cabac_zero_words remain.
    const size_t read = position();
    if (read > endBits) damagedAt("the slice's bits end before its last macroblock does");
    const size_t end = flushedEnd(read);
    size_t stop = endBits;
    while (stop > end && _bits.bitAt(stop - 1) == 0) --stop;
    if (stop > end) {
        damagedAt("the slice's last macroblock ends " + std::to_string((stop - end + 7) / 8) +
                  " bytes before its bits do");
    }
    return _addr + 1;
}

void Walk::macroblock() {
    MbState& mb = _mbs[_addr];
    std::memset(&mb, 0, sizeof mb);
    _a = left();
    _b = above();
    const int kind = _h->kind;
    if (kind != kI) {
        int inc = (_a && !_a->skip) + (_b && !_b->skip);
        if (decision((kind == kP ? 11 : 24) + inc)) {
            mb.skip = true;
            mb.direct16x16 = kind == kB;
            _prevQpDeltaNonZero = false;
            return;
        }
    }
    int i16 = -1;  // the Intra_16x16 type (1 to 24), else -1
    bool intraNxN = false;
    bool smallParts = false;  // a sub-macroblock partition below 8x8
    static constexpr Partition k16x16[1] = {{0, 0, 4, 4}};
    static constexpr Partition k16x8[2] = {{0, 0, 4, 2}, {0, 2, 4, 2}};
    static constexpr Partition k8x16[2] = {{0, 0, 2, 4}, {2, 0, 2, 4}};
    int type = 0;
    if (kind == kI) {
        type = intraType(3, true);
    } else if (kind == kP) {
        if (!decision(14)) {
            int t;
            if (!decision(15)) {
                t = decision(16) ? 3 : 0;
            } else {
                t = decision(17) ? 1 : 2;
            }
            static constexpr uint8_t kL0[2] = {1, 1};
            if (t == 0) {
                interPartitions(mb, k16x16, 1, kL0);
            } else if (t == 1) {
                interPartitions(mb, k16x8, 2, kL0);
            } else if (t == 2) {
                interPartitions(mb, k8x16, 2, kL0);
            } else {
                subMacroblocks(mb, smallParts);
            }
            type = -1;
        } else {
            type = intraType(17, false);
        }
    } else {
        int inc = (_a && !_a->skip && !_a->direct16x16) + (_b && !_b->skip && !_b->direct16x16);
        int t;
        if (!decision(27 + inc)) {
            t = 0;
        } else if (!decision(27 + 3)) {
            t = 1 + int(decision(27 + 5));
        } else {
            int bits = int(decision(27 + 4)) << 3;
            bits |= int(decision(27 + 5)) << 2;
            bits |= int(decision(27 + 5)) << 1;
            bits |= int(decision(27 + 5));
            if (bits < 8) {
                t = bits + 3;
            } else if (bits == 13) {
                t = -1;
            } else if (bits == 14) {
                t = 11;
            } else if (bits == 15) {
                t = 22;
            } else {
                t = ((bits << 1) | int(decision(27 + 5))) - 4;
            }
        }
        if (t < 0) {
            type = intraType(32, false);
        } else {
            type = -1;
            if (t == 0) {
                mb.direct16x16 = true;
            } else if (t <= 3) {
                uint8_t pred[1] = {uint8_t(t)};
                interPartitions(mb, k16x16, 1, pred);
            } else if (t <= 21) {
                // Pairs of prediction lists (1 L0, 2 L1, 3 both) by (type - 4) / 2.
                static constexpr uint8_t kPairs[9][2] = {{1, 1}, {2, 2}, {1, 2}, {2, 1}, {1, 3},
                                                         {2, 3}, {3, 1}, {3, 2}, {3, 3}};
                const uint8_t* pred = kPairs[(t - 4) / 2];
                interPartitions(mb, (t & 1) ? k8x16 : k16x8, 2, pred);
            } else {
                subMacroblocks(mb, smallParts);
            }
        }
    }
    if (type >= 0) {
        mb.intra = true;
        if (type == 25) {
            pcm(mb);
            return;
        }
        if (type == 0) {
            intraNxN = true;
            mb.intraNxN = true;
            if (_pps.transform8x8Mode) {
                mb.transform8x8 = decision(399 + (_a && _a->transform8x8) + (_b && _b->transform8x8));
            }
        } else {
            i16 = type;
        }
        intraModes(mb, i16 > 0 ? (i16 - 1) % 4 : -1);
    }
    if (i16 > 0) {
        mb.cbpLuma = i16 >= 13 ? 15 : 0;
        mb.cbpChroma = uint8_t(((i16 - 1) / 4) % 3);
    } else {
        codedBlockPattern(mb);
        if (mb.cbpLuma && _pps.transform8x8Mode && !intraNxN && !smallParts &&
            (!mb.direct16x16 || _sps.direct8x8Inference)) {
            mb.transform8x8 = decision(399 + (_a && _a->transform8x8) + (_b && _b->transform8x8));
        }
    }
    if (mb.cbpLuma || mb.cbpChroma || i16 > 0) {
        qpDelta();
        residual(mb);
    } else {
        _prevQpDeltaNonZero = false;
    }
}

// An I macroblock type: 0 I_NxN, 1 to 24 Intra_16x16, 25 I_PCM.
int Walk::intraType(int base, bool inISlice) {
    int inc = 0;
    if (inISlice) inc = (_a && !_a->intraNxN) + (_b && !_b->intraNxN);
    if (!decision(base + inc)) return 0;
    if (terminate()) return 25;
    int luma = int(decision(base + (inISlice ? 3 : 1)));
    int chroma = int(decision(base + (inISlice ? 4 : 2)));
    if (chroma) chroma += int(decision(base + (inISlice ? 5 : 2)));
    int mode = int(decision(base + (inISlice ? 6 : 3))) << 1;
    mode |= int(decision(base + (inISlice ? 7 : 3)));
    return 1 + mode + 4 * chroma + 12 * luma;
}

void Walk::pcm(MbState& mb) {
    size_t p = position();
    size_t aligned = flushedEnd(p);
    size_t samples = 256 * size_t(_sps.bitDepthLuma) + (_chroma ? 128 * size_t(_sps.bitDepthChroma) : 0);
    if (aligned + samples > _bits.sizeInBits()) damagedAt("the PCM samples run past the slice's bits");
    engineStart((aligned + samples) / 8);
    mb.pcm = true;
    mb.cbpLuma = 15;
    mb.cbpChroma = 2;
    mb.dcCbf = 7;
    mb.lumaCbf = 0xFFFF;
    mb.chromaCbf[0] = mb.chromaCbf[1] = 15;
    _prevQpDeltaNonZero = false;
}

void Walk::intraModes(MbState& mb, int i16Mode) {
    bool a = intraSource(_a);
    bool b = intraSource(_b);
    if (mb.intraNxN) {
        // Each block's mode, predicted from the blocks left and above. As FFmpeg refuses them, a
        // mode that reads samples of a missing row above or column left stops the walk.
        static constexpr bool kNeedsAbove[9] = {true, false, false, true, true, true, true, true, false};
        static constexpr bool kNeedsLeft[9] = {false, true, false, false, true, true, true, false, true};
        const bool eight = mb.transform8x8;
        const int n = eight ? 4 : 16;
        for (int i = 0; i < n; ++i) {
            const int x = eight ? (i & 1) * 2 : kBlockX[i];
            const int y = eight ? (i >> 1) * 2 : kBlockY[i];
            // A neighbour's mode; -1 where none can be predicted from.
            auto neighbourMode = [&](const MbState* neighbour, bool usable, int at) -> int {
                if (!usable) return -1;
                return neighbour->intraNxN ? neighbour->intraModes[at] : 2;
            };
            int leftMode = x > 0 ? mb.intraModes[y * 4 + x - 1] : neighbourMode(_a, a, y * 4 + 3);
            int aboveMode = y > 0 ? mb.intraModes[(y - 1) * 4 + x] : neighbourMode(_b, b, 12 + x);
            int predicted = (leftMode < 0 || aboveMode < 0) ? 2 : std::min(leftMode, aboveMode);
            int mode = predicted;
            if (!decision(68)) {
                int rem = int(decision(69));
                rem |= int(decision(69)) << 1;
                rem |= int(decision(69)) << 2;
                mode = rem < predicted ? rem : rem + 1;
            }
            if ((y == 0 && !b && kNeedsAbove[mode]) || (x == 0 && !a && kNeedsLeft[mode])) {
                damagedAt("an intra prediction mode needs a neighbour the macroblock lacks");
            }
            const int size = eight ? 2 : 1;
            for (int j = 0; j < size; ++j) {
                for (int k = 0; k < size; ++k) mb.intraModes[(y + j) * 4 + x + k] = uint8_t(mode);
            }
        }
    }
    if (i16Mode >= 0) {
        // Vertical needs the row above, horizontal the column left, plane both.
        if ((i16Mode == 0 && !b) || (i16Mode == 1 && !a) || (i16Mode == 3 && (!a || !b))) {
            damagedAt("an Intra_16x16 prediction mode needs a neighbour the macroblock lacks");
        }
    }
    if (!_chroma) return;
    int inc = (_a && _a->intra && !_a->pcm && _a->chromaModeNonZero) +
              (_b && _b->intra && !_b->pcm && _b->chromaModeNonZero);
    int mode = 0;
    if (decision(64 + inc)) {
        mode = 1;
        if (decision(67)) mode += 1 + int(decision(67));
    }
    mb.chromaModeNonZero = mode != 0;
    // Horizontal needs the column left, vertical the row above, plane both.
    if ((mode == 1 && !a) || (mode == 2 && !b) || (mode == 3 && (!a || !b))) {
        damagedAt("an intra chroma prediction mode needs a neighbour the macroblock lacks");
    }
}

// ref_idx_lX of the partition whose top-left block is (x, y).
uint32_t Walk::refIdx(int list, int x, int y) {
    const MbState& mb = _mbs[_addr];
    bool a;
    bool b;
    if (x > 0) {
        a = (mb.refGt0[list] >> ((y >> 1) * 2 + ((x - 1) >> 1))) & 1;
    } else {
        a = _a && ((_a->refGt0[list] >> ((y >> 1) * 2 + 1)) & 1);
    }
    if (y > 0) {
        b = (mb.refGt0[list] >> (((y - 1) >> 1) * 2 + (x >> 1))) & 1;
    } else {
        b = _b && ((_b->refGt0[list] >> (2 + (x >> 1))) & 1);
    }
    uint32_t v = 0;
    if (decision(54 + int(a) + 2 * int(b))) {
        v = 1;
        if (decision(58)) {
            v = 2;
            while (decision(59)) {
                if (++v > 32) damagedAt("ref_idx is past 31");
            }
        }
    }
    if (v >= _h->numRefIdx[list]) {
        damagedAt("ref_idx_l" + std::to_string(list) + " is " + std::to_string(v) + " of " +
                  std::to_string(_h->numRefIdx[list]) + " references");
    }
    return v;
}

int Walk::mvdComponent(int base, int sum) {
    int inc = sum < 3 ? 0 : (sum <= 32 ? 1 : 2);
    if (!decision(base + inc)) return 0;
    static constexpr uint8_t kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    int v = 1;
    while (v < 9 && decision(base + kInc[v])) ++v;
    if (v == 9) {
        int k = 3;
        while (bypass()) {
            v += 1 << k;
            if (++k > 15) damagedAt("a motion vector difference has a prefix too long for its range");
        }
        while (k-- > 0) v += int(bypass()) << k;
    }
    bool negative = bypass();
    if (v > (negative ? 32768 : 32767)) damagedAt("a motion vector difference is past its range");
    return v;
}

// mvd_lX of a partition, from the absolute differences left of and above its top-left block.
void Walk::mvd(int list, const Partition& p) {
    MbState& mb = _mbs[_addr];
    int x = p.x;
    int y = p.y;
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    if (x > 0) {
        a = mb.absMvd[list][y * 4 + x - 1];
    } else if (_a) {
        a = _a->absMvd[list][y * 4 + 3];
    }
    if (y > 0) {
        b = mb.absMvd[list][(y - 1) * 4 + x];
    } else if (_b) {
        b = _b->absMvd[list][12 + x];
    }
    uint8_t abs[2];
    for (int c = 0; c < 2; ++c) {
        int sum = (a ? a[c] : 0) + (b ? b[c] : 0);
        int v = mvdComponent(c == 0 ? 40 : 47, sum);
        abs[c] = uint8_t(std::min(v, 64));
    }
    for (int j = 0; j < p.h; ++j) {
        for (int i = 0; i < p.w; ++i) {
            uint8_t* d = mb.absMvd[list][(y + j) * 4 + x + i];
            d[0] = abs[0];
            d[1] = abs[1];
        }
    }
}

void Walk::interPartitions(MbState& mb, const Partition* parts, int count, const uint8_t* pred) {
    for (int list = 0; list < 2; ++list) {
        if (_h->numRefIdx[list] <= 1) continue;
        for (int i = 0; i < count; ++i) {
            if (!(pred[i] & (1 << list))) continue;
            const Partition& p = parts[i];
            if (refIdx(list, p.x, p.y) > 0) {
                for (int j = 0; j < p.h; j += 2) {
                    for (int k = 0; k < p.w; k += 2)
                        mb.refGt0[list] |= uint8_t(1 << (((p.y + j) >> 1) * 2 + ((p.x + k) >> 1)));
                }
            }
        }
    }
    for (int list = 0; list < 2; ++list) {
        for (int i = 0; i < count; ++i) {
            if (pred[i] & (1 << list)) mvd(list, parts[i]);
        }
    }
}

void Walk::subMacroblocks(MbState& mb, bool& small) {
    // By sub_mb_type: the prediction lists (0 direct) and the partition shape (0 8x8, 1 8x4,
    // 2 4x8, 3 4x4).
    static constexpr uint8_t kBLists[13] = {0, 1, 2, 3, 1, 1, 2, 2, 3, 3, 1, 2, 3};
    static constexpr uint8_t kBShape[13] = {0, 0, 0, 0, 1, 2, 1, 2, 1, 2, 3, 3, 3};
    static constexpr Partition kShapes[4][4] = {
        {{0, 0, 2, 2}},
        {{0, 0, 2, 1}, {0, 1, 2, 1}},
        {{0, 0, 1, 2}, {1, 0, 1, 2}},
        {{0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 1}},
    };
    static constexpr int kShapeParts[4] = {1, 2, 2, 4};
    uint8_t lists[4];
    uint8_t shape[4];
    const bool isB = _h->kind == kB;
    for (int i = 0; i < 4; ++i) {
        int t;
        if (!isB) {
            if (decision(21)) {
                t = 0;
            } else if (!decision(22)) {
                t = 1;
            } else {
                t = decision(23) ? 2 : 3;
            }
            lists[i] = 1;
            shape[i] = uint8_t(t);
        } else {
            if (!decision(36)) {
                t = 0;
            } else if (!decision(37)) {
                t = 1 + int(decision(39));
            } else {
                t = 3;
                if (decision(38)) {
                    if (decision(39)) {
                        t = 11 + int(decision(39));
                        goto chosen;
                    }
                    t += 4;
                }
                t += 2 * int(decision(39));
                t += int(decision(39));
            }
        chosen:
            lists[i] = kBLists[t];
            shape[i] = kBShape[t];
        }
        if (lists[i] != 0 ? shape[i] != 0 : !_sps.direct8x8Inference) small = true;
    }
    for (int list = 0; list < 2; ++list) {
        if (_h->numRefIdx[list] <= 1) continue;
        for (int i = 0; i < 4; ++i) {
            if (!(lists[i] & (1 << list))) continue;
            if (refIdx(list, (i & 1) * 2, (i >> 1) * 2) > 0) mb.refGt0[list] |= uint8_t(1 << i);
        }
    }
    for (int list = 0; list < 2; ++list) {
        for (int i = 0; i < 4; ++i) {
            if (!(lists[i] & (1 << list))) continue;
            for (int j = 0; j < kShapeParts[shape[i]]; ++j) {
                Partition p = kShapes[shape[i]][j];
                p.x = uint8_t(p.x + (i & 1) * 2);
                p.y = uint8_t(p.y + (i >> 1) * 2);
                mvd(list, p);
            }
        }
    }
}

void Walk::codedBlockPattern(MbState& mb) {
    // The luma bits: an 8x8 block's context is whether the blocks left and above are uncoded;
    // a neighbour outside the slice counts as coded.
    auto lumaBit = [](const MbState* n, int b8) {
        if (!n) return true;
        if (n->skip) return false;
        return ((n->cbpLuma >> b8) & 1) != 0;
    };
    int cbp = 0;
    for (int b8 = 0; b8 < 4; ++b8) {
        bool a = (b8 & 1) ? ((cbp >> (b8 - 1)) & 1) != 0 : lumaBit(_a, b8 + 1);
        bool b = (b8 & 2) ? ((cbp >> (b8 - 2)) & 1) != 0 : lumaBit(_b, b8 + 2);
        cbp |= int(decision(73 + int(!a) + 2 * int(!b))) << b8;
    }
    mb.cbpLuma = uint8_t(cbp);
    if (!_chroma) return;
    auto chromaAtLeast = [](const MbState* n, int v) {
        if (!n || n->skip) return false;
        return n->cbpChroma >= v;
    };
    int chroma = 0;
    if (decision(77 + int(chromaAtLeast(_a, 1)) + 2 * int(chromaAtLeast(_b, 1)))) {
        chroma = 1 + int(decision(77 + 4 + int(chromaAtLeast(_a, 2)) + 2 * int(chromaAtLeast(_b, 2))));
    }
    mb.cbpChroma = uint8_t(chroma);
}

void Walk::qpDelta() {
    int k = 0;
    if (decision(60 + int(_prevQpDeltaNonZero))) {
        k = 1;
        if (decision(62)) {
            k = 2;
            const int most = 2 * (26 + _qpBdOffset / 2);
            while (decision(63)) {
                if (++k > most) damagedAt("mb_qp_delta is past its range");
            }
        }
    }
    int v = (k & 1) ? (k + 1) / 2 : -(k / 2);
    if (v < -(26 + _qpBdOffset / 2) || v > 25 + _qpBdOffset / 2) {
        damagedAt("mb_qp_delta is " + std::to_string(v) + ", past its range");
    }
    _prevQpDeltaNonZero = v != 0;
}

bool Walk::codedBlockFlag(int cat, bool a, bool b, bool aAvail, bool bAvail) {
    // A neighbour outside the slice counts as coded for an intra macroblock, uncoded else.
    bool intra = _mbs[_addr].intra;
    int ca = aAvail ? int(a) : int(intra);
    int cb = bAvail ? int(b) : int(intra);
    return decision(kCbfBase[cat] + ca + 2 * cb) != 0;
}

template <int cat>
void Walk::block(int bitDepth) {
    Cabac c = _c;
    const int max = kMaxCoeff[cat];
    int count = 0;
    int i = 0;
    for (; i < max - 1; ++i) {
        int sigInc = cat == 5 ? kSig8x8Frame[i] : (cat == 3 ? std::min(i, 2) : i);
        if (c.decision(kSigBase[cat] + sigInc)) {
            ++count;
            int lastInc = cat == 5 ? kLast8x8[i] : (cat == 3 ? std::min(i, 2) : i);
            if (c.decision(kLastBase[cat] + lastInc)) break;
        }
    }
    if (i == max - 1) ++count;  // the last coefficient, significant when none before was last
    const int base = kAbsBase[cat];
    const int gt1Cap = cat == 3 ? 3 : 4;
    const int limit = 1 << (7 + bitDepth);
    int gt1 = 0;
    int eq1 = 0;
    for (int j = 0; j < count; ++j) {
        int level = 1;
        if (c.decision(base + (gt1 ? 0 : std::min(4, 1 + eq1)))) {
            const int ctx = base + 5 + std::min(gt1Cap, gt1);
            level = 2;
            while (level < 15 && c.decision(ctx)) ++level;
            if (level == 15) {
                int k = 0;
                while (c.bypass()) {
                    level += 1 << k;
                    if (++k > 7 + bitDepth)
                        damagedAt("a coefficient level has a prefix too long for its range");
                }
                while (k-- > 0) level += int(c.bypass()) << k;
            }
            ++gt1;
        } else {
            ++eq1;
        }
        bool negative = c.bypass();
        if (level > (negative ? limit : limit - 1)) damagedAt("a coefficient is past its range");
    }
    _c = c;
}

void Walk::residual(MbState& mb) {
    const bool i16 = !mb.intraNxN && mb.intra;
    const MbState* a = _a;
    const MbState* b = _b;
    const int bdY = int(_sps.bitDepthLuma);
    const int bdC = int(_sps.bitDepthChroma);
    if (i16) {
        if (codedBlockFlag(0, a && (a->dcCbf & 1), b && (b->dcCbf & 1), a, b)) {
            mb.dcCbf |= 1;
            block<0>(bdY);
        }
    }
    for (int b8 = 0; b8 < 4; ++b8) {
        if (!((mb.cbpLuma >> b8) & 1)) continue;
        if (mb.transform8x8) {
            block<5>(bdY);
            int x = (b8 & 1) * 2;
            int y = (b8 >> 1) * 2;
            mb.lumaCbf |= uint16_t((3 << (y * 4 + x)) | (3 << ((y + 1) * 4 + x)));
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            int blk = b8 * 4 + k;
            int x = kBlockX[blk];
            int y = kBlockY[blk];
            bool ca;
            bool aAvail = true;
            if (x > 0) {
                ca = (mb.lumaCbf >> (y * 4 + x - 1)) & 1;
            } else {
                aAvail = a != nullptr;
                ca = a && ((a->lumaCbf >> (y * 4 + 3)) & 1);
            }
            bool cb;
            bool bAvail = true;
            if (y > 0) {
                cb = (mb.lumaCbf >> ((y - 1) * 4 + x)) & 1;
            } else {
                bAvail = b != nullptr;
                cb = b && ((b->lumaCbf >> (12 + x)) & 1);
            }
            const int cat = i16 ? 1 : 2;
            if (codedBlockFlag(cat, ca, cb, aAvail, bAvail)) {
                mb.lumaCbf |= uint16_t(1 << (y * 4 + x));
                if (i16) {
                    block<1>(bdY);
                } else {
                    block<2>(bdY);
                }
            }
        }
    }
    if (!_chroma || mb.cbpChroma == 0) return;
    for (int c = 0; c < 2; ++c) {
        int bit = 2 << c;
        if (codedBlockFlag(3, a && (a->dcCbf & bit), b && (b->dcCbf & bit), a, b)) {
            mb.dcCbf |= uint8_t(bit);
            block<3>(bdC);
        }
    }
    if (mb.cbpChroma < 2) return;
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < 4; ++k) {
            int x = k & 1;
            int y = k >> 1;
            bool ca;
            bool aAvail = true;
            if (x > 0) {
                ca = (mb.chromaCbf[c] >> (y * 2)) & 1;
            } else {
                aAvail = a != nullptr;
                ca = a && ((a->chromaCbf[c] >> (y * 2 + 1)) & 1);
            }
            bool cb;
            bool bAvail = true;
            if (y > 0) {
                cb = (mb.chromaCbf[c] >> x) & 1;
            } else {
                bAvail = b != nullptr;
                cb = b && ((b->chromaCbf[c] >> (2 + x)) & 1);
            }
            if (codedBlockFlag(4, ca, cb, aAvail, bAvail)) {
                mb.chromaCbf[c] |= uint8_t(1 << k);
                block<4>(bdC);
            }
        }
    }
}

// The slice header up to slice_data; the bit where slice_data starts.
size_t readSliceHeader(const Rbsp& rbsp, int nalType, int nalRefIdc, const Sps& sps, const Pps& pps,
                       SliceHeader& h) {
    HeaderReader r(rbsp.bytes.data(), rbsp.size);
    h.firstMb = r.ue("first_mb_in_slice");
    uint32_t type = r.ue("slice_type", 9) % 5;
    if (type == 3 || type == 4) unsupportedBy("SP and SI slices");
    h.kind = type == 0 ? kP : (type == 1 ? kB : kI);
    h.ppsId = r.ue("pic_parameter_set_id", 255);
    h.idr = nalType == 5;
    if (h.idr && h.kind != kI) damagedBy("an IDR picture holds a P or B slice");
    h.frameNum = r.u(int(sps.log2MaxFrameNum));
    if (!sps.frameMbsOnly) {
        if (r.flag()) unsupportedBy("field pictures");
        if (sps.mbAdaptiveFrameField) unsupportedBy("macroblock-adaptive frame/field coding");
    }
    if (h.idr) r.ue("idr_pic_id", 65535);
    if (sps.pocType == 0) {
        h.pocLsb = r.u(int(sps.log2MaxPocLsb));
        if (pps.bottomFieldPicOrderPresent) r.se("delta_pic_order_cnt_bottom", INT32_MIN + 1, INT32_MAX);
    } else if (sps.pocType == 1 && !sps.deltaPicOrderAlwaysZero) {
        r.se("delta_pic_order_cnt[0]", INT32_MIN + 1, INT32_MAX);
        if (pps.bottomFieldPicOrderPresent) r.se("delta_pic_order_cnt[1]", INT32_MIN + 1, INT32_MAX);
    }
    if (pps.redundantPicCntPresent && r.ue("redundant_pic_cnt", 127) > 0) unsupportedBy("redundant pictures");
    if (h.kind == kB) r.flag();  // direct_spatial_mv_pred_flag
    h.numRefIdx[0] = h.numRefIdx[1] = 0;
    if (h.kind != kI) {
        h.numRefIdx[0] = pps.numRefIdxDefault[0];
        if (h.kind == kB) h.numRefIdx[1] = pps.numRefIdxDefault[1];
        if (r.flag()) {
            h.numRefIdx[0] = 1 + r.ue("num_ref_idx_l0_active_minus1", 31);
            if (h.kind == kB) h.numRefIdx[1] = 1 + r.ue("num_ref_idx_l1_active_minus1", 31);
        }
        // A frame has at most 16 references in a list.
        if (h.numRefIdx[0] > 16 || h.numRefIdx[1] > 16)
            damagedBy("a frame's slice has more than 16 references in a list");
    }
    // ref_pic_list_modification
    for (int list = 0; list < (h.kind == kB ? 2 : (h.kind == kP ? 1 : 0)); ++list) {
        if (!r.flag()) continue;
        for (uint32_t n = 0;; ++n) {
            if (n > h.numRefIdx[list])
                damagedBy("the reference list is modified more often than it has entries");
            uint32_t idc = r.ue("modification_of_pic_nums_idc", 5);
            if (idc == 3) break;
            if (idc > 3) unsupportedBy("multiview reference list modification");
            r.ue(idc == 2 ? "long_term_pic_num" : "abs_diff_pic_num_minus1");
        }
    }
    const bool chroma = sps.chromaFormatIdc != 0;
    if ((pps.weightedPred && h.kind == kP) || (pps.weightedBipredIdc == 1 && h.kind == kB)) {
        r.ue("luma_log2_weight_denom", 7);
        if (chroma) r.ue("chroma_log2_weight_denom", 7);
        for (int list = 0; list < (h.kind == kB ? 2 : 1); ++list) {
            for (uint32_t i = 0; i < h.numRefIdx[list]; ++i) {
                if (r.flag()) {
                    r.se("luma_weight", -128, 127);
                    r.se("luma_offset", -128, 127);
                }
                if (chroma && r.flag()) {
                    for (int c = 0; c < 2; ++c) {
                        r.se("chroma_weight", -128, 127);
                        r.se("chroma_offset", -128, 127);
                    }
                }
            }
        }
    }
    if (nalRefIdc != 0) {
        if (h.idr) {
            r.flag();
            r.flag();
        } else if (r.flag()) {
            for (int n = 0;; ++n) {
                if (n > 100) damagedBy("more memory management operations than a picture can need");
                uint32_t op = r.ue("memory_management_control_operation", 6);
                if (op == 0) break;
                if (op == 1 || op == 3) r.ue("difference_of_pic_nums_minus1");
                if (op == 2) r.ue("long_term_pic_num");
                if (op == 3 || op == 6) r.ue("long_term_frame_idx", 15);
                if (op == 4) r.ue("max_long_term_frame_idx_plus1", 16);
            }
        }
    }
    if (h.kind != kI) h.cabacInitIdc = r.ue("cabac_init_idc", 2);
    int qpBdOffset = 6 * int(sps.bitDepthLuma - 8);
    h.qp = pps.picInitQp + r.se("slice_qp_delta", -(26 + qpBdOffset) * 2 - 51, 102);
    if (h.qp < -qpBdOffset || h.qp > 51) damagedBy("the slice's QP is " + std::to_string(h.qp));
    if (pps.deblockingControlPresent) {
        if (r.ue("disable_deblocking_filter_idc", 2) != 1) {
            r.se("slice_alpha_c0_offset_div2", -6, 6);
            r.se("slice_beta_offset_div2", -6, 6);
        }
    }
    // cabac_alignment_one_bit
    size_t p = r.position();
    while (p & 7) {
        if (!r.flag()) damagedBy("cabac_alignment_one_bit is 0");
        ++p;
    }
    return p;
}

class AvcWalker final : public SliceSyntaxWalker {
  public:
    void addUnit(const uint8_t* nal, size_t size) override {
        if (size < 2) return;
        int type = nal[0] & 0x1F;
        if (type != 7 && type != 8) return;
        Rbsp rbsp;
        if (unescapeNal(nal + 1, size - 1, rbsp)) return;  // kept as unreadable below
        keep(type, std::move(rbsp));
    }

    SliceSyntax walkSample(const uint8_t* data, size_t size, int lengthSize) override {
        SliceSyntax out;
        try {
            walk(data, size, lengthSize);
            out.result = SliceSyntax::Result::whole;
        } catch (const WalkStop& stop) {
            out.result = stop.unsupported ? SliceSyntax::Result::unsupported : SliceSyntax::Result::damaged;
            out.problem = stop.problem;
        }
        return out;
    }

  private:
    void keep(int type, Rbsp rbsp) {
        try {
            if (type == 7) {
                _sps[spsIdOf(rbsp)] = std::move(rbsp);
            } else {
                _pps[ppsIdOf(rbsp)] = std::move(rbsp);
            }
        } catch (const WalkStop&) {
            // A set whose id cannot be read replaces none.
        }
    }

    void walk(const uint8_t* data, size_t size, int lengthSize) {
        if (lengthSize < 1 || lengthSize > 4)
            unsupportedBy("a NAL length size of " + std::to_string(lengthSize));
        struct Picture {
            bool started = false;
            uint32_t next = 0;  // the macroblock after the last slice's
            uint32_t pictureMbs = 0;
            uint32_t ppsId = 0;
            uint32_t frameNum = 0;
            uint32_t pocLsb = 0;
        } pic;
        size_t at = 0;
        while (at < size) {
            if (size - at < size_t(lengthSize))
                damagedBy("a NAL unit's length is cut off at the sample's end");
            size_t n = 0;
            for (int i = 0; i < lengthSize; ++i) n = (n << 8) | data[at + size_t(i)];
            at += size_t(lengthSize);
            if (n > size - at) damagedBy("a NAL unit runs past the sample's end");
            const uint8_t* nal = data + at;
            at += n;
            if (n == 0) continue;
            if (nal[0] & 0x80) damagedBy("a NAL unit has its forbidden bit set");
            int type = nal[0] & 0x1F;
            int refIdc = (nal[0] >> 5) & 3;
            if (type == 7 || type == 8) {
                Rbsp rbsp;
                if (const char* fault = unescapeNal(nal + 1, n - 1, rbsp))
                    damagedBy(std::string("a parameter set: ") + fault);
                keep(type, std::move(rbsp));
                continue;
            }
            if (type >= 2 && type <= 4) unsupportedBy("slice data partitioning");
            if (type != 1 && type != 5) continue;
            if (const char* fault = unescapeNal(nal + 1, n - 1, _rbsp))
                damagedBy(std::string("a slice: ") + fault);
            // The parameter sets, by the slice header's PPS id.
            HeaderReader peek(_rbsp.bytes.data(), _rbsp.size);
            peek.ue("first_mb_in_slice");
            peek.ue("slice_type", 9);
            uint32_t ppsId = peek.ue("pic_parameter_set_id", 255);
            auto pp = _pps.find(ppsId);
            if (pp == _pps.end())
                unsupportedBy("the picture parameter set " + std::to_string(ppsId) + " is not held");
            uint32_t spsId = 0;
            {
                HeaderReader pr(pp->second.bytes.data(), pp->second.size);
                pr.ue("pic_parameter_set_id", 255);
                spsId = pr.ue("seq_parameter_set_id", 31);
            }
            auto sp = _sps.find(spsId);
            if (sp == _sps.end())
                unsupportedBy("the sequence parameter set " + std::to_string(spsId) + " is not held");
            Sps sps = parseSps(sp->second);
            if (sps.chromaFormatIdc > 1) unsupportedBy("4:2:2 and 4:4:4 chroma");
            Pps pps = parsePps(pp->second, sps);
            if (!pps.cabac) unsupportedBy("CAVLC entropy coding");
            SliceHeader h;
            size_t start = readSliceHeader(_rbsp, type, refIdc, sps, pps, h);
            Walk w(sps, pps, _mbs);
            if (h.firstMb >= w.pictureMbs()) damagedBy("first_mb_in_slice is past the picture");
            if (!pic.started) {
                if (h.firstMb != 0) {
                    if (sps.profileIdc == 66) unsupportedBy("arbitrary slice order");
                    damagedBy("the picture's first slice starts at macroblock " + std::to_string(h.firstMb));
                }
                pic.started = true;
                pic.pictureMbs = w.pictureMbs();
                pic.ppsId = h.ppsId;
                pic.frameNum = h.frameNum;
                pic.pocLsb = h.pocLsb;
            } else {
                if (h.ppsId != pic.ppsId || h.frameNum != pic.frameNum || h.pocLsb != pic.pocLsb) {
                    damagedBy(
                        "slices of one picture disagree on its parameter set, frame_num or order count");
                }
                if (h.firstMb != pic.next) {
                    if (sps.profileIdc == 66 && h.firstMb < pic.next) unsupportedBy("arbitrary slice order");
                    damagedBy("a slice starts at macroblock " + std::to_string(h.firstMb) + " where " +
                              std::to_string(pic.next) + " follows the one before");
                }
            }
            pic.next = w.slice(h, _rbsp, start);
        }
        if (!pic.started) unsupportedBy("the sample holds no slice");
        if (pic.next != pic.pictureMbs) {
            damagedBy("the picture's slices end at macroblock " + std::to_string(pic.next) + " of " +
                      std::to_string(pic.pictureMbs));
        }
    }

    std::map<uint32_t, Rbsp> _sps;
    std::map<uint32_t, Rbsp> _pps;
    Rbsp _rbsp;
    std::vector<MbState> _mbs;
};

}  // namespace

}  // namespace quintrel::media::avc_walk

namespace quintrel::media {

std::unique_ptr<SliceSyntaxWalker> makeAvcSliceSyntaxWalker() {
    return std::make_unique<avc_walk::AvcWalker>();
}

}  // namespace quintrel::media
