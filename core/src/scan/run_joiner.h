#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mp4/byte_source.h"

namespace quintrel::scan {

// Byte ranges [begin, end) of the source known to hold other data (live files, other clips), sorted and
// merged: no run of the clip being joined may lie there.
using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;
ByteRanges mergeRanges(ByteRanges ranges);

// What a search for a clip's runs may spend: shared by all the clips of one scan, which are searched
// one after another, so that the same drive gives the same joins on any machine. The deadline is
// only a safety net against a drive that stops answering: a clip it leaves is not checked.
struct JoinBudget {
    uint64_t readBytes = 512ull << 20;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool outOfTime() const { return std::chrono::steady_clock::now() >= deadline; }
    bool spent() const { return readBytes == 0 || outOfTime(); }
    void charge(uint64_t n) { readBytes -= std::min(readBytes, n); }
};

// Finds where a clip written in runs around other data continues, and proves it: the clip's movie
// index, wherever it lies, gives every sample's offset and size, and in the joined bytes each sample
// must be length-prefixed NAL units of the codec that fill it exactly.
struct RunJoinOptions {
    uint64_t clusterSize = 0;
    // The offset of the first data cluster: runs start on cluster boundaries counted from it.
    uint64_t dataBegin = 0;
    // The clip's length from its directory record; 0 for a carved head, whose index is then looked for
    // where its media box ends and gives the length by its own size.
    uint64_t knownLength = 0;
    // Source offset past which no run can lie (the end of the volume's data).
    uint64_t searchEnd = 0;
    // How far past the first run a run is looked for, cluster by cluster.
    uint64_t maxGapBytes = 256ull << 20;
    // Other data: live files' clusters, other clips' extents and first clusters.
    const ByteRanges* foreign = nullptr;
    // Where every movie index header in the free clusters lies, sorted (source offsets of their
    // boxes); nullptr when not known, and each cluster is read instead.
    const std::vector<uint64_t>* indexHeaders = nullptr;
    // Two runs, or three (a clip written around two others).
    size_t maxRuns = 3;
    // Reads spent on this one clip.
    uint64_t maxReadBytes = 96ull << 20;
};

struct RunJoinResult {
    // The runs, when every sample of the clip checks out where they put it.
    std::optional<std::vector<mp4::Extent>> proven;
    // Without a proof: the first run and the run that holds the clip's index, whose frames only partly
    // check out (the rest was overwritten, or lies where no search found it).
    std::optional<std::vector<mp4::Extent>> unproven;
    // Why no join proved, in the user's words.
    std::string problem;
    // The search was stopped by the safety net on time, not by its budget: nothing was decided.
    bool outOfTime = false;
    // The clip's index was looked for in free clusters (its place was known).
    bool indexLooked = false;
    uint64_t bytesRead = 0;
};

RunJoinResult joinRuns(const mp4::ByteSource& source, uint64_t start, const RunJoinOptions& options,
                       JoinBudget& budget);

// Whether the clip laid out by extents is whole: its boxes end at length, and every sample of its index
// is valid NAL units where the index puts it.
bool layoutProven(const mp4::ByteSource& source, const std::vector<mp4::Extent>& extents, uint64_t length);

}  // namespace quintrel::scan
