#pragma once
#include "mp4/rbsp.h"

// Reading the bits of an H.265 NAL unit once its emulation prevention bytes are taken out.
namespace quintrel::media::hevc_walk {

// A unit without its escapes, which map its bytes back to stored offsets.
using Rbsp = mp4::Rbsp;
// Exp-Golomb and fixed-length reads; reading past the end gives zeros and marks the reader.
using Bits = mp4::BitReader;

}  // namespace quintrel::media::hevc_walk
