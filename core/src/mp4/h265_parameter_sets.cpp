#include "mp4/h265_parameter_sets.h"

#include <array>

#include "mp4/picture_size.h"

namespace quintrel::mp4::h265 {

namespace {

bool skipScalingList(Bits& b) {
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!b.u(1)) {
                if (b.ue() > uint32_t(sizeId == 3 ? matrixId / 3 : matrixId)) return false;
                continue;
            }
            const int coefs = std::min(64, 1 << (4 + (sizeId << 1)));
            if (sizeId > 1) {
                const int64_t dc = b.se();
                if (dc < -7 || dc > 247) return false;
            }
            for (int i = 0; i < coefs; ++i) {
                const int64_t d = b.se();
                if (d < -128 || d > 127) return false;
            }
            if (b.over()) return false;
        }
    }
    return true;
}

void skipSubLayerHrd(Bits& b, uint32_t cpbCount, bool subPic) {
    for (uint32_t i = 0; i <= cpbCount; ++i) {
        b.ue();
        b.ue();
        if (subPic) {
            b.ue();
            b.ue();
        }
        b.u(1);
    }
}

bool skipHrd(Bits& b, bool common, int maxSubLayersMinus1) {
    bool nal = false, vcl = false, subPic = false;
    if (common) {
        nal = b.u(1);
        vcl = b.u(1);
        if (nal || vcl) {
            subPic = b.u(1);
            if (subPic) b.skip(8 + 5 + 1 + 5);
            b.skip(8);
            if (subPic) b.skip(4);
            b.skip(15);
        }
    }
    for (int i = 0; i <= maxSubLayersMinus1; ++i) {
        const bool fixedGeneral = b.u(1);
        const bool fixedWithin = fixedGeneral || b.u(1);
        bool lowDelay = false;
        if (fixedWithin)
            b.ue();
        else
            lowDelay = b.u(1);
        uint32_t cpbCount = 0;
        if (!lowDelay) cpbCount = b.ue();
        if (cpbCount > 31) return false;
        if (nal) skipSubLayerHrd(b, cpbCount, subPic);
        if (vcl) skipSubLayerHrd(b, cpbCount, subPic);
        if (b.over()) return false;
    }
    return true;
}

bool skipVui(Bits& b, int maxSubLayersMinus1) {
    if (b.u(1) && b.u(8) == 255) b.skip(32);
    if (b.u(1)) b.u(1);
    if (b.u(1)) {
        b.skip(4);
        if (b.u(1)) b.skip(24);
    }
    if (b.u(1)) {
        b.ue();
        b.ue();
    }
    b.skip(3);
    if (b.u(1))
        for (int i = 0; i < 4; ++i) b.ue();
    if (b.u(1)) {
        b.skip(64);
        if (b.u(1)) b.ue();
        if (b.u(1) && !skipHrd(b, true, maxSubLayersMinus1)) return false;
    }
    if (b.u(1)) {
        b.skip(3);
        for (int i = 0; i < 5; ++i) b.ue();
    }
    return !b.over();
}

}  // namespace

bool readStRps(Bits& b, int idx, int count, const std::vector<StRps>& sets, StRps& out) {
    const bool predicted = idx != 0 && b.u(1);
    if (predicted) {
        uint32_t deltaIdx = 1;
        if (idx == count) deltaIdx = b.ue() + 1;
        if (deltaIdx > uint32_t(idx)) return false;
        b.u(1);
        if (b.ue() > 32767) return false;
        const StRps& ref = sets[size_t(idx) - deltaIdx];
        out = {};
        for (int j = 0; j <= ref.deltas; ++j) {
            const bool used = b.u(1);
            const bool kept = used || b.u(1);
            if (kept) {
                ++out.deltas;
                if (used) ++out.used;
            }
        }
        return out.deltas <= 16;
    }
    const uint32_t negative = b.ue();
    const uint32_t positive = b.ue();
    if (negative > 16 || positive > 16 || negative + positive > 16) return false;
    out = {};
    out.deltas = int(negative + positive);
    for (uint32_t i = 0; i < negative + positive; ++i) {
        if (b.ue() > 32767) return false;
        out.used += int(b.u(1));
    }
    return true;
}

void skipProfileTierLevel(Bits& b, int maxSubLayersMinus1) {
    b.skip(96);
    std::array<bool, 8> profile{}, level{};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profile[size_t(i)] = b.u(1);
        level[size_t(i)] = b.u(1);
    }
    if (maxSubLayersMinus1 > 0)
        for (int i = maxSubLayersMinus1; i < 8; ++i) b.u(2);
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profile[size_t(i)]) b.skip(88);
        if (level[size_t(i)]) b.skip(8);
    }
}

