#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mp4/rbsp.h"

// H.265's sequence and picture parameter sets, read once for every reader of them: the picture
// cap, the decoders' set-up and the slice walk. They are read in full, so that a set with fields
// out of range, or of a kind the walk does not follow, is known as such; the fields the picture cap
// needs (the picture size, the cropping window, the pictures held) are read on past such a field.
namespace quintrel::mp4::h265 {

struct StRps {
    int deltas = 0;  // NumDeltaPocs
    int used = 0;    // pictures used by the current one
};

struct Sps {
    std::string problem;  // set: the walk does not follow streams of it
    uint32_t id = 0;
    // The coded picture size as read, before any check; sizeRead: without a read past the unit.
    uint32_t codedWidth = 0, codedHeight = 0;
    bool sizeRead = false;
    // The conformance window, in its units, when present and read whole.
    bool cropRead = false;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    // The most sps_max_dec_pic_buffering_minus1 of the sub-layers, when read whole.
    bool picturesRead = false;
    uint32_t maxDecPicBufferingMinus1 = 0;
    int chromaFormat = 1;
    int width = 0, height = 0;
    int bitDepthY = 8, bitDepthC = 8;
    int log2MaxPocLsb = 4;
    int minCbLog2 = 3, ctbLog2 = 4, minTbLog2 = 2, maxTbLog2 = 5;
    int maxTrDepthInter = 0, maxTrDepthIntra = 0;
    bool amp = false, sao = false, pcm = false;
    int pcmBitsY = 8, pcmBitsC = 8, pcmMinLog2 = 3, pcmMaxLog2 = 3;
    std::vector<StRps> rps;
    bool longTerm = false;
    std::vector<uint8_t> ltUsed;
    bool temporalMvp = false;
    int widthCtbs = 0, heightCtbs = 0;
    int ctbs() const { return widthCtbs * heightCtbs; }
};

struct Pps {
    std::string problem;
    uint32_t spsId = 0;
    bool dependentSlices = false, outputFlag = false;
    int extraBits = 0;
    bool signHiding = false, cabacInitPresent = false;
    int numRefL0 = 1, numRefL1 = 1;
    int initQp = 26;
    bool transformSkip = false, cuQpDelta = false;
    int diffCuQpDeltaDepth = 0;
    int cbQp = 0, crQp = 0;
    bool sliceChromaQp = false, weighted = false, weightedBi = false, transquantBypass = false;
    bool wpp = false, loopAcross = false, deblockOverride = false, deblockDisabled = false;
    bool lists = false, headerExtension = false;
};

// A short-term reference picture set; idx == count for the one a slice header carries.
using Bits = BitReader;

bool readStRps(Bits& b, int idx, int count, const std::vector<StRps>& sets, StRps& out);
void skipProfileTierLevel(Bits& b, int maxSubLayersMinus1);
std::shared_ptr<Sps> readSps(Bits& b);
std::shared_ptr<Pps> readPps(Bits& b);

}  // namespace quintrel::mp4::h265
