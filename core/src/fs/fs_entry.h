#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source/block_source.h"

namespace quintrel::fs {

using source::Extent;

// none: a source read without a file system (see unreadableVolume).
enum class FsType { fat12, fat16, fat32, exfat, none };

// "FAT12", "FAT16", "FAT32", "exFAT", "none".
const char* fsTypeName(FsType type);

// A directory-entry time as the volume stores it: FAT keeps local wall time without a
// zone; exFAT may add the offset from UTC.
struct FsTimestamp {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    std::optional<int> utcOffsetMinutes;

    // "YYYY-MM-DDTHH:MM:SS.mmm", with "+HH:MM" when the offset is known.
    std::string toIso() const;
    friend bool operator==(const FsTimestamp&, const FsTimestamp&) = default;
};

enum class ChainState {
    empty,     // no data: size 0 or no first cluster
    resolved,  // extents cover the whole size (FAT chain, or contiguous for exFAT NoFatChain)
    unknown,   // deleted FAT entry: its chain was zeroed; assume contiguity from firstCluster
    broken,    // the chain ends early, loops, leaves the volume or meets a free cluster;
               // extents hold what was resolved before that
};

const char* chainStateName(ChainState state);

struct FsEntry {
    std::string name;       // UTF-8: the long name when one matches, else the 8.3 name
    std::string shortName;  // FAT 8.3 name ("" on exFAT); a deleted entry's lost first byte is '_'
    std::string path;       // full path inside the volume: "/TeslaCam/RecentClips/x.mp4"
    bool isDirectory = false;
    bool deleted = false;                // the entry itself is marked deleted
    bool underDeletedDirectory = false;  // found by walking into a deleted directory
    // False when the name was partly lost: a deleted FAT entry without a matching long name.
    bool nameComplete = true;

    uint64_t size = 0;             // FAT file size; exFAT DataLength (0 for FAT directories)
    uint64_t validDataLength = 0;  // exFAT ValidDataLength; equals size on FAT
    uint32_t firstCluster = 0;
    uint32_t attributes = 0;  // FAT attribute bits (0x01 read-only ... 0x10 directory, 0x20 archive)
    bool noFatChain = false;  // exFAT: the data is contiguous and the FAT is not used
    // exFAT: the DataLength a live entry claimed when its allocation cannot hold it; size then
    // holds only what its allocated clusters can (0: the size was believable).
    uint64_t claimedSize = 0;

    ChainState chain = ChainState::empty;
    // Byte ranges of the whole source (partition offset included), in file order; their
    // lengths add up to size when chain is resolved. A FAT directory (size 0) lists its
    // whole cluster chain.
    std::vector<Extent> extents;
    std::string chainProblem;  // why chain is broken, for logs
    // The allocation table could not be read along the chain: extents take the rest of the file as
    // contiguous from there, to be proven by its content.
    bool chainUnreadable = false;
    // A cluster of this live entry is also claimed by an entry walked earlier.
    bool crossLinked = false;
    // For a deleted entry: clusters of its resolved or assumed range that the FAT or the
    // allocation bitmap now shows in use (0 means its data may still be intact).
    uint32_t clustersNowInUse = 0;

    std::optional<FsTimestamp> created;
    std::optional<FsTimestamp> modified;
    std::optional<FsTimestamp> accessed;

    // Where the entry's directory records lie on the source, for the orphan search.
    uint64_t entryOffset = 0;
    uint32_t entryBytes = 0;
};

}  // namespace quintrel::fs
