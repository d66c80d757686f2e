#include "mp4/h264_parameter_sets.h"

#include <algorithm>
#include <iterator>

namespace quintrel::mp4 {

bool h264ProfileHasChromaFields(uint32_t profile) {
    static constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44,  83,  86,
                                             118, 128, 138, 139, 134, 135, 144};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

namespace h264 {

namespace {

void skipScalingList(FieldReader& r, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = ((last + r.se("delta_scale", -128, 127)) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

void skipScalingMatrix(FieldReader& r, int lists) {
    for (int i = 0; i < lists; ++i)
        if (r.flag()) skipScalingList(r, i < 6 ? 16 : 64);
}

template <typename Set>
void keepProblem(const FieldReader& r, Set& set) {
    set.problem = r.problem();
    set.unsupported = r.isUnsupported();
}

}  // namespace

Sps readSps(const Rbsp& rbsp) {
    BitReader bits(rbsp);
    FieldReader r(bits);
    Sps s;
    s.profileIdc = r.u(8);
    r.u(16);  // constraint flags, level
    s.id = r.ue("seq_parameter_set_id", 31);
    if (h264ProfileHasChromaFields(s.profileIdc)) {
        s.chromaFormatIdc = r.ue("chroma_format_idc", 3);
        if (s.chromaFormatIdc == 3 && r.flag()) r.unsupported("separate colour planes");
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
        const uint32_t cycle = r.ue("num_ref_frames_in_pic_order_cnt_cycle", 255);
        if (cycle > 255) {
            keepProblem(r, s);
            return s;
        }
        for (uint32_t i = 0; i < cycle && !bits.over(); ++i)
            r.se("offset_for_ref_frame", INT32_MIN + 1, INT32_MAX);
    }
    s.maxNumRefFrames = r.ue("max_num_ref_frames", 16);
    r.flag();  // gaps_in_frame_num_value_allowed_flag
    s.widthMbs = uint32_t(r.ue("pic_width_in_mbs_minus1") + uint64_t{1});
    s.heightMapUnits = uint32_t(r.ue("pic_height_in_map_units_minus1") + uint64_t{1});
    s.frameMbsOnly = r.flag();
    s.sizeRead = !bits.over();
    s.heightMbs =
        uint32_t(std::min<uint64_t>(uint64_t{s.heightMapUnits} * (s.frameMbsOnly ? 1 : 2), UINT32_MAX));
    if (!s.frameMbsOnly) s.mbAdaptiveFrameField = r.flag();
    s.direct8x8Inference = r.flag();
    keepProblem(r, s);
    // The cropping window sets no element the slices are parsed by; a read past the unit in it is
    // no problem of the set's.
    if (bits.bit()) {
        s.cropLeft = bits.ue();
        s.cropRight = bits.ue();
        s.cropTop = bits.ue();
        s.cropBottom = bits.ue();
        s.cropRead = !bits.over();
    }
    return s;
}

Pps readPps(const Rbsp& rbsp, const Sps& sps) {
    BitReader bits(rbsp);
    FieldReader r(bits);
    Pps p;
    p.id = r.ue("pic_parameter_set_id", 255);
    p.spsId = r.ue("seq_parameter_set_id", 31);
    p.cabac = r.flag();
    p.bottomFieldPicOrderPresent = r.flag();
    if (r.ue("num_slice_groups_minus1", 7) > 0) {
        r.unsupported("slice groups (flexible macroblock order)");
        keepProblem(r, p);
        return p;
    }
    p.numRefIdxDefault[0] = 1 + r.ue("num_ref_idx_l0_default_active_minus1", 31);
    p.numRefIdxDefault[1] = 1 + r.ue("num_ref_idx_l1_default_active_minus1", 31);
    p.weightedPred = r.flag();
    p.weightedBipredIdc = r.u(2);
    if (p.weightedBipredIdc > 2) r.damaged("weighted_bipred_idc is 3");
    const int32_t qpBdOffset = 6 * int32_t(sps.bitDepthLuma - 8);
    p.picInitQp = int32_t(26 + r.se("pic_init_qp_minus26", -(26 + qpBdOffset), 25));
    r.se("pic_init_qs_minus26", -26, 25);
    r.se("chroma_qp_index_offset", -12, 12);
    p.deblockingControlPresent = r.flag();
    p.constrainedIntraPred = r.flag();
    p.redundantPicCntPresent = r.flag();
    if (bits.moreData()) {
        p.transform8x8Mode = r.flag();
        if (r.flag()) skipScalingMatrix(r, 6 + (p.transform8x8Mode ? (sps.chromaFormatIdc != 3 ? 2 : 6) : 0));
        r.se("second_chroma_qp_index_offset", -12, 12);
    }
    keepProblem(r, p);
    return p;
}

}  // namespace h264
}  // namespace quintrel::mp4
