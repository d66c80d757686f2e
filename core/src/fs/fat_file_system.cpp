/*
 * Mounts a FAT12, FAT16 or FAT32 volume from a block source and turns its directory records into
 * entries with names, dates and cluster chains. Mounting picks a boot sector, clips the geometry
 * to the bytes the source holds, then scans the FAT once to build the allocation bitmap; the table
 * it sets up there serves every later chain lookup. Folders are handled in two steps: a span says
 * where the records lie, and the parser turns a window of them into entries. Live items are
 * located through the FAT, while deleted folders are read as consecutive clusters because deletion
 * frees their chain.
 */
#include "fs/fat_file_system.h"

#include <algorithm>

#include "fs/byte_order.h"
#include "fs/dos_time.h"
#include "fs/utf16_text.h"
#include "source/source_error.h"

namespace quintrel::fs {

namespace {

using source::SourceError;
using source::SourceErrorKind;

// At 32 bytes a record this is 2 MiB of records, well under the 64 MiB that reading a live chain
// allows.
constexpr uint64_t kMaxFatDirectoryRecords = 65536;  // the most a FAT folder may hold
// What is read of a live folder's chain: a folder written past the limit still names its files.
// It is read a window at a time, so this bounds the time a folder takes, not memory.
constexpr uint64_t kMaxReadFatDirectoryBytes = 64u << 20;
// Equals 8192 records. With no chain to say where a deleted folder stops, this bounds how far a
// run of plausible clusters is followed.
constexpr uint64_t kMaxDeletedFatDirectoryBytes = 256u << 10;
constexpr size_t kFatEntry = 32;

// Subtracting one flips the lowest set bit and those below it: 8 & 7 is 0, but 12 & 11 is 8. Zero
// needs its own test because it would pass the mask.
bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Gives nullopt both for a blank field and for "NO NAME", the conventional filler for an
// unlabelled volume, so callers can fall back to another source.
std::optional<std::string> trimmedLabel(const uint8_t* p) {
    std::string s;
    for (int i = 0; i < 11; ++i) appendUtf8(s, p[i]);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    if (s.empty() || s == "NO NAME") return std::nullopt;
    return s;
}

// Rotates the sum right by one bit, then adds the next byte modulo 256. After 'A' (0x41) the
// rotation gives 0xA0, and adding 'B' (0x42) makes 0xE2. Both steps are reversible, which lets
// longNameOf recover a lost first byte.
uint8_t shortNameChecksum(const uint8_t* name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// Spaces, dots, lower case and bytes from 0x80 up pass, apart from 0xE5, which marks a deleted
// record. Since dots pass, the "." and ".." records count as plausible.
bool validShortChar(uint8_t c) {
    if (c < 0x20 || c == 0xE5) return false;
    static const char* bad = "\"*+,/:;<=>?[\\]|";
    for (const char* b = bad; *b; ++b)
        if (c == static_cast<uint8_t>(*b)) return false;
    return true;
}

// A long-name part has the low four attribute bits set together, with the directory and archive
// bits clear, and a zero cluster word. The first byte is not tested, so deleted parts are
// recognised too.
bool isLfn(const uint8_t* e) { return (e[11] & 0x3F) == 0x0F && le16(e + 26) == 0; }

// Byte offsets of the 13 UTF-16 units in a part. The gaps step over the attribute, type and
// checksum bytes at 11 to 13 and the cluster word at 26.
constexpr int kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// A name whose length is a multiple of 13 fills its last part and has no zero unit, so false does
// not prove that more parts follow.
bool lfnPartTerminates(const uint8_t* l) {
    for (int off : kLfnOffsets)
        if (le16(l + off) == 0) return true;
    return false;
}

// Compares all 11 bytes, so a damaged name that merely starts with a dot is not taken for a link
// to the folder or its parent.
bool isDotEntry(const uint8_t* e) {
    static const uint8_t dot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const uint8_t dotdot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return std::equal(e, e + 11, dot) || std::equal(e, e + 11, dotdot);
}

// A cluster that plausibly holds directory records: used to stop reading a deleted
// directory, whose chain is gone, where file data begins.
bool looksLikeDirectoryCluster(const uint8_t* p, size_t length) {
    // Up to one record in eight may be bad: a 4096-byte cluster has 128 records, so 16 bad ones
    // pass and 17 fail. A buffer shorter than one record fails because nothing was counted.
    size_t bad = 0, total = 0;
    for (size_t off = 0; off + kFatEntry <= length; off += kFatEntry) {
        const uint8_t* e = p + off;
        ++total;
        // Unused records are expected to be zero throughout; a zero first byte followed by other
        // data counts against the cluster. A wholly zero cluster therefore passes.
        if (e[0] == 0x00) {
            if (!std::all_of(e, e + kFatEntry, [](uint8_t b) { return b == 0; })) ++bad;
            continue;
        }
        if (isLfn(e)) continue;
        // The top two attribute bits are reserved in FAT records, so a set one suggests file data.
        if ((e[11] & 0xC0) != 0) {
            ++bad;
            continue;
        }
        bool ok = (e[0] == 0xE5 || e[0] == 0x05 || validShortChar(e[0]));
        for (int i = 1; i < 11 && ok; ++i) ok = validShortChar(e[i]);
        if (!ok) ++bad;
    }
    return total > 0 && bad * 8 <= total;
}

}  // namespace

// Checks each field before it is used in arithmetic, because the divisions and shifts of the
// layout rely on sane sizes. The FAT type is derived from the layout and cluster count, not from
// any type text in the sector.
std::optional<FatBootInfo> parseFatBootSector(const uint8_t* s, size_t length) {
    if (length < 512) return std::nullopt;
    if (!(s[0] == 0xEB || s[0] == 0xE9)) return std::nullopt;
    FatBootInfo b;
    b.bytesPerSector = le16(s + 11);
    b.sectorsPerCluster = s[13];
    b.reservedSectors = le16(s + 14);
    b.fatCount = s[16];
    b.rootEntryCount = le16(s + 17);
    uint32_t total16 = le16(s + 19);
    uint8_t media = s[21];
    uint32_t fat16Size = le16(s + 22);
    uint32_t total32 = le32(s + 32);
    if (b.bytesPerSector != 512 && b.bytesPerSector != 1024 && b.bytesPerSector != 2048 &&
        b.bytesPerSector != 4096)
        return std::nullopt;
    if (!powerOfTwo(b.sectorsPerCluster) || b.sectorsPerCluster > 128) return std::nullopt;
    if (b.reservedSectors == 0 || b.fatCount == 0 || b.fatCount > 4) return std::nullopt;
    // Media bytes are 0xF0 or 0xF8 to 0xFF.
    if (media != 0xF0 && media < 0xF8) return std::nullopt;
    // The 16-bit total takes precedence; the 32-bit field is consulted only when it is zero.
    b.totalSectors = total16 ? total16 : total32;
    if (b.totalSectors == 0) return std::nullopt;

    // A zero 16-bit FAT size selects the FAT32 layout, which moves the later fields: the serial
    // and label sit at 67 and 71 instead of 39 and 43.
    bool fat32Layout = fat16Size == 0;
    if (fat32Layout) {
        b.fatSectors = le32(s + 36);
        b.rootCluster = le32(s + 44);
        // FAT32 keeps its root in a cluster chain, so a fixed root area must be absent and the
        // first root cluster must be at least 2, the lowest data cluster.
        if (b.rootEntryCount != 0 || b.fatSectors == 0 || b.rootCluster < 2) return std::nullopt;
        // The serial and label are present only when this signature byte is 0x29; otherwise they
        // keep their defaults.
        if (s[66] == 0x29) {
            b.serial = le32(s + 67);
            b.label = trimmedLabel(s + 71);
        }
    } else {
        b.fatSectors = fat16Size;
        if (b.rootEntryCount == 0) return std::nullopt;
        if (s[38] == 0x29) {
            b.serial = le32(s + 39);
            b.label = trimmedLabel(s + 43);
        }
    }
    // Rounded up to whole sectors: 512 entries take 16384 bytes, or 32 sectors of 512. FAT32 has
    // no such entries and gets 0.
    uint64_t rootSectors = (uint64_t{b.rootEntryCount} * kFatEntry + b.bytesPerSector - 1) / b.bytesPerSector;
    // Widened to 64 bits before multiplying, so large FAT sizes cannot wrap and slip past the
    // check below.
    uint64_t firstData = uint64_t{b.reservedSectors} + uint64_t{b.fatCount} * b.fatSectors + rootSectors;
    // Reserved sectors and FATs fill a small part of any real volume; a boot sector that puts the
    // data region past half of it describes no volume that was ever formatted.
    if (firstData >= b.totalSectors || firstData > b.totalSectors / 2) return std::nullopt;
    // A partial cluster at the end of the volume is dropped by the division.
    uint64_t clusters = (b.totalSectors - firstData) / b.sectorsPerCluster;
    if (clusters == 0) return std::nullopt;

    uint64_t fatBytes = uint64_t{b.fatSectors} * b.bytesPerSector;
    uint64_t fatCapacity;
    if (fat32Layout) {
        b.type = FsType::fat32;
        fatCapacity = fatBytes / 4;
        // Clusters are numbered from 2, so this cap makes the highest number 0x0FFFFFF6, just
        // below the bad-cluster mark 0x0FFFFFF7.
        clusters = std::min<uint64_t>(clusters, 0x0FFFFFF5);
    } else if (clusters < 4085) {
        b.type = FsType::fat12;
        // Two 12-bit entries share three bytes: a FAT of 9 sectors of 512 bytes has 4608 bytes and
        // room for 3072 entries.
        fatCapacity = fatBytes * 2 / 3;
    } else {
        b.type = FsType::fat16;
        fatCapacity = fatBytes / 2;
        clusters = std::min<uint64_t>(clusters, 65524);
    }
    // Entries 0 and 1 are reserved, so three is the least that can describe one cluster. This also
    // keeps the subtraction below from reaching zero.
    if (fatCapacity < 3) return std::nullopt;
    // Clusters the FAT has no entry for cannot be followed. The type was chosen before this clamp,
    // so a short FAT cannot turn a FAT16 volume into FAT12.
    clusters = std::min<uint64_t>(clusters, fatCapacity - 2);
    b.clusterCount = static_cast<uint32_t>(clusters);
    if (b.type == FsType::fat32 && b.rootCluster >= b.clusterCount + 2) return std::nullopt;
    return b;
}

FatFileSystem::FatFileSystem(std::shared_ptr<const source::BlockSource> source, VolumeGeometry geometry,
                             FatBootInfo boot, uint64_t fatOffset)
    : FileSystem(std::move(source), geometry), _boot(std::move(boot)), _fatOffset(fatOffset) {}

// Throws only when no boot sector parses or the data region starts beyond the source. Lesser
// damage becomes a mount note and the volume still opens. A volumeLength of 0 sets no limit of its
// own.
std::unique_ptr<FatFileSystem> FatFileSystem::mount(std::shared_ptr<const source::BlockSource> source,
                                                    uint64_t volumeOffset, uint64_t volumeLength) {
    std::vector<std::string> notes;
    uint8_t sector[512];
    std::optional<FatBootInfo> boot;
    if (source->readExact(volumeOffset, sector, sizeof sector))
        boot = parseFatBootSector(sector, sizeof sector);
    if (!boot) {
        // FAT32 keeps a copy of the boot sector at sector 6.
        for (uint32_t bps : {512u, 4096u}) {
            if (!source->readExact(volumeOffset + 6ull * bps, sector, sizeof sector)) continue;
            boot = parseFatBootSector(sector, sizeof sector);
            // The copy must agree with the sector size used to find it: one found at byte 3072 has
            // to declare 512-byte sectors, and one at 24576 has to declare 4096.
            if (boot && boot->type == FsType::fat32 && boot->bytesPerSector == bps) {
                notes.push_back("boot sector damaged; mounted from its backup");
                break;
            }
            // Drops a sector that parsed but was refused, so it is not taken for a success after
            // the loop.
            boot.reset();
        }
    }
    if (!boot)
        throw SourceError(
            SourceErrorKind::invalidFilesystem,
            "no FAT boot sector at offset " + std::to_string(volumeOffset) + " of " + source->describe());

    const uint64_t bps = boot->bytesPerSector;
    const uint64_t clusterSize = bps * boot->sectorsPerCluster;
    uint64_t sourceSize = source->size();
    uint64_t claimed = boot->totalSectors * bps;
    // Guards the unsigned subtraction: an offset past the end gives 0, which the data region check
    // then rejects.
    uint64_t available = sourceSize > volumeOffset ? sourceSize - volumeOffset : 0;
    if (volumeLength) available = std::min(available, volumeLength);
    if (claimed > available)
        notes.push_back("the volume is longer than the source: the image may be truncated");

    uint64_t rootSectors = (uint64_t{boot->rootEntryCount} * kFatEntry + bps - 1) / bps;
    uint64_t dataStart =
        (uint64_t{boot->reservedSectors} + uint64_t{boot->fatCount} * boot->fatSectors + rootSectors) * bps;
    // Must come before the cluster fit is computed, since that subtracts dataStart from an
    // unsigned size.
    if (dataStart >= available)
        throw SourceError(SourceErrorKind::invalidFilesystem,
                          "the FAT volume's data region lies beyond the end of " + source->describe());
    // Clusters past the source cannot be read: keep the volume to what the source holds.
    uint64_t fit = (std::min(claimed, available) - dataStart) / clusterSize;
    if (fit < boot->clusterCount) {
        // Keeps at least one cluster in the geometry even if not one whole cluster is present;
        // clustersInSource below still records the true 0.
        boot->clusterCount = static_cast<uint32_t>(std::max<uint64_t>(fit, 1));
        if (boot->type == FsType::fat32 && boot->rootCluster >= boot->clusterCount + 2)
            notes.push_back("the root directory lies beyond the end of the source");
    }

    VolumeGeometry g;
    g.volumeOffset = volumeOffset;
    g.volumeLength = std::min(claimed, available);
    g.bytesPerSector = static_cast<uint32_t>(bps);
    g.clusterSize = static_cast<uint32_t>(clusterSize);
    g.clusterCount = boot->clusterCount;
    g.dataOffset = volumeOffset + dataStart;
    // Zero on FAT12 and FAT16, whose root is a fixed area before the data region.
    g.rootCluster = boot->type == FsType::fat32 ? boot->rootCluster : 0;
    g.volumeSerial = boot->serial;
    g.clustersInSource = static_cast<uint32_t>(std::min<uint64_t>(g.clusterCount, fit));

    // Computed before boot is moved into the new object.
    uint64_t fatOffset = volumeOffset + uint64_t{boot->reservedSectors} * bps;
    auto fs =
        std::unique_ptr<FatFileSystem>(new FatFileSystem(std::move(source), g, std::move(*boot), fatOffset));
    // Has to precede loadTable, which appends its own note; assigning afterwards would erase it.
    fs->_mountNotes = std::move(notes);
    fs->loadTable();
    return fs;
}

// Walks the table once. The bitmap has an entry per FAT slot, including the two reserved ones, so
// cluster numbers index it directly.
void FatFileSystem::loadTable() {
    const uint64_t entries = uint64_t{_geometry.clusterCount} + 2;
    // FAT32 entries are 32 bits wide, but only the low 28 carry the value.
    const uint32_t bits = _boot.type == FsType::fat12 ? 12 : _boot.type == FsType::fat16 ? 16 : 28;
    const uint64_t fatBytes = uint64_t{_boot.fatSectors} * _boot.bytesPerSector;
    std::optional<uint64_t> second;
    // Copies follow each other directly, so the second starts one FAT length later. Any third or
    // fourth copy is not used.
    if (_boot.fatCount > 1) second = _fatOffset + fatBytes;
    _table = std::make_unique<FatTableCache>(*_source, _fatOffset, second, bits, entries);
    _allocation = ClusterBitmap(entries);
    // Starts at the full count and drops for each entry delivered; whatever remains was never
    // read.
    uint64_t unreadable = entries;
    _table->forEachEntry([&](uint64_t n, uint32_t v) {
        --unreadable;
        // Any non-zero value counts as in use, including end marks and bad-cluster marks. Slots 0
        // and 1 hold no cluster and are skipped.
        if (n >= 2 && v != 0) _allocation.set(n);
    });
    if (unreadable) _mountNotes.push_back("part of the FAT could not be read");
}

// Gives the lowest end-of-chain value. The value just below it is the bad-cluster mark, which
// follow relies on.
uint32_t FatFileSystem::endMark() const {
    switch (_boot.type) {
        case FsType::fat12:
            return 0xFF8;
        case FsType::fat16:
            return 0xFFF8;
        default:
            return 0x0FFFFFF8;
    }
}

std::optional<uint32_t> FatFileSystem::fatEntry(uint32_t cluster) const { return _table->entry(cluster); }

const ClusterBitmap& FatFileSystem::allocation() const { return _allocation; }

// Callers bound the walk by one of two means: files pass a byte length with maxClusters 0, folders
// pass length 0 with a cluster limit, as FAT records no folder size.
ChainResult FatFileSystem::follow(uint32_t firstCluster, uint64_t length, uint64_t maxClusters) const {
    const uint32_t eoc = endMark();
    return followChain(firstCluster, length, maxClusters, [&](uint32_t c) {
        std::optional<uint32_t> entry = _table->entry(c);
        if (!entry) return NextCluster{NextCluster::unreadable, 0};
        uint32_t v = *entry;
        // On FAT16, 0xFFF8 and above end the chain, 0xFFF7 is bad, 0 is free and 5 leads to
        // cluster 5. Other values are handed on without a range check here.
        if (v >= eoc) return NextCluster{NextCluster::end, 0};
        if (v == eoc - 1) return NextCluster{NextCluster::bad, 0};
        if (v == 0) return NextCluster{NextCluster::free, 0};
        return NextCluster{NextCluster::next, v};
    });
}

// The last argument is ignored because FAT has no flag for a file stored without a chain.
ChainResult FatFileSystem::resolveChain(uint32_t firstCluster, uint64_t length, bool) const {
    if (length == 0 || firstCluster == 0) return {};
    return follow(firstCluster, length, 0);
}

ChainResult FatFileSystem::chainOf(const FsEntry& entry) const {
    // Deletion frees the FAT entries, so following them could lead into another file's data.
    // Anything that had content is reported as unknown instead.
    if (entry.deleted || entry.underDeletedDirectory) {
        ChainResult r;
        if (entry.firstCluster != 0 && (entry.size != 0 || entry.isDirectory)) r.state = ChainState::unknown;
        return r;
    }
    if (entry.isDirectory) {
        if (entry.firstCluster == 0) return {};
        // With 4 KiB clusters, 64 MiB is 16384 clusters, so the walk stops at 16385 even if a
        // damaged chain loops.
        return follow(entry.firstCluster, 0, kMaxReadFatDirectoryBytes / _geometry.clusterSize + 1);
    }
    if (entry.size == 0) return {};
    // An empty file properly has cluster 0, which is why the size is tested first; only a
    // non-empty file without a cluster is broken.
    if (entry.firstCluster == 0) {
        ChainResult r;
        r.state = ChainState::broken;
        r.problem = "file has a size but no first cluster";
        return r;
    }
    return follow(entry.firstCluster, entry.size, 0);
}

uint64_t FatFileSystem::folderRecordLimit() const { return kMaxFatDirectoryRecords; }

bool FatFileSystem::recordInUse(const uint8_t* record) const { return record[0] != 0 && record[0] != 0xE5; }

// FAT12 and FAT16 give one extent straight after the FATs, sized by the root entry count. FAT32
// follows a chain like any other folder.
FileSystem::DirectorySpan FatFileSystem::rootSpan() const {
    DirectorySpan span;
    span.readLimit = kMaxReadFatDirectoryBytes;
    if (_boot.type != FsType::fat32) {
        uint64_t offset = _geometry.volumeOffset +
                          (uint64_t{_boot.reservedSectors} + uint64_t{_boot.fatCount} * _boot.fatSectors) *
                              _boot.bytesPerSector;
        span.extents.push_back(Extent{offset, uint64_t{_boot.rootEntryCount} * kFatEntry});
        return span;
    }
    // A root outside the data clusters yields an empty span rather than a failure, so a truncated
    // volume can still be opened.
    if (!isDataCluster(_boot.rootCluster)) return span;
    return DirectorySpan::ofChain(
        follow(_boot.rootCluster, 0, kMaxReadFatDirectoryBytes / _geometry.clusterSize + 1),
        kMaxReadFatDirectoryBytes);
}

// Live folders return only extents, to be read later. Deleted ones are read here, since deciding
// where they end requires looking at their content, and the bytes are passed along in
// span.records.
FileSystem::DirectorySpan FatFileSystem::directorySpan(const FsEntry& entry, bool assumeContiguous) const {
    DirectorySpan span;
    span.readLimit = kMaxReadFatDirectoryBytes;
    if (!isDataCluster(entry.firstCluster)) return span;
    const uint64_t cs = _geometry.clusterSize;
    if (!assumeContiguous)
        return DirectorySpan::ofChain(follow(entry.firstCluster, 0, kMaxReadFatDirectoryBytes / cs + 1),
                                      kMaxReadFatDirectoryBytes);
    // A deleted directory: its chain is gone, so read clusters in a row until the end mark
    // or until a cluster stops looking like directory records.
    RawDirectory dir;
    std::vector<uint8_t> cluster(static_cast<size_t>(cs));
    // The limit is tested before each read, so the last cluster is taken whole. A 64-bit counter
    // keeps the increment from wrapping.
    for (uint64_t c = entry.firstCluster; isDataCluster(c) && dir.bytes.size() < kMaxDeletedFatDirectoryBytes;
         ++c) {
        uint64_t offset = clusterOffset(static_cast<uint32_t>(c));
        if (!_source->readExact(offset, cluster.data(), cluster.size())) break;
        // The first cluster is exempt, because the record names it directly;
        // deletedDirectoryIntact judges it afterwards.
        if (c != entry.firstCluster && !looksLikeDirectoryCluster(cluster.data(), cluster.size())) break;
        dir.bytes.insert(dir.bytes.end(), cluster.begin(), cluster.end());
        // Neighbouring clusters grow one extent, keeping the map from buffer position to source
        // offset short.
        if (!dir.extents.empty() && dir.extents.back().sourceOffset + dir.extents.back().length == offset)
            dir.extents.back().length += cs;
        else
            dir.extents.push_back(Extent{offset, cs});
        bool ended = false;
        // A zero first byte marks the end of the folder. The cluster holding it is already stored
        // in full, and the parser stops at the mark.
        for (size_t off = 0; off < cluster.size(); off += kFatEntry)
            if (cluster[off] == 0) ended = true;
        if (ended) break;
    }
    if (dir.bytes.empty()) return span;
    // Copied before dir is moved on the next line.
    span.extents = dir.extents;
    span.records = std::move(dir);
    return span;
}

// Only spans read as consecutive clusters carry records, so others are never intact. A subfolder
// opens with "." and "..", both with the directory attribute (bytes 11 and 32 + 11 = 43); if these
// are gone, the cluster has probably been reused.
bool FatFileSystem::deletedDirectoryIntact(const DirectorySpan& span) const {
    if (!span.records || span.records->bytes.size() < 2 * kFatEntry) return false;
    const uint8_t* e = span.records->bytes.data();
    return e[0] == '.' && e[1] == ' ' && (e[11] & 0x10) && e[32] == '.' && e[33] == '.' && (e[43] & 0x10);
}

namespace {

// One 32-byte record of a FAT directory, by field name.
class DirRecord {
  public:
    // Keeps a pointer, not a copy, so a record must not outlive the buffer it was taken from.
    explicit DirRecord(const uint8_t* bytes) : _e(bytes) {}
    const uint8_t* bytes() const { return _e; }
    uint8_t firstByte() const { return _e[0]; }
    bool endOfDirectory() const { return _e[0] == 0x00; }
    bool deleted() const { return _e[0] == 0xE5; }
    uint8_t attributes() const { return _e[11]; }
    bool isLongNamePart() const { return isLfn(_e); }
    // The directory bit is excluded, so a damaged record with both bits set is treated as a
    // folder.
    bool isVolumeLabel() const { return (attributes() & 0x08) && !(attributes() & 0x10); }
    bool isDirectory() const { return (attributes() & 0x10) != 0; }
    bool isDot() const { return isDotEntry(_e); }
    uint8_t caseBits() const { return _e[12]; }
    // The high word counts only on FAT32: high 1 and low 5 make 0x10005. The older types ignore
    // it, as it is not part of their cluster number.
    uint32_t firstCluster(bool fat32) const {
        return uint32_t{le16(_e + 26)} | (fat32 ? uint32_t{le16(_e + 20)} << 16 : 0);
    }
    uint32_t size() const { return le32(_e + 28); }
    // A deleted slot with no name left and no data to point at.
    bool wiped() const {
        return deleted() && le16(_e + 26) == 0 && le16(_e + 20) == 0 &&
               std::all_of(_e + 1, _e + 11, [](uint8_t b) { return b == ' ' || b == 0; });
    }
    std::optional<FsTimestamp> created() const {
        return decodeDosTimestamp(le16(_e + 16), le16(_e + 14), _e[13]);
    }
    std::optional<FsTimestamp> modified() const { return decodeDosTimestamp(le16(_e + 24), le16(_e + 22)); }
    // FAT stores only a date for the last access, so the time is passed as 0.
    std::optional<FsTimestamp> accessed() const { return decodeDosTimestamp(le16(_e + 18), 0); }

