#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quintrel::mp4 {

// The largest picture any decoder is opened for. The car records at most 2896x1876; a clip that
// claims more is hostile or damaged, and decoding it would cost gigabytes and minutes.
constexpr uint32_t kMaxPictureSide = 4096;
constexpr uint64_t kMaxPicturePixels = uint64_t{kMaxPictureSide} * kMaxPictureSide;

struct PictureSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// What a sequence parameter set announces.
struct SpsInfo {
    uint32_t id = 0;
    PictureSize coded;      // what a decoder allocates for each picture
    PictureSize shown;      // after the cropping window
    uint32_t pictures = 1;  // pictures a decoder of it may hold at once: references, output, current
    uint64_t heldPixels() const {
        // Sides past any cap saturate, so the product cannot wrap.
        return std::min<uint64_t>(coded.width, 1u << 20) * std::min<uint64_t>(coded.height, 1u << 20) *
               pictures;
    }
};

// The parameter sets (VPS/SPS/PPS without start codes) of an avcC or hvcC record, or of extradata
// that is already an Annex B byte stream.
// `whole`, when given, says whether every unit the record counts lies within it.
std::vector<std::vector<uint8_t>> parameterSetsOfRecord(bool hevc, const uint8_t* data, size_t size,
                                                        bool* whole = nullptr);

// What a sequence parameter set (a NAL unit with its header) announces; nullopt for any other
// unit or one that cannot be read.
std::optional<SpsInfo> readSps(bool hevc, const uint8_t* nal, size_t size);
// Its coded picture size.
std::optional<PictureSize> spsPictureSize(bool hevc, const uint8_t* nal, size_t size);

// The parameter sets a decoder holds as it reads a stream, kept by id as FFmpeg keeps them (an
// id defined again keeps the largest coded size and picture count any of its sets announced), and
// the SPS the slices activate through their PPS: only an activated SPS makes a decoder allocate
// pictures, so an unused one claiming any size costs nothing, while one that arrives inside the
// media counts as much as the record's.
class ParameterSets {
  public:
    explicit ParameterSets(bool hevc) : _hevc(hevc) {}

    void addAll(const std::vector<std::vector<uint8_t>>& units);
    // One NAL unit with its header; for a slice, the SPS it activates.
    std::optional<SpsInfo> add(const uint8_t* nal, size_t size);
    // The NAL units of one sample, each after a big-endian length of lengthSize bytes (1 to 4), or
    // after start codes when lengthSize is 0; why not to decode it when one of its slices
    // activates a picture past the cap.
    std::optional<std::string> addSample(const uint8_t* data, size_t size, int lengthSize);

    // The SPS the PPS held point to, or every SPS held when no PPS is: what slices may activate.
    std::vector<SpsInfo> candidates() const;
    // Why not to open a decoder: a candidate past the cap.
    std::optional<std::string> candidateTooLarge() const;
    // The SPS the last slice activated, else the largest candidate.
    std::optional<SpsInfo> current() const;
    // The most pixels a decoder fed these sets holds: the largest candidate or activated SPS.
    uint64_t heldPixels() const;

  private:
    bool _hevc;
    std::map<uint32_t, SpsInfo> _sps;   // by id
    std::map<uint32_t, uint32_t> _pps;  // PPS id to SPS id
    std::optional<SpsInfo> _active;
    uint64_t _mostActivated = 0;
};

// Whether a reason is one of pictureTooLarge's.
bool isPictureTooLarge(const std::string& reason);

// Why not to decode a picture of this coded size: past the cap; nullopt when it fits.
std::optional<std::string> codedTooLarge(PictureSize coded);

// Why a picture must not be decoded: a coded size past the cap, read from an SPS that the
// parameter sets' PPS point to (any SPS when there is no PPS); nullopt when it fits. The sizes a
// container declares bound nothing: the decoder allocates what the SPS says.
std::optional<std::string> pictureTooLarge(bool hevc, const std::vector<std::vector<uint8_t>>& parameterSets);
// The same for an avcC/hvcC record.
std::optional<std::string> recordPictureTooLarge(bool hevc, const uint8_t* record, size_t size);

// The NAL length size of an avcC/hvcC record (1 to 4); 4 when the record does not say.
int recordNalLengthSize(bool hevc, const uint8_t* record, size_t size);

}  // namespace quintrel::mp4