std::shared_ptr<Sps> readSps(Bits& b) {
    auto sps = std::make_shared<Sps>();
    auto refuse = [&](const char* why) {
        sps->problem = why;
        return sps;
    };
    // Up to the pictures held, a field the walk refuses is noted and the reading goes on, for the
    // picture cap; past them the walk's first refusal ends the reading.
    const char* refusal = nullptr;
    auto note = [&](const char* why) {
        if (!refusal) refusal = why;
    };
    b.u(4);
    const int maxSub = int(b.u(3));
    b.u(1);
    if (maxSub > 6) note("a sequence parameter set it cannot read");
    skipProfileTierLevel(b, maxSub);
    sps->id = b.ue();
    if (sps->id > 15) note("a sequence parameter set it cannot read");
    // Each value is checked as read, unsigned, before any arithmetic on it.
    const uint32_t chroma = b.ue();
    if (chroma > 3) note("a sequence parameter set it cannot read");
    if (chroma > 1) note("4:2:2 or 4:4:4 chroma");
    if (chroma == 3) b.u(1);  // separate_colour_plane_flag
    sps->chromaFormat = int(chroma);
    const uint32_t w = b.ue(), h = b.ue();
    sps->codedWidth = w;
    sps->codedHeight = h;
    sps->sizeRead = !b.over();
    if (b.u(1)) {
        sps->cropLeft = b.ue();
        sps->cropRight = b.ue();
        sps->cropTop = b.ue();
        sps->cropBottom = b.ue();
        sps->cropRead = !b.over();
    }
    const uint32_t depthY = b.ue(), depthC = b.ue();
    if (depthY > 8 || depthC > 8) note("a sequence parameter set it cannot read");
    // Read on past a value out of its range (the cap wants the fields after it): kept within it, so
    // that nothing after overflows.
    sps->bitDepthY = int(std::min<uint32_t>(depthY, 8)) + 8;
    sps->bitDepthC = int(std::min<uint32_t>(depthC, 8)) + 8;
    const uint32_t pocBits = b.ue();
    if (pocBits > 12) note("a sequence parameter set it cannot read");
    sps->log2MaxPocLsb = int(std::min<uint32_t>(pocBits, 12)) + 4;
    const bool ordering = b.u(1);
    for (int i = ordering ? 0 : maxSub; i <= maxSub && !b.over(); ++i) {
        sps->maxDecPicBufferingMinus1 = std::max(sps->maxDecPicBufferingMinus1, b.ue());
        b.ue();
        b.ue();
    }
    sps->picturesRead = !b.over();
    if (refusal) return refuse(refusal);
    const uint32_t minCb = b.ue(), diffCb = b.ue(), minTb = b.ue(), diffTb = b.ue();
    const uint32_t depthInter = b.ue(), depthIntra = b.ue();
    if (b.over() || minCb > 3 || diffCb > 3 || minTb > 3 || diffTb > 3)
        return refuse("a sequence parameter set it cannot read");
    sps->minCbLog2 = int(minCb) + 3;
    sps->ctbLog2 = sps->minCbLog2 + int(diffCb);
    sps->minTbLog2 = int(minTb) + 2;
    sps->maxTbLog2 = sps->minTbLog2 + int(diffTb);
    if (sps->ctbLog2 > 6 || sps->ctbLog2 < 4 || sps->minTbLog2 >= sps->minCbLog2 || sps->maxTbLog2 > 5 ||
        sps->maxTbLog2 > sps->ctbLog2 || depthInter > uint32_t(sps->ctbLog2 - sps->minTbLog2) ||
        depthIntra > uint32_t(sps->ctbLog2 - sps->minTbLog2))
        return refuse("a sequence parameter set it cannot read");
    sps->maxTrDepthInter = int(depthInter);
    sps->maxTrDepthIntra = int(depthIntra);
    if (w == 0 || h == 0 || w > kMaxPictureSide * 4 || h > kMaxPictureSide * 4 ||
        uint64_t{w} * h > kMaxPicturePixels)
        return refuse("a picture past the size cap");
    if (w % (1u << sps->minCbLog2) || h % (1u << sps->minCbLog2))
        return refuse("a sequence parameter set it cannot read");
    sps->width = int(w);
    sps->height = int(h);
    if (b.u(1) && b.u(1) && !skipScalingList(b)) return refuse("a sequence parameter set it cannot read");
    sps->amp = b.u(1);
    sps->sao = b.u(1);
    sps->pcm = b.u(1);
    if (sps->pcm) {
        sps->pcmBitsY = int(b.u(4)) + 1;
        sps->pcmBitsC = int(b.u(4)) + 1;
        const uint32_t pcmMin = b.ue(), pcmDiff = b.ue();
        b.u(1);
        if (pcmMin > 2 || pcmDiff > 2) return refuse("a sequence parameter set it cannot read");
        sps->pcmMinLog2 = int(pcmMin) + 3;
        sps->pcmMaxLog2 = sps->pcmMinLog2 + int(pcmDiff);
        if (sps->pcmMaxLog2 > std::min(5, sps->ctbLog2) || sps->pcmBitsY > sps->bitDepthY ||
            sps->pcmBitsC > sps->bitDepthC)
            return refuse("a sequence parameter set it cannot read");
    }
    const uint32_t sets = b.ue();
    if (sets > 64) return refuse("a sequence parameter set it cannot read");
    sps->rps.resize(sets);
    for (uint32_t i = 0; i < sets; ++i)
        if (!readStRps(b, int(i), int(sets), sps->rps, sps->rps[i]) || b.over())
            return refuse("a sequence parameter set it cannot read");
    sps->longTerm = b.u(1);
    if (sps->longTerm) {
        const uint32_t n = b.ue();
        if (n > 32) return refuse("a sequence parameter set it cannot read");
        for (uint32_t i = 0; i < n; ++i) {
            b.u(sps->log2MaxPocLsb);
            sps->ltUsed.push_back(uint8_t(b.u(1)));
        }
    }
    sps->temporalMvp = b.u(1);
    b.u(1);
    if (b.u(1) && !skipVui(b, maxSub)) return refuse("a sequence parameter set it cannot read");
    if (b.u(1)) {
        if (b.u(1)) return refuse("range extensions");
        if (b.u(7)) return refuse("extensions of the sequence parameter set");
    }
    if (b.over()) return refuse("a sequence parameter set it cannot read");
    const int ctb = 1 << sps->ctbLog2;
    sps->widthCtbs = (sps->width + ctb - 1) / ctb;
    sps->heightCtbs = (sps->height + ctb - 1) / ctb;
    return sps;
}