    // Long-name part fields.
    uint8_t ordinal() const { return _e[0] & 0x1F; }
    bool lastPart() const { return (_e[0] & 0x40) != 0; }
    uint8_t checksum() const { return _e[13]; }

  private:
    const uint8_t* _e;
};

struct LongName {
    std::string text;
    size_t parts = 0;   // records it used, just before the short one
    uint8_t firstByte;  // the short name's first byte, recovered for a deleted entry
};

// The long name of the short record `entry` from the run of parts before it (nearest first in
// `run`'s last position, as on disk): checksum, ordinals (live) or the terminator (deleted) decide
// which parts belong to it. nullopt when none do.
std::optional<LongName> longNameOf(DirRecord entry, const std::vector<DirRecord>& run) {
    const bool deleted = entry.deleted();
    LongName name;
    // 0x05 stands for a real first byte of 0xE5, which would otherwise read as deleted.
    name.firstByte = entry.firstByte() == 0x05 ? 0xE5 : entry.firstByte();
    if (run.empty()) return std::nullopt;
    uint8_t name11[11];
    std::copy(entry.bytes(), entry.bytes() + 11, name11);
    // The part nearest the short record sets the checksum that the record and all accepted parts
    // must share.
    const uint8_t want = run.back().checksum();
    if (deleted) {
        // The checksum covers the lost first byte: exactly one value matches it.
        bool found = false;
        for (int x = 0; x < 256 && !found; ++x) {
            name11[0] = static_cast<uint8_t>(x);
            if (shortNameChecksum(name11) != want) continue;
            // The matching byte could not begin a short name, so these parts belong to some other
            // record.
            if (!validShortChar(name11[0])) return std::nullopt;
            found = true;
        }
        if (!found) return std::nullopt;
        name.firstByte = name11[0];
    } else if (shortNameChecksum(name11) != want) {
        return std::nullopt;
    }
    std::vector<DirRecord> parts;
    for (size_t k = 0; k < run.size(); ++k) {
        // Parts are stored last first, so walking backwards from the short record yields the name
        // in reading order: characters 1 to 13, then 14 to 26.
        DirRecord l = run[run.size() - 1 - k];
        if (l.checksum() != want) break;
        // A live part must carry the next ordinal, from 1 upwards, and live and deleted parts are
        // never mixed. The first mismatch ends the name, leaving older orphaned parts out.
        if (deleted ? !l.deleted() : (l.deleted() || l.ordinal() != k + 1)) break;
        parts.push_back(l);
        if (!deleted && l.lastPart()) break;
        // A deleted run has no ordinals: the part holding the terminator is the last.
        if (deleted && lfnPartTerminates(l.bytes())) break;
    }
    // A live name that never reached its last part is refused, so the caller uses the short name
    // rather than a truncated long one.
    if (parts.empty() || (!deleted && !parts.back().lastPart())) return std::nullopt;
    std::vector<uint16_t> units;
    for (DirRecord part : parts)
        for (int off : kLfnOffsets) units.push_back(le16(part.bytes() + off));
    std::optional<size_t> length = fatLongNameLength(units.data(), units.size());
    if (!length) return std::nullopt;
    name.text = utf16ToUtf8(units.data(), *length, NulUnit::isCharacter);
    name.parts = parts.size();
    return name;
}

// The 8.3 name's two halves, with characters that could split a path replaced.
std::pair<std::string, std::string> shortNameParts(DirRecord e, uint8_t firstByte) {
    auto safe = [](uint8_t c) { return (c == '/' || c == '\\' || c < 0x20) ? uint8_t{'_'} : c; };
    std::string base, ext;
    appendUtf8(base, safe(firstByte));
    for (int k = 1; k < 8; ++k) appendUtf8(base, safe(e.bytes()[k]));
    for (int k = 8; k < 11; ++k) appendUtf8(ext, safe(e.bytes()[k]));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!ext.empty() && ext.back() == ' ') ext.pop_back();
    return {base, ext};
}

// Touches only A to Z, so the bytes of multi-byte UTF-8 characters stay intact.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

// Parts are gathered until a record that is not a part arrives, and that record alone may claim
// them. No chain is resolved here, so that argument is ignored.
std::vector<FsEntry> FatFileSystem::parseDirectory(const RawDirectory& dir, const std::string& parentPath,
                                                   bool includeDeleted, bool, size_t* parsedBytes) const {
    std::vector<FsEntry> out;
    const size_t count = dir.bytes.size() / kFatEntry;
    std::vector<DirRecord> run;  // the long-name parts just before this record
    size_t runStart = 0;
    // Normally all whole records are consumed. If more follow and the window ends in long-name
    // parts, this is moved back to them: parts at records 126 and 127 of 128 give 4032 bytes, so
    // they are read again with their short record.
    if (parsedBytes) *parsedBytes = count * kFatEntry;
    for (size_t i = 0; i < count; ++i) {
        DirRecord e(dir.bytes.data() + i * kFatEntry);
        if (e.endOfDirectory()) break;
        if (e.isLongNamePart()) {
            if (run.empty()) runStart = i;
            run.push_back(e);
            continue;
        }
        std::vector<DirRecord> parts = std::move(run);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly; leftovers
        // would attach to the next file.
        run.clear();
        if (e.isVolumeLabel() || e.isDot()) continue;
        // A wiped slot is dropped only when no long-name parts precede it, as those might still
        // yield a name.
        if (e.deleted() && (!includeDeleted || (parts.empty() && e.wiped()))) continue;

        std::optional<LongName> longName = longNameOf(e, parts);
        const size_t used = longName ? longName->parts : 0;
        uint8_t firstByte = longName ? longName->firstByte : (e.firstByte() == 0x05 ? 0xE5 : e.firstByte());
        // Without a long name the deleted first character is lost, so README.TXT shows as
        // _EADME.TXT.
        if (e.deleted() && !longName) firstByte = '_';
        auto [base, ext] = shortNameParts(e, firstByte);

        FsEntry entry;
        entry.shortName = ext.empty() ? base : base + "." + ext;
        if (longName) {
            entry.name = longName->text;
        } else {
            // Without a long name, the NT case bits say which parts were lower case.
            std::string b = (e.caseBits() & 0x08) ? lowerAscii(base) : base;
            std::string x = (e.caseBits() & 0x10) ? lowerAscii(ext) : ext;
            entry.name = x.empty() ? b : b + "." + x;
        }
        // Such names would be empty or point elsewhere once joined into a path.
        if (entry.name.empty() || entry.name == "." || entry.name == "..") entry.name = "_";
        entry.path = parentPath + "/" + entry.name;
        entry.deleted = e.deleted();
        entry.nameComplete = !e.deleted() || used > 0;
        entry.attributes = e.attributes();
        entry.isDirectory = e.isDirectory();
        entry.firstCluster = e.firstCluster(_boot.type == FsType::fat32);
        entry.size = entry.isDirectory ? 0 : e.size();
        entry.validDataLength = entry.size;
        entry.created = e.created();
        entry.modified = e.modified();
        entry.accessed = e.accessed();
        // Only the parts nearest the short record were used, so earlier orphans are skipped. Five
        // parts from record 10 with two used give 10 + 5 - 2 = 13; the short record is 15 and the
        // entry spans 96 bytes.
        size_t first = used ? runStart + parts.size() - used : i;
        entry.entryOffset = sourceOffsetOf(dir, first * kFatEntry);
        entry.entryBytes = static_cast<uint32_t>((used + 1) * kFatEntry);
        out.push_back(std::move(entry));
    }
    // Long-name parts at the window's end belong to an entry in the next one.
    if (parsedBytes && dir.more && !run.empty()) *parsedBytes = runStart * kFatEntry;
    return out;
}

std::optional<std::string> FatFileSystem::volumeLabel() const {
    // The root is searched on the first call only, and concurrent callers wait for that one
    // search.
    std::call_once(_labelOnce, [this] {
        readWindows(
            rootSpan(),
            [this](const RawDirectory& window) {
                for (size_t off = 0; off + kFatEntry <= window.bytes.size(); off += kFatEntry) {
                    const uint8_t* e = window.bytes.data() + off;
                    // Long-name parts also have the label bit set, so they must be passed over
                    // before the test below.
                    if (e[0] == 0xE5 || isLfn(e)) continue;
                    if ((e[11] & 0x08) && !(e[11] & 0x10)) {
                        // The first label record settles the search. If it is blank or "NO NAME",
                        // the result stays empty and the boot sector's label is returned.
                        _rootLabel = trimmedLabel(e);
                        return kStopReading;
                    }
                }
                return window.bytes.size();
            },
            nullptr);
    });
    return _rootLabel ? _rootLabel : _boot.label;
}

}  // namespace quintrel::fs
