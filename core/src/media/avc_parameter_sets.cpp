#include "media/avc_parameter_sets.h"

#include <string>

#include "mp4/picture_size.h"

namespace quintrel::media::avc_walk {

namespace {

void skipScalingList(HeaderReader& r, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int delta = r.se("delta_scale", -128, 127);
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

void skipScalingMatrix(HeaderReader& r, int lists) {
    for (int i = 0; i < lists; ++i) {
        if (r.flag()) skipScalingList(r, i < 6 ? 16 : 64);
    }
}

}  // namespace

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
    HeaderReader r(rbsp.bytes.data(), rbsp.size);
    Sps s;
    s.profileIdc = r.u(8);
    r.u(16);  // constraint flags, level
    s.id = r.ue("seq_parameter_set_id", 31);
    if (mp4::h264ProfileHasChromaFields(s.profileIdc)) {
        s.chromaFormatIdc = r.ue("chroma_format_idc", 3);
        if (s.chromaFormatIdc == 3 && r.flag()) unsupportedBy("separate colour planes");
        s.bitDepthLuma = 8 + r.ue("bit_depth_luma_minus8", 6);
        s.bitDepthChroma = 8 + r.ue("bit_depth_chroma_minus8", 6);
        r.flag();  // qpprime_y_zero_transform_bypass_flag
        if (r.flag()) skipScalingMatrix(r, s.chromaFormatIdc != 3 ? 8 : 12);
    }
    s.log2MaxFrameNum = 4 + r.ue("log2_max_frame_num_minus4", 12);
    s.pocType = r.ue("pic_order_cnt_type", 2);
    if (s.pocType == 0) {
        s.log2MaxPocLsb = 4 + r.ue("log2_max_pic_order_cnt_lsb_minus4", 12);
    } else if (s.pocType == 1) {
        s.deltaPicOrderAlwaysZero = r.flag();
        r.se("offset_for_non_ref_pic", INT32_MIN + 1, INT32_MAX);
        r.se("offset_for_top_to_bottom_field", INT32_MIN + 1, INT32_MAX);
        uint32_t cycle = r.ue("num_ref_frames_in_pic_order_cnt_cycle", 255);
        for (uint32_t i = 0; i < cycle; ++i) r.se("offset_for_ref_frame", INT32_MIN + 1, INT32_MAX);
    }
    r.ue("max_num_ref_frames", 16);
    r.flag();  // gaps_in_frame_num_value_allowed_flag
    uint32_t widthMbs = r.ue("pic_width_in_mbs_minus1") + uint64_t{1};
    uint32_t heightMapUnits = r.ue("pic_height_in_map_units_minus1") + uint64_t{1};
    s.frameMbsOnly = r.flag();
    if (!s.frameMbsOnly) s.mbAdaptiveFrameField = r.flag();
    s.direct8x8Inference = r.flag();
    uint64_t heightMbs = uint64_t{heightMapUnits} * (s.frameMbsOnly ? 1 : 2);
    // Either side past the cap in macroblocks is past it in pixels too, and keeps the product small.
    if (widthMbs > mp4::kMaxPictureSide || heightMbs > mp4::kMaxPictureSide ||
        uint64_t{widthMbs} * 16 * heightMbs * 16 > mp4::kMaxPicturePixels) {
        unsupportedBy("a picture of " + std::to_string(uint64_t{widthMbs} * 16) + "x" +
                      std::to_string(heightMbs * 16) + " is past the largest walked");
    }
    s.widthMbs = widthMbs;
    s.heightMbs = uint32_t(heightMbs);
    // The cropping window and the VUI say nothing the slices are parsed by.
    return s;
}

Pps parsePps(const Rbsp& rbsp, const Sps& sps) {
    HeaderReader r(rbsp.bytes.data(), rbsp.size);
    Pps p;
    p.id = r.ue("pic_parameter_set_id", 255);
    p.spsId = r.ue("seq_parameter_set_id", 31);
    p.cabac = r.flag();
    p.bottomFieldPicOrderPresent = r.flag();
    if (r.ue("num_slice_groups_minus1", 7) > 0) unsupportedBy("slice groups (flexible macroblock order)");
    p.numRefIdxDefault[0] = 1 + r.ue("num_ref_idx_l0_default_active_minus1", 31);
    p.numRefIdxDefault[1] = 1 + r.ue("num_ref_idx_l1_default_active_minus1", 31);
    p.weightedPred = r.flag();
    p.weightedBipredIdc = r.u(2);
    if (p.weightedBipredIdc > 2) damagedBy("weighted_bipred_idc is 3");
    int32_t qpBdOffset = 6 * int32_t(sps.bitDepthLuma - 8);
    p.picInitQp = 26 + r.se("pic_init_qp_minus26", -(26 + qpBdOffset), 25);
    r.se("pic_init_qs_minus26", -26, 25);
    r.se("chroma_qp_index_offset", -12, 12);
    p.deblockingControlPresent = r.flag();
    p.constrainedIntraPred = r.flag();
    p.redundantPicCntPresent = r.flag();
    if (r.moreData()) {
        p.transform8x8Mode = r.flag();
        if (r.flag()) skipScalingMatrix(r, 6 + (p.transform8x8Mode ? (sps.chromaFormatIdc != 3 ? 2 : 6) : 0));
        r.se("second_chroma_qp_index_offset", -12, 12);
    }
    return p;
}

}  // namespace quintrel::media::avc_walk
