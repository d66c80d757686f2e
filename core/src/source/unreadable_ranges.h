#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "source/block_source.h"

namespace quintrel::source {

// The byte ranges of one source that its medium could not read, merged and in order. Safe for
// several threads. Bounded: past kMaxRanges a new range is joined to its nearest neighbour, so
// the record may then also cover some readable bytes between them, never miss unreadable ones.
class UnreadableRanges {
  public:
    static constexpr size_t kMaxRanges = 4096;

    void add(uint64_t offset, uint64_t length);

    // The unreadable parts of [offset, offset+length), in order.
    std::vector<Extent> within(uint64_t offset, uint64_t length) const;
    std::vector<Extent> all() const;
    uint64_t bytes() const;
    bool empty() const;

  private:
    void joinNearest();

    mutable std::mutex _mutex;
    std::map<uint64_t, uint64_t> _ranges;  // start -> end
    uint64_t _bytes = 0;
};

// What a clip says of its bytes that the drive could not read (offsets in the clip), e.g. "64 KiB
// at 12.3 MB cannot be read from the drive"; empty for none.
std::string unreadableReason(const std::vector<Extent>& unreadable);
// How every such reason ends.
inline constexpr const char* kUnreadableSuffix = " cannot be read from the drive";

// An amount of bytes as the reasons name it ("64 KiB", "1.5 MiB").
std::string amountText(uint64_t bytes);
// A position or size on a drive, in the units drives are sold in ("12.3 MB", "64 GB").
std::string positionText(uint64_t bytes);

}  // namespace quintrel::source
