#pragma once
#include "media/hevc_bits.h"
#include "mp4/h265_parameter_sets.h"

// The walk reads H.265's parameter sets through the one reader of them the picture cap uses too.
namespace quintrel::media::hevc_walk {

using mp4::h265::Pps;
using mp4::h265::readPps;
using mp4::h265::readSps;
using mp4::h265::readStRps;
using mp4::h265::skipProfileTierLevel;
using mp4::h265::Sps;
using mp4::h265::StRps;

}  // namespace quintrel::media::hevc_walk
