#pragma once
#include <array>
#include <cstdint>

#include "media/cabac_engine.h"

// The context variables of H.265's arithmetic decoder and their initialisation.
namespace quintrel::media::hevc_walk {

// Context variables, in this order.
enum : int {
    kSaoMerge = 0,
    kSaoType = 1,
    kSplitCu = 2,
    kTqBypass = 5,
    kSkip = 6,
    kQpDelta = 9,
    kPredMode = 11,
    kPartMode = 12,
    kPrevIntra = 16,
    kChromaMode = 17,
    kMergeFlag = 18,
    kMergeIdx = 19,
    kInterPred = 20,
    kRefIdx = 25,
    kMvdGt0 = 27,
    kMvdGt1 = 28,
    kMvp = 29,
    kRootCbf = 30,
    kSplitTu = 31,
    kCbfLuma = 34,
    kCbfChroma = 36,
    kTskip = 40,
    kLastX = 42,
    kLastY = 60,
    kCsbf = 78,
    kSig = 82,
    kGt1 = 124,
    kGt2 = 148,
    kContexts = 154,
};

using Contexts = std::array<CabacState, kContexts>;

// The contexts' initial states for an initialisation type (0 to 2) and a slice's QP.
void initContexts(Contexts& ctx, int initType, int qp);

}  // namespace quintrel::media::hevc_walk
