#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "mp4/byte_source.h"

namespace quintrel::scan {

// Finds where a clip written in two runs around other data continues, from its own structure:
// its media box says where the movie index must follow, the index found further on says how far
// the second run was moved, and the sample tables say at which cluster the runs join.
struct RunJoinOptions {
    uint64_t clusterSize = 0;
    // The clip's length from its directory record; the search needs it to trust an index.
    uint64_t knownLength = 0;
    // Source offset past which the second run cannot lie (the end of the volume's data).
    uint64_t searchEnd = 0;
    // The largest gap tried between the runs; other clips in between are far smaller.
    uint64_t maxGapBytes = 256ull << 20;
};

// The clip's two extents when they make an intact clip, else nullopt.
std::optional<std::vector<mp4::Extent>> joinRunsAroundGap(const mp4::ByteSource& source, uint64_t start,
                                                          const RunJoinOptions& options);

}  // namespace quintrel::scan
