#pragma once
#include <cstdint>
#include <string>

#include "mp4/rbsp.h"

// H.264's sequence and picture parameter sets, read once for every reader of them: the picture
// cap, the decoders' set-up and the slice walk. Each element is checked against its range; the
// first that does not hold is the set's problem, and the fields a lenient reader needs (the
// picture size, the references, the cropping window) are read on past it.
namespace quintrel::mp4 {

// The H.264 profiles whose SPS carries chroma format, bit depths and scaling matrices, as FFmpeg
// reads them: one that skips those fields takes other bits for the picture size and the slices'
// syntax.
bool h264ProfileHasChromaFields(uint32_t profile);

namespace h264 {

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
    uint32_t maxNumRefFrames = 0;
    bool frameMbsOnly = true;
    bool mbAdaptiveFrameField = false;
    bool direct8x8Inference = false;
    uint32_t widthMbs = 0;
    uint32_t heightMapUnits = 0;
    uint32_t heightMbs = 0;  // of a frame, saturated at 32 bits
    // The picture size was read to its end (frame_mbs_only_flag) without a read past the unit.
    bool sizeRead = false;
    // The cropping window, in its units, when it is present and read whole.
    bool cropRead = false;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;

    std::string problem;       // set: the first element out of its range, or a read past the end
    bool unsupported = false;  // the problem is syntax the readers do not follow, not damage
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

    std::string problem;
    bool unsupported = false;
};

// The payload of a set (after its NAL header byte, without its escapes).
Sps readSps(const Rbsp& rbsp);
// A PPS's fields depend on its SPS's bit depth and chroma format.
Pps readPps(const Rbsp& rbsp, const Sps& sps);

}  // namespace h264
}  // namespace quintrel::mp4