std::shared_ptr<Pps> readPps(Bits& b) {
    auto pps = std::make_shared<Pps>();
    auto refuse = [&](const char* why) {
        pps->problem = why;
        return pps;
    };
    const uint32_t id = b.ue();
    pps->spsId = b.ue();
    if (id > 63 || pps->spsId > 15) return refuse("a picture parameter set it cannot read");
    pps->dependentSlices = b.u(1);
    pps->outputFlag = b.u(1);
    pps->extraBits = int(b.u(3));
    pps->signHiding = b.u(1);
    pps->cabacInitPresent = b.u(1);
    const uint32_t l0 = b.ue(), l1 = b.ue();
    if (l0 > 14 || l1 > 14) return refuse("a picture parameter set it cannot read");
    pps->numRefL0 = int(l0) + 1;
    pps->numRefL1 = int(l1) + 1;
    const int64_t qp = b.se();
    if (qp < -26 - 48 || qp > 25) return refuse("a picture parameter set it cannot read");
    pps->initQp = int(26 + qp);
    b.u(1);
    pps->transformSkip = b.u(1);
    pps->cuQpDelta = b.u(1);
    if (pps->cuQpDelta) {
        const uint32_t d = b.ue();
        if (d > 3) return refuse("a picture parameter set it cannot read");
        pps->diffCuQpDeltaDepth = int(d);
    }
    const int64_t cb = b.se(), cr = b.se();
    if (cb < -12 || cb > 12 || cr < -12 || cr > 12) return refuse("a picture parameter set it cannot read");
    pps->cbQp = int(cb);
    pps->crQp = int(cr);
    pps->sliceChromaQp = b.u(1);
    pps->weighted = b.u(1);
    pps->weightedBi = b.u(1);
    pps->transquantBypass = b.u(1);
    const bool tiles = b.u(1);
    pps->wpp = b.u(1);
    if (tiles) return refuse("tiles");
    pps->loopAcross = b.u(1);
    if (b.u(1)) {
        pps->deblockOverride = b.u(1);
        pps->deblockDisabled = b.u(1);
        if (!pps->deblockDisabled) {
            b.se();
            b.se();
        }
    }
    if (b.u(1) && !skipScalingList(b)) return refuse("a picture parameter set it cannot read");
    pps->lists = b.u(1);
    if (b.ue() > 4) return refuse("a picture parameter set it cannot read");
    pps->headerExtension = b.u(1);
    if (b.u(1)) {
        if (b.u(1)) return refuse("range extensions");
        if (b.u(7)) return refuse("extensions of the picture parameter set");
    }
    if (b.over()) return refuse("a picture parameter set it cannot read");
    return pps;
}

}  // namespace quintrel::mp4::h265
