/*
 * Mounts an exFAT volume and finds the clusters of its live and deleted files, going on with what
 * is left when structures are damaged. mount picks a boot region, cuts the geometry to what the
 * source holds, sets up the FAT cache and then has the root's system records loaded, which fills
 * the allocation bitmap. Folders go from a directory span to parseDirectory, and chainOf turns the
 * resulting entries into extents. checkSize depends on the bitmap having been read. Damaged entry
 * sets are recorded from const methods, under a mutex of their own.
 */
#include "fs/exfat_file_system.h"

#include <algorithm>
#include <cstring>

#include "fs/byte_order.h"
#include "fs/dos_time.h"
#include "fs/utf16_text.h"
#include "source/source_error.h"

namespace quintrel::fs {

namespace {

using source::SourceError;
using source::SourceErrorKind;

constexpr size_t kEntry = 32;
constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;  // exFAT's own limit
// What is read of a live folder: one written past the limit still names its files. It is read a
// window at a time, so this bounds the time a folder takes, not memory.
constexpr uint64_t kMaxReadDirectoryBytes = 512ull << 20;
// Applies where a lost chain may be replaced by a contiguous guess, so a stale size cannot draw in
// a long stretch of other files' clusters.
constexpr uint64_t kMaxDeletedDirectoryBytes = 4ull << 20;

constexpr uint8_t kFile = 0x85, kStream = 0xC0, kName = 0xC1;
constexpr uint8_t kBitmap = 0x81, kUpcase = 0x82, kLabel = 0x83;

// The upper half of the stamp is the date, the lower half the time. Bit 7 of utc marks the offset
// as valid, and the other seven bits are a signed count of quarter hours: 0x84 gives 4, so +60
// minutes, while 0xFC gives 124 - 128 = -4, so -60 minutes.
std::optional<FsTimestamp> exfatTime(uint32_t stamp, uint8_t tenMs, uint8_t utc) {
    auto t =
        decodeDosTimestamp(static_cast<uint16_t>(stamp >> 16), static_cast<uint16_t>(stamp & 0xFFFF), tenMs);
    if (t && (utc & 0x80)) {
        int quarter = utc & 0x7F;
        if (quarter & 0x40) quarter -= 0x80;
        t->utcOffsetMinutes = quarter * 15;
    }
    return t;
}

// The in-use bit is masked off first, so a live 0x85 and a deleted 0x05 are judged alike.
bool knownRecordType(uint8_t t) {
    switch (t & 0x7F) {
        case 0x00:  // end of directory when fully zero; deleted unknown otherwise
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x05:
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x40:
        case 0x41:
        case 0x60:
        case 0x61:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Checks the fields against each other, so that every cluster number up to clusterCount + 1 has a
// FAT entry and a place in the heap. Whether the source is long enough to hold them is left to
// mount.
std::optional<ExfatBootInfo> parseExfatBootSector(const uint8_t* s, size_t length) {
    if (length < 512) return std::nullopt;
    if (std::memcmp(s + 3, "EXFAT   ", 8) != 0) return std::nullopt;
    ExfatBootInfo b;
    b.volumeLengthSectors = le64(s + 72);
    b.fatOffsetSectors = le32(s + 80);
    b.fatLengthSectors = le32(s + 84);
    b.clusterHeapOffsetSectors = le32(s + 88);
    b.clusterCount = le32(s + 92);
    b.rootCluster = le32(s + 96);
    b.serial = le32(s + 100);
    b.volumeFlags = le16(s + 106);
    b.bytesPerSectorShift = s[108];
    b.sectorsPerClusterShift = s[109];
    b.fatCount = s[110];
    if (b.bytesPerSectorShift < 9 || b.bytesPerSectorShift > 12) return std::nullopt;
    // Bounds a cluster to 2^25 bytes, which is 32 MiB: with 512-byte sectors (shift 9) the second
    // shift may be 16 at most.
    if (b.sectorsPerClusterShift > 25 - b.bytesPerSectorShift) return std::nullopt;
    if (b.fatCount != 1 && b.fatCount != 2) return std::nullopt;
    if (b.fatOffsetSectors < 24 || b.fatLengthSectors == 0 || b.clusterCount == 0) return std::nullopt;
    if (b.clusterCount > 0xFFFFFFF5u) return std::nullopt;
    const uint64_t bps = uint64_t{1} << b.bytesPerSectorShift;
    // A FAT entry takes 4 bytes and entries 0 and 1 belong to no cluster: 1000 clusters need 1002
    // entries, and eight 512-byte sectors hold 1024.
    if (uint64_t{b.fatLengthSectors} * bps / 4 < uint64_t{b.clusterCount} + 2) return std::nullopt;
    if (uint64_t{b.clusterHeapOffsetSectors} <
        uint64_t{b.fatOffsetSectors} + uint64_t{b.fatLengthSectors} * b.fatCount)
        return std::nullopt;
    if (b.volumeLengthSectors <= b.clusterHeapOffsetSectors) return std::nullopt;
    uint64_t heapClusters = (b.volumeLengthSectors - b.clusterHeapOffsetSectors) >> b.sectorsPerClusterShift;
    if (b.clusterCount > heapClusters) return std::nullopt;
    if (b.rootCluster < 2 || b.rootCluster > b.clusterCount + 1) return std::nullopt;
    return b;
}

// Sums the first 11 sectors of a boot region, rotating right by one bit before each byte is added.
// The twelfth sector holds the expected sum over and over, and mount compares every copy.
uint32_t exfatBootChecksum(const uint8_t* region, uint32_t bytesPerSector) {
    uint32_t sum = 0;
    const size_t n = size_t{bytesPerSector} * 11;
    for (size_t i = 0; i < n; ++i) {
        // These bytes hold the volume flags and the percentage in use, which change in normal use
        // without the checksum being renewed.
        if (i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
    }
    return sum;
}

// Bytes 2 and 3 hold the checksum itself and are skipped. Deleting a set clears the top bit of
// each record's type but leaves the checksum as it was, so asInUse puts the bit back for the sum
// alone: a type of 0x05 counts as 0x85.
uint16_t exfatSetChecksum(const uint8_t* records, size_t count, bool asInUse) {
    uint16_t sum = 0;
    for (size_t i = 0; i < count * kEntry; ++i) {
        if (i == 2 || i == 3) continue;
        uint8_t b = records[i];
        if (asInUse && i % kEntry == 0) b |= 0x80;
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
    }
    return sum;
}

ExfatFileSystem::ExfatFileSystem(std::shared_ptr<const source::BlockSource> source, VolumeGeometry geometry,
                                 ExfatBootInfo boot)
    : FileSystem(std::move(source), geometry), _boot(boot) {}

std::unique_ptr<ExfatFileSystem> ExfatFileSystem::mount(std::shared_ptr<const source::BlockSource> source,
                                                        uint64_t volumeOffset, uint64_t volumeLength) {
    std::vector<std::string> notes;
    // Main boot region first, then the backup; a region counts when its checksum matches.
    std::optional<ExfatBootInfo> chosen;
    // The first region that parses but fails its checksum, held in reserve until every region and
    // sector size has been tried.
    std::optional<ExfatBootInfo> unverified;
    for (int region = 0; region < 2 && !chosen; ++region) {
        // The sector size is unknown before the sector is read, yet the backup's place depends on
        // it: 6144 bytes in with 512-byte sectors, 49152 with 4096-byte ones. Each size is tried
        // and kept only if the sector found there names the same size.
        for (uint32_t shift = 9; shift <= 12 && !chosen; ++shift) {
            const uint32_t bps = 1u << shift;
            std::vector<uint8_t> bytes(size_t{bps} * 12);
            if (!source->readExact(volumeOffset + uint64_t{bps} * 12 * region, bytes.data(), bytes.size()))
                continue;
            auto boot = parseExfatBootSector(bytes.data(), bytes.size());
            if (!boot || boot->bytesPerSectorShift != shift) continue;
            uint32_t sum = exfatBootChecksum(bytes.data(), bps);
            bool ok = true;
            for (uint32_t k = 0; k < bps / 4 && ok; ++k)
                ok = le32(bytes.data() + size_t{bps} * 11 + 4 * k) == sum;
            if (ok) {
                chosen = boot;
                if (region == 1) notes.push_back("main boot region damaged; mounted from the backup");
            } else if (!unverified) {
                unverified = boot;
            }
        }
    }
    if (!chosen && unverified) {
        chosen = unverified;
        notes.push_back("boot region checksum does not match");
    }
    if (!chosen)
        throw SourceError(SourceErrorKind::invalidFilesystem,
                          "the exFAT boot sector of " + source->describe() + " is damaged");
    ExfatBootInfo boot = *chosen;

    const uint64_t bps = uint64_t{1} << boot.bytesPerSectorShift;
    const uint64_t cs = bps << boot.sectorsPerClusterShift;
    uint64_t sourceSize = source->size();
    uint64_t available = sourceSize > volumeOffset ? sourceSize - volumeOffset : 0;
    // A volumeLength of 0 sets no limit beyond the end of the source.
    if (volumeLength) available = std::min(available, volumeLength);
    uint64_t claimed = boot.volumeLengthSectors * bps;
    if (claimed > available)
        notes.push_back("the volume is longer than the source: the image may be truncated");
    uint64_t heapStart = uint64_t{boot.clusterHeapOffsetSectors} * bps;
    if (heapStart >= available)
        throw SourceError(SourceErrorKind::invalidFilesystem,
                          "the exFAT cluster heap lies beyond the end of " + source->describe());
    // Whole clusters that are really present. The subtraction cannot wrap: heapStart is below
    // available by the check above and below claimed by the boot sector's own checks. The cluster
    // count is cut to fit but never below 1, while clustersInSource may be 0.
    uint64_t fit = (std::min(claimed, available) - heapStart) / cs;
    uint32_t clusters =
        static_cast<uint32_t>(std::min<uint64_t>(boot.clusterCount, std::max<uint64_t>(fit, 1)));

    VolumeGeometry g;
    g.volumeOffset = volumeOffset;
    g.volumeLength = std::min(claimed, available);
    g.bytesPerSector = static_cast<uint32_t>(bps);
    g.clusterSize = static_cast<uint32_t>(cs);
    g.clusterCount = clusters;
    g.dataOffset = volumeOffset + heapStart;
    g.rootCluster = boot.rootCluster;
    g.volumeSerial = boot.serial;
    g.clustersInSource = static_cast<uint32_t>(std::min<uint64_t>(clusters, fit));

    auto fs = std::unique_ptr<ExfatFileSystem>(new ExfatFileSystem(std::move(source), g, boot));
    // Bit 0 of the volume flags names the second FAT as the active one, which counts only where
    // there are two.
    const bool secondActive = boot.fatCount == 2 && (boot.volumeFlags & 1);
    fs->_fatOffset =
        volumeOffset +
        (uint64_t{boot.fatOffsetSectors} + (secondActive ? uint64_t{boot.fatLengthSectors} : 0)) * bps;
    fs->_table = std::make_unique<FatTableCache>(*fs->_source, fs->_fatOffset, std::nullopt, 32,
                                                 uint64_t{clusters} + 2);
    fs->_mountNotes = std::move(notes);
    if (boot.rootCluster > clusters + 1)
        fs->_mountNotes.push_back("the root directory lies beyond the end of the source");
    // Comes last, since it reads the root through the geometry and the FAT table set up above.
    fs->loadRootMetadata();
    return fs;
}

std::optional<uint32_t> ExfatFileSystem::fatEntry(uint32_t cluster) const { return _table->entry(cluster); }

// Sorts each table value into a kind of step for followChain. An entry that cannot be read is kept
// apart from the end mark, so a read failure is not reported as the end of a file.
ChainResult ExfatFileSystem::followFat(uint32_t firstCluster, uint64_t length, uint64_t maxClusters) const {
    return followChain(firstCluster, length, maxClusters, [&](uint32_t c) {
        auto v = fatEntry(c);
        if (!v) return NextCluster{NextCluster::unreadable, 0};
        if (*v == 0xFFFFFFFFu) return NextCluster{NextCluster::end, 0};
        if (*v == 0xFFFFFFF7u) return NextCluster{NextCluster::bad, 0};
        if (*v == 0) return NextCluster{NextCluster::free, 0};
        return NextCluster{NextCluster::next, *v};
    });
}

// noFatChain files lie in one run and the FAT is not asked about them. No length or no first
// cluster gives an empty result, not an error.
ChainResult ExfatFileSystem::resolveChain(uint32_t firstCluster, uint64_t length, bool noFatChain) const {
    if (length == 0 || firstCluster == 0) return {};
    return noFatChain ? contiguousChain(firstCluster, length) : followFat(firstCluster, length, 0);
}

// Counts the clusters in use in a row from firstCluster, stopping at what length needs. With
// 4096-byte clusters and a length of 10000, three are wanted: if two are marked the answer is
// 8192, if all three are it is 10000, not 12288.
uint64_t ExfatFileSystem::allocatedRunBytes(uint32_t firstCluster, uint64_t length) const {
    const uint64_t cs = _geometry.clusterSize;
    const uint64_t wanted = (length + cs - 1) / cs;
    uint64_t run = 0;
    while (run < wanted && isDataCluster(uint64_t{firstCluster} + run) &&
           _allocation.test(firstCluster + run))
        ++run;
    return std::min(length, run * cs);
}

void ExfatFileSystem::checkSize(FsEntry& entry) const {
    // A live contiguous file owns exactly the clusters the bitmap marks in use from its first
    // one; a DataLength beyond them is damage, and believing it would claim other files'
    // (and deleted clips') clusters.
    if (!_bitmapRead || !entry.noFatChain || entry.deleted || entry.underDeletedDirectory) return;
    if (entry.size == 0 || !isDataCluster(entry.firstCluster)) return;
    // One cluster is granted even where the bitmap marks none, because the entry itself names it.
    const uint64_t held = std::max<uint64_t>(allocatedRunBytes(entry.firstCluster, entry.size),
                                             std::min<uint64_t>(entry.size, _geometry.clusterSize));
    if (held >= entry.size) return;
    // Keeps the original figure before size is cut; chainOf reports the damage from it.
    entry.claimedSize = entry.size;
    entry.size = held;
    entry.validDataLength = std::min(entry.validDataLength, held);
}

// Stores where the set lies, not a bare count, so reading a folder again brings the same value
// again.
void ExfatFileSystem::noteDamagedEntrySet(uint64_t sourceOffset) const {
    std::lock_guard lock(_damageMutex);
    _damagedEntrySets.insert(sourceOffset);
}

uint64_t ExfatFileSystem::damagedEntrySets() const {
    std::lock_guard lock(_damageMutex);
    return _damagedEntrySets.size();
}

ChainResult ExfatFileSystem::chainOf(const FsEntry& entry) const {
    if (entry.size == 0) return {};
    if (entry.firstCluster == 0) {
        ChainResult r;
        r.state = ChainState::broken;
        r.problem = "file has a size but no first cluster";
        return r;
    }
    ChainResult r = resolveChain(entry.firstCluster, entry.size, entry.noFatChain);
    // The chain was resolved for the reduced size and may look whole, so the state is overridden
    // here. Its extents stay, as the part that can still be read.
    if (entry.claimedSize) {
        r.state = ChainState::broken;
        r.problem = "size " + std::to_string(entry.claimedSize) + " is more than its " +
                    std::to_string(entry.size) + " bytes of allocated clusters hold";
    }
    if ((entry.deleted || entry.underDeletedDirectory) && !entry.noFatChain &&
        r.state != ChainState::resolved) {
        // The FAT entries of a deleted file may have been reused: fall back to contiguity.
        ChainResult unknown;
        // Starting from a fresh result drops the extents found so far, which may already run
        // through another file's clusters.
        unknown.state = ChainState::unknown;
        unknown.problem = r.problem;
        return unknown;
    }
    return r;
}

// Takes the first usable bitmap, up-case and label record of the root, then builds the allocation
// map and lists the clusters of the first two as system extents. When the bitmap cannot be read,
// the map comes from the FAT and _bitmapRead is not set, so checkSize leaves sizes alone.
void ExfatFileSystem::loadRootMetadata() {
    std::optional<std::pair<uint32_t, uint64_t>> bitmap, upcase;
    bool anyRecords = false;
    readWindows(
        rootSpan(),
        [&](const RawDirectory& root) {
            anyRecords = anyRecords || !root.bytes.empty();
            for (size_t off = 0; off + kEntry <= root.bytes.size(); off += kEntry) {
                const uint8_t* e = root.bytes.data() + off;
                if (e[0] == kBitmap && !bitmap && (e[1] & 1) == 0)
                    bitmap = std::make_pair(le32(e + 20), le64(e + 24));
                if (e[0] == kUpcase && !upcase) upcase = std::make_pair(le32(e + 20), le64(e + 24));
                if (e[0] == kLabel && !_label) {
                    // The record has room for 11 UTF-16 units after its two leading bytes; a
                    // larger count would take in bytes that are no label.
                    size_t n = std::min<size_t>(e[1], 11);
                    std::string label = utf16leToUtf8(e + 2, n);
                    if (!label.empty()) _label = label;
                }
            }
            // Reading ends once all three are found. Otherwise the whole window counts as used,
            // since these records stand alone and none straddles two windows.
            return bitmap && upcase && _label ? kStopReading : root.bytes.size();
        },
        nullptr);
    if (!anyRecords) _mountNotes.push_back("root directory unreadable");

    // The map is indexed by cluster number, which starts at 2, hence two bits more than clusters.
    // Bit c of the bitmap on the medium stands for cluster c + 2.
    const uint64_t bits = uint64_t{_geometry.clusterCount} + 2;
    _allocation = ClusterBitmap(bits);
    bool haveBitmap = false;
    if (bitmap && isDataCluster(bitmap->first)) {
        // One bit per cluster, rounded up to bytes: 1001 clusters need 126.
        const uint64_t needBytes = (uint64_t{_geometry.clusterCount} + 7) / 8;
        const uint64_t length = std::min(bitmap->second, needBytes);
        if (bitmap->second < needBytes) _mountNotes.push_back("allocation bitmap shorter than the volume");
        ChainResult chain = followFat(bitmap->first, length, 0);
        // Without a complete FAT chain the bitmap is taken to lie in one run from its first
        // cluster.
        if (chain.state != ChainState::resolved) chain = contiguousChain(bitmap->first, length);
        std::vector<uint8_t> bytes;
        readExtents(chain.extents, length, bytes);
        if (!bytes.empty()) {
            haveBitmap = true;
            _bitmapRead = true;
            for (uint64_t c = 0; c < _geometry.clusterCount && c / 8 < bytes.size(); ++c)
                if (bytes[c / 8] & (1u << (c % 8))) _allocation.set(c + 2);
            // Clusters the bitmap does not cover count as in use, so carving does not take
            // them for free space.
            for (uint64_t c = uint64_t{bytes.size()} * 8; c < _geometry.clusterCount; ++c)
                _allocation.set(c + 2);
            _systemExtents.insert(_systemExtents.end(), chain.extents.begin(), chain.extents.end());
        }
    }
    if (!haveBitmap) {
        _mountNotes.push_back("allocation bitmap missing or unreadable; used the FAT instead");
        // Everything starts as in use and only entries seen to be 0 are cleared, so a cluster the
        // walk does not report is not offered as free.
        for (uint64_t c = 2; c < bits; ++c) _allocation.set(c);
        _table->forEachEntry([&](uint64_t n, uint32_t v) {
            if (v == 0) _allocation.clear(n);
        });
    }
    if (upcase) {
        // Only the table's place matters here, not its content. The 1 MiB cap keeps a damaged
        // length from claiming a large part of the volume.
        ChainResult chain = followFat(upcase->first, std::min<uint64_t>(upcase->second, 1u << 20), 0);
        if (chain.state != ChainState::resolved)
            chain = contiguousChain(upcase->first, std::min<uint64_t>(upcase->second, 1u << 20));
        _systemExtents.insert(_systemExtents.end(), chain.extents.begin(), chain.extents.end());
    }
}

void ExfatFileSystem::claimSystemClusters(ClusterBitmap& claimed) const {
    claimExtents(_systemExtents, claimed);
}

// 256 MiB at 32 bytes a record makes 8388608 records.
uint64_t ExfatFileSystem::folderRecordLimit() const { return kMaxDirectoryBytes / kEntry; }

// No entry gives the root's size, so its chain is followed with length 0 and bounded by a cluster
// count instead. A root outside the geometry gives an empty span marked incomplete.
FileSystem::DirectorySpan ExfatFileSystem::rootSpan() const {
    DirectorySpan span;
    span.readLimit = kMaxReadDirectoryBytes;
    if (!isDataCluster(_geometry.rootCluster)) {
        span.complete = false;
        return span;
    }
    return DirectorySpan::ofChain(
        followFat(_geometry.rootCluster, 0, kMaxReadDirectoryBytes / _geometry.clusterSize + 1),
        kMaxReadDirectoryBytes);
}

// Here the length comes from the folder's entry. assumeContiguous picks the smaller limit and lets
// a run of neighbouring clusters stand in for a chain that does not resolve; goesOn tells that the
// folder is larger than what will be read.
FileSystem::DirectorySpan ExfatFileSystem::directorySpan(const FsEntry& entry, bool assumeContiguous) const {
    DirectorySpan span;
    if (!isDataCluster(entry.firstCluster) || entry.size == 0) return span;
    span.readLimit = assumeContiguous ? kMaxDeletedDirectoryBytes : kMaxReadDirectoryBytes;
    uint64_t length = std::min(entry.size, span.readLimit);
    ChainResult chain = resolveChain(entry.firstCluster, length, entry.noFatChain);
    if (assumeContiguous && chain.state != ChainState::resolved)
        chain = contiguousChain(entry.firstCluster, length);
    span.complete = chain.state == ChainState::resolved;
    span.extents = std::move(chain.extents);
    span.goesOn = entry.size > span.readLimit;
    return span;
}

// Judges a deleted folder by its first cluster and lets one unknown record type in eight pass: 2
// of 16 are accepted, 3 are not. A folder that starts with a zero record counts as intact.
bool ExfatFileSystem::deletedDirectoryIntact(const DirectorySpan& span) const {
    if (span.extents.empty()) return false;
    std::vector<uint8_t> first(
        static_cast<size_t>(std::min<uint64_t>(span.extents.front().length, _geometry.clusterSize)));
    // Cut to the bytes really read, so the buffer's zero fill is not taken for the end of the
    // folder.
    first.resize(_source->readAt(span.extents.front().sourceOffset, first.data(), first.size()));
    size_t total = 0, bad = 0;
    for (size_t off = 0; off + kEntry <= first.size(); off += kEntry) {
        uint8_t t = first[off];
        if (t == 0x00) break;
        ++total;
        if (!knownRecordType(t)) ++bad;
    }
    return !first.empty() && bad * 8 <= total;
}

// A set is a file record, a stream record and name records of 15 UTF-16 units each. Only an
// accepted set is stepped over as a whole; after a rejected one the scan goes on at the next
// record, so a good set within its supposed length is still found. parsedBytes tells the caller
// how much of the window is done.
std::vector<FsEntry> ExfatFileSystem::parseDirectory(const RawDirectory& dir, const std::string& parentPath,
                                                     bool includeDeleted, bool, size_t* parsedBytes) const {
    std::vector<FsEntry> out;
    const size_t count = dir.bytes.size() / kEntry;
    const uint8_t* base = dir.bytes.data();
    if (parsedBytes) *parsedBytes = count * kEntry;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = base + i * kEntry;
        if (e[0] == 0x00) break;
        if ((e[0] & 0x7F) != (kFile & 0x7F)) continue;
        const bool deleted = (e[0] & 0x80) == 0;
        if (deleted && !includeDeleted) continue;
        // A live entry set that cannot be read is damage to report, not just an entry to skip.
        auto damaged = [&] {
            if (!deleted) noteDamagedEntrySet(sourceOffsetOf(dir, i * kEntry));
        };
        const size_t secondaries = e[1];
        // In a window of 128 records, a set at record 120 with 10 secondaries would reach record
        // 130, so parsing stops and parsedBytes points back to record 120.
        if (dir.more && secondaries >= 2 && secondaries <= 18 && i + secondaries >= count) {
            // The set goes on in the next window.
            if (parsedBytes) *parsedBytes = i * kEntry;
            break;
        }
        // A set needs a stream and at least one name record. The most is a stream and 17 names, as
        // the one-byte length allows 255 units and 255 / 15 is 17.
        if (secondaries < 2 || secondaries > 18 || i + secondaries >= count) {
            damaged();
            continue;
        }
        const uint8_t inUseBit = deleted ? 0x00 : 0x80;
        const uint8_t* stream = e + kEntry;
        if (stream[0] != ((kStream & 0x7F) | inUseBit)) {
            damaged();
            continue;
        }
        const size_t nameLength = stream[3];
        // Rounds up: 15 units take one record, 16 take two.
        const size_t nameRecords = (nameLength + 14) / 15;
        if (nameLength == 0 || 1 + nameRecords > secondaries) {
            damaged();
            continue;
        }
        bool namesOk = true;
        for (size_t k = 0; k < nameRecords && namesOk; ++k)
            namesOk = (e + kEntry * (2 + k))[0] == ((kName & 0x7F) | inUseBit);
        if (!namesOk) {
            damaged();
            continue;
        }
        bool setOk = true;
        for (size_t k = 1; k <= secondaries && setOk; ++k) {
            uint8_t t = (e + kEntry * k)[0];
            // Every record of a set shares the set's in-use state and is a secondary.
            setOk = (t & 0x80) == inUseBit && (t & 0x40) != 0;
        }
        if (!setOk) {
            damaged();
            continue;
        }
        // A mismatch does not reject the set; it only clears nameComplete below.
        const bool checksumOk = exfatSetChecksum(e, secondaries + 1, deleted) == le16(e + 2);

        std::vector<uint8_t> units;
        units.reserve(nameRecords * 30);
        for (size_t k = 0; k < nameRecords; ++k) {
            const uint8_t* n = e + kEntry * (2 + k);
            // Past the record's two leading bytes lie 30 bytes of name, padding included;
            // nameLength cuts that off when the text is converted.
            units.insert(units.end(), n + 2, n + 32);
        }
        FsEntry entry;
        entry.name = utf16leToUtf8(units.data(), nameLength, NulUnit::isCharacter);
        // These names would not name a child once joined to parentPath, so a placeholder takes
        // their place.
        if (entry.name.empty() || entry.name == "." || entry.name == "..") entry.name = "_";
        entry.path = parentPath + "/" + entry.name;
        entry.deleted = deleted;
        entry.nameComplete = checksumOk;
        entry.attributes = le16(e + 4);
        entry.isDirectory = (entry.attributes & 0x10) != 0;
        const uint8_t flags = stream[1];
        entry.noFatChain = (flags & 0x02) != 0;
        entry.validDataLength = le64(stream + 8);
        // Flag bit 0 tells whether the cluster field means anything. Without it the first cluster
        // is 0, and chainOf calls a file with a size broken.
        entry.firstCluster = (flags & 0x01) ? le32(stream + 20) : 0;
        entry.size = le64(stream + 24);
        entry.created = exfatTime(le32(e + 8), e[20], e[22]);
        entry.modified = exfatTime(le32(e + 12), e[21], e[23]);
        // The access time has no 10 ms count in the record, so it gets 0.
        entry.accessed = exfatTime(le32(e + 16), 0, e[24]);
        entry.entryOffset = sourceOffsetOf(dir, i * kEntry);
        entry.entryBytes = static_cast<uint32_t>((secondaries + 1) * kEntry);
        out.push_back(std::move(entry));
        // The loop's own increment then moves to the record after the set.
        i += secondaries;
    }
    return out;
}

}  // namespace quintrel::fs
