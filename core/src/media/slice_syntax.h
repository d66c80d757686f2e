#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quintrel::media {

// What walking the entropy-coded syntax of a frame's slices found. Bytes that are not the slice's
// own send the walk astray: an element out of its range, or coded blocks that end before or after
// the slice's bits do. A decoder reads on through them; the walk does not.
struct SliceSyntax {
    enum class Result {
        whole,        // every slice parsed to its last coded block, which ends where its bits end
        damaged,      // problem says where and what did not hold
        unsupported,  // a coding tool the walk does not follow; problem names it
    };
    Result result = Result::unsupported;
    std::string problem;
};

// Walks the slices of one stream's frames, holding its parameter sets as a decoder does. Parsing
// needs no reference pictures, so any frame can be walked alone.
class SliceSyntaxWalker {
  public:
    virtual ~SliceSyntaxWalker() = default;
    // One NAL unit with its header and its escapes, as stored: parameter sets are kept, others
    // ignored.
    virtual void addUnit(const uint8_t* nal, size_t size) = 0;
    // The NAL units of one sample, each after a big-endian length of lengthSize bytes (1 to 4);
    // parameter sets among them are kept as addUnit keeps them.
    virtual SliceSyntax walkSample(const uint8_t* data, size_t size, int lengthSize) = 0;
};

// nullptr where no walk is written for the codec.
std::unique_ptr<SliceSyntaxWalker> makeHevcSliceSyntaxWalker();
std::unique_ptr<SliceSyntaxWalker> makeAvcSliceSyntaxWalker();
inline std::unique_ptr<SliceSyntaxWalker> makeSliceSyntaxWalker(bool hevc) {
    return hevc ? makeHevcSliceSyntaxWalker() : makeAvcSliceSyntaxWalker();
}

}  // namespace quintrel::media
