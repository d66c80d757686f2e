#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "source/block_source.h"

namespace quintrel::source {

// What a clip says of its bytes that the drive could not read (offsets in the clip), e.g. "64 KiB
// at 12.3 MB cannot be read from the drive"; empty for none.
std::string unreadableReason(const std::vector<Extent>& unreadable);
// How every such reason ends.
inline constexpr const char* kUnreadableSuffix = " cannot be read from the drive";

// What the metadata trust says of a drive's unreadable parts (offsets on the drive), e.g. "36 KiB of
// the drive cannot be read (9 places, the first at 12.3 MB)", with how much of it lies in
// [structuresStart, structuresEnd), the boot sectors and allocation tables; empty for none.
std::string driveUnreadableText(const std::vector<Extent>& unreadable, uint64_t structuresStart,
                                uint64_t structuresEnd);

// An amount of bytes as the reasons name it ("64 KiB", "1.5 MiB").
std::string amountText(uint64_t bytes);
// A position or size on a drive, in the units drives are sold in ("12.3 MB", "64 GB").
std::string positionText(uint64_t bytes);

}  // namespace quintrel::source
