#pragma once
#include <cstdint>

#include "media/avc_bits.h"

// What of H.264's parameter sets the walk of slice data needs, read in full so that a set with
// fields out of range is known as such.
namespace quintrel::media::avc_walk {

struct Sps {
    uint32_t profileIdc = 0;
    uint32_t id = 0;
    uint32_t chromaFormatIdc = 1;  // 0: monochrome, 1: 4:2:0
    uint32_t bitDepthLuma = 8;
    uint32_t bitDepthChroma = 8;
    uint32_t log2MaxFrameNum = 4;
    uint32_t pocType = 0;
    uint32_t log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    bool frameMbsOnly = true;
    bool mbAdaptiveFrameField = false;
    bool direct8x8Inference = false;
    uint32_t widthMbs = 0;
    uint32_t heightMbs = 0;  // of a frame
};

struct Pps {
    uint32_t id = 0;
    uint32_t spsId = 0;
    bool cabac = false;
    bool bottomFieldPicOrderPresent = false;
    uint32_t numRefIdxDefault[2] = {1, 1};
    bool weightedPred = false;
    uint32_t weightedBipredIdc = 0;
    int32_t picInitQp = 26;
    bool deblockingControlPresent = false;
    bool constrainedIntraPred = false;
    bool redundantPicCntPresent = false;
    bool transform8x8Mode = false;
};

// The sequence parameter set's id, read first so that a set can be kept by it.
uint32_t spsIdOf(const Rbsp& rbsp);
uint32_t ppsIdOf(const Rbsp& rbsp);
Sps parseSps(const Rbsp& rbsp);
Pps parsePps(const Rbsp& rbsp, const Sps& sps);

}  // namespace quintrel::media::avc_walk
