#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace quintrel::media {

// A thumbnail's layout in a few numbers: a 16x9 grid of luma normalised for light, and of chroma.
// Cameras differ in where sky, road and car body sit, which is what the grid keeps.
class ThumbnailFeatures {
  public:
    static constexpr int kColumns = 16;
    static constexpr int kRows = 9;
    static constexpr size_t kSize = size_t(kColumns) * kRows * 3;

    static std::optional<std::vector<float>> fromJpeg(const std::vector<uint8_t>& jpeg);
    static float distance(const std::vector<float>& a, const std::vector<float>& b);
};

}  // namespace quintrel::media
