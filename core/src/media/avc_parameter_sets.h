#pragma once
#include <cstdint>

#include "media/avc_bits.h"
#include "mp4/h264_parameter_sets.h"

// H.264's parameter sets as the walk of slice data takes them, through the one reader of them the
// picture cap uses too: a set with a field out of range, or one the walk does not follow, stops
// the walk.
namespace quintrel::media::avc_walk {

using mp4::h264::Pps;
using mp4::h264::Sps;

// The sequence parameter set's id, read first so that a set can be kept by it.
uint32_t spsIdOf(const Rbsp& rbsp);
uint32_t ppsIdOf(const Rbsp& rbsp);
Sps parseSps(const Rbsp& rbsp);
Pps parsePps(const Rbsp& rbsp, const Sps& sps);

}  // namespace quintrel::media::avc_walk
