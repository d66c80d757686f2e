#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/picture_decoder.h"

namespace quintrel::media {

// Turns a decoded picture into the JPEG the application shows.
class PictureRenderer {
  public:
    struct Options {
        int width = 320;
        int height = 180;
        bool hatchMissing = true;  // stripe the blocks the data did not produce
        int jpegQuality = 3;       // mjpeg qscale: 2 best .. 31 worst
    };

    // The picture scaled into width x height without distortion: black bars where aspects differ.
    static std::optional<std::vector<uint8_t>> renderJpeg(const DecodedPicture& picture,
                                                          const Options& options, std::string& error);

    // The content rectangle of a w x h picture (with sample aspect sar) fitted into the box.
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    static Rect fit(int width, int height, double sampleAspect, int boxWidth, int boxHeight);

    // The picture scaled into rect of a black boxWidth x boxHeight frame; null (and error) on failure.
    static FramePtr letterbox(const AVFrame& picture, const Rect& rect, int boxWidth, int boxHeight,
                              std::string& error);
    // Stripes the part of the box that shows blocks the picture's data did not produce.
    static void hatchMissing(const DecodedPicture& picture, const Rect& rect, AVFrame& box);
    static std::optional<std::vector<uint8_t>> encodeJpeg(AVFrame& frame, int quality, std::string& error);
};

}  // namespace quintrel::media
