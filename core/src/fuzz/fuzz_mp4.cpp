#include <cstddef>
#include <cstdint>
#include <span>

#include "mp4/box_walker.h"
#include "mp4/clip_validator.h"
#include "mp4/movie_parser.h"
#include "mp4/picture_size.h"

using namespace quintrel::mp4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryByteSource source(std::span<const uint8_t>(data, size));
    BoxWalker::walkTopLevel(source, size);
    MovieParser::parse(data, size);
    BoxWalker::children(data, size);
    for (SampleCheck check : {SampleCheck::sampled, SampleCheck::full}) {
        ValidateOptions options;
        options.check = check;
        ClipValidator::validate(source, options);
    }
    // The input read as parameter sets of either codec.
    for (bool hevc : {false, true}) {
        recordPictureTooLarge(hevc, data, size);
        spsPictureSize(hevc, data, size);
        // And as a sample's NAL units, after lengths and after start codes.
        for (int lengthSize : {0, 1, 2, 4}) {
            ParameterSets sets(hevc);
            sets.addSample(data, size, lengthSize);
            sets.candidateTooLarge();
            sets.heldPixels();
        }
    }
    if (auto movie = MovieParser::parse(data, size)) {
        std::vector<SampleRange> samples;
        std::string problem;
        for (const auto& t : movie->tracks) t.resolveSamples(samples, problem, size);
    }
    return 0;
}
