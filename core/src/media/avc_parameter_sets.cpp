#include "media/avc_parameter_sets.h"

#include <string>

#include "mp4/picture_size.h"

namespace quintrel::media::avc_walk {

uint32_t spsIdOf(const Rbsp& rbsp) {
    HeaderReader r(rbsp.bytes.data(), rbsp.size);
    r.u(24);
    return r.ue("seq_parameter_set_id", 31);
}

uint32_t ppsIdOf(const Rbsp& rbsp) {
    HeaderReader r(rbsp.bytes.data(), rbsp.size);
    return r.ue("pic_parameter_set_id", 255);
}

Sps parseSps(const Rbsp& rbsp) {
    Sps s = mp4::h264::readSps(rbsp);
    if (!s.problem.empty()) throw WalkStop{s.unsupported, s.problem};
    const uint64_t heightMbs = uint64_t{s.heightMapUnits} * (s.frameMbsOnly ? 1 : 2);
    // Either side past the cap in macroblocks is past it in pixels too, and keeps the product small.
    if (s.widthMbs > mp4::kMaxPictureSide || heightMbs > mp4::kMaxPictureSide ||
        uint64_t{s.widthMbs} * 16 * heightMbs * 16 > mp4::kMaxPicturePixels) {
        unsupportedBy("a picture of " + std::to_string(uint64_t{s.widthMbs} * 16) + "x" +
                      std::to_string(heightMbs * 16) + " is past the largest walked");
    }
    return s;
}

Pps parsePps(const Rbsp& rbsp, const Sps& sps) {
    Pps p = mp4::h264::readPps(rbsp, sps);
    if (!p.problem.empty()) throw WalkStop{p.unsupported, p.problem};
    return p;
}

}  // namespace quintrel::media::avc_walk
