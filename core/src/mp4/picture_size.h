#pragma once
#include <cstddef>
#include <cstdint>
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

// The parameter sets (VPS/SPS/PPS without start codes) of an avcC or hvcC record, or of extradata
// that is already an Annex B byte stream.
std::vector<std::vector<uint8_t>> parameterSetsOfRecord(bool hevc, const uint8_t* data, size_t size);

// The coded picture size a sequence parameter set announces (a NAL unit with its header);
// nullopt for any other unit or one that cannot be read.
std::optional<PictureSize> spsPictureSize(bool hevc, const uint8_t* nal, size_t size);

// Whether a reason is one of pictureTooLarge's.
bool isPictureTooLarge(const std::string& reason);

// Why a picture must not be decoded: a size past the cap, read from any SPS among the parameter
// sets or declared by the container; nullopt when it fits.
std::optional<std::string> pictureTooLarge(bool hevc, const std::vector<std::vector<uint8_t>>& parameterSets,
                                           PictureSize declared = {});
// The same for an avcC/hvcC record.
std::optional<std::string> recordPictureTooLarge(bool hevc, const uint8_t* record, size_t size,
                                                 PictureSize declared = {});

}  // namespace quintrel::mp4
