#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quintrel::media {

// Why FFmpeg's decoder does not start with a clip's decoder configuration (its avcC or hvcC
// record); nullopt when it starts. Asked once per set-up in this process: a drive's clips share a
// handful, so the listing can afford to open each one. Nothing is decoded.
std::optional<std::string> decoderSetupRefusal(bool hevc, const std::vector<uint8_t>& record);

}  // namespace quintrel::media
