#include "fs/file_system.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "fs/utf16_text.h"

namespace quintrel::fs {

const char* fsTypeName(FsType type) {
    switch (type) {
        case FsType::fat12:
            return "FAT12";
        case FsType::fat16:
            return "FAT16";
        case FsType::fat32:
            return "FAT32";
        case FsType::exfat:
            return "exFAT";
        case FsType::none:
            return "none";
    }
    return "FAT32";
}

const char* chainStateName(ChainState state) {
    switch (state) {
        case ChainState::empty:
            return "empty";
        case ChainState::resolved:
            return "resolved";
        case ChainState::unknown:
            return "unknown";
        case ChainState::broken:
            return "broken";
    }
    return "unknown";
}

std::string FsTimestamp::toIso() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", year, month, day, hour, minute,
                  second, millisecond);
    std::string s = buf;
    if (utcOffsetMinutes) {
        int m = *utcOffsetMinutes;
        char sign = m < 0 ? '-' : '+';
        if (m < 0) m = -m;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, m / 60, m % 60);
        s += buf;
    }
    return s;
}

namespace {
uint64_t heapOf(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }
}  // namespace

uint64_t heldBytes(const FsEntry& e) {
    return sizeof(FsEntry) + heapOf(e.name) + heapOf(e.shortName) + heapOf(e.path) + heapOf(e.chainProblem) +
           e.extents.capacity() * sizeof(Extent);
}

FileSystem::FileSystem(std::shared_ptr<const source::BlockSource> source, VolumeGeometry geometry)
    : _source(std::move(source)), _geometry(geometry) {}

std::optional<uint32_t> FileSystem::clusterAt(uint64_t sourceOffset) const {
    if (sourceOffset < _geometry.dataOffset || _geometry.clusterSize == 0) return std::nullopt;
    uint64_t index = (sourceOffset - _geometry.dataOffset) / _geometry.clusterSize;
    if (index >= _geometry.clusterCount) return std::nullopt;
    return static_cast<uint32_t>(index + 2);
}

std::vector<Extent> FileSystem::contiguousExtents(uint32_t firstCluster, uint64_t length) const {
    if (!isDataCluster(firstCluster) || length == 0) return {};
    uint64_t start = clusterOffset(firstCluster);
    uint64_t end = _geometry.dataOffset + uint64_t{_geometry.clusterCount} * _geometry.clusterSize;
    end = std::min(end, _source->size());
    if (start >= end) return {};
    return {Extent{start, std::min(length, end - start)}};
}

bool FileSystem::readExtents(const std::vector<Extent>& extents, uint64_t maxBytes,
                             std::vector<uint8_t>& out) const {
    for (const Extent& e : extents) {
        if (out.size() >= maxBytes) break;
        uint64_t want = std::min<uint64_t>(e.length, maxBytes - out.size());
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(want));
        size_t got = _source->readAt(e.sourceOffset, out.data() + at, static_cast<size_t>(want));
        // Records the medium could not read came as zeros: the directory ends before them.
        if (const auto lost = _source->unreadableWithin(e.sourceOffset, got); !lost.empty())
            got = static_cast<size_t>(lost.front().sourceOffset - e.sourceOffset);
        if (got < want) {
            out.resize(at + got);
            return false;
        }
    }
    return true;
}

ChainResult FileSystem::followChain(uint32_t firstCluster, uint64_t length, uint64_t maxClusters,
                                    const std::function<NextCluster(uint32_t)>& next) const {
    ChainResult r;
    const uint64_t cs = _geometry.clusterSize;
    const uint64_t needed = length ? (length + cs - 1) / cs : 0;
    if (!isDataCluster(firstCluster)) {
        r.state = ChainState::broken;
        r.problem = "first cluster " + std::to_string(firstCluster) + " lies outside the volume";
        return r;
    }
    std::map<uint32_t, uint32_t> runs;                 // start -> last, for loop checks
    std::vector<std::pair<uint32_t, uint32_t>> order;  // start, count in file order
    uint64_t count = 0;
    uint32_t c = firstCluster;
    r.state = ChainState::resolved;
    auto fail = [&](std::string why) {
        r.state = ChainState::broken;
        r.problem = std::move(why);
    };
    while (true) {
        if (!isDataCluster(c)) {
            fail("chain leaves the volume at cluster " + std::to_string(c));
            break;
        }
        auto it = runs.upper_bound(c);
        if (it != runs.begin() && c <= std::prev(it)->second) {
            fail("chain loops back to cluster " + std::to_string(c));
            break;
        }
        if (!order.empty() && order.back().first + order.back().second == c) {
            ++order.back().second;
            runs[order.back().first] = c;
        } else {
            order.emplace_back(c, 1);
            runs[c] = c;
        }
        ++count;
        if (needed && count >= needed) break;
        if (maxClusters && count >= maxClusters) {
            if (!needed) r.problem = "directory chain longer than a directory can be";
            break;
        }
        NextCluster n = next(c);
        if (n.kind == NextCluster::end) {
            if (needed && count < needed) fail("chain ends before the file's size");
            break;
        }
        if (n.kind == NextCluster::unreadable && needed) {
            // A file's chain where the table cannot be read: taken on as contiguous, as a deleted
            // file's is, for its content to prove or refute.
            if (!r.tableUnreadable)
                fail("the allocation table could not be read at cluster " + std::to_string(c));
            r.tableUnreadable = true;
            c = c + 1;
            continue;
        }
        if (n.kind != NextCluster::next) {
            fail(n.kind == NextCluster::bad ? "chain reaches a bad cluster"
                 : n.kind == NextCluster::free
                     ? "chain reaches a free cluster"
                     : "the allocation table could not be read at cluster " + std::to_string(c));
            break;
        }
        c = n.cluster;
    }

    uint64_t remaining = needed ? length : UINT64_MAX;
    const uint64_t sourceSize = _source->size();
    for (const auto& [start, n] : order) {
        if (remaining == 0) break;
        uint64_t offset = clusterOffset(start);
        uint64_t full = uint64_t{n} * cs;
        uint64_t len = std::min(full, remaining);
        bool cut = false;
        if (offset + len > sourceSize) {
            len = offset < sourceSize ? sourceSize - offset : 0;
            fail("data lies beyond the end of the source");
            cut = true;
        }
        if (len) {
            r.extents.push_back(Extent{offset, len});
            r.fragmentsFirstCluster.push_back(start);
        }
        if (remaining != UINT64_MAX) remaining -= std::min(remaining, full);
        if (cut) break;
    }
    return r;
}

ChainResult FileSystem::contiguousChain(uint32_t firstCluster, uint64_t length) const {
    ChainResult r;
    if (length == 0 || firstCluster == 0) return r;
    r.state = ChainState::resolved;
    if (!isDataCluster(firstCluster)) {
        r.state = ChainState::broken;
        r.problem = "first cluster " + std::to_string(firstCluster) + " lies outside the volume";
        return r;
    }
    const uint64_t cs = _geometry.clusterSize;
    uint64_t clustersLeft = uint64_t{_geometry.clusterCount} + 2 - firstCluster;
    uint64_t len = length;
    if ((len + cs - 1) / cs > clustersLeft) {
        len = clustersLeft * cs;
        r.state = ChainState::broken;
        r.problem = "contiguous data runs past the end of the volume";
    }
    uint64_t offset = clusterOffset(firstCluster);
    const uint64_t sourceSize = _source->size();
    if (offset + len > sourceSize) {
        len = offset < sourceSize ? sourceSize - offset : 0;
        r.state = ChainState::broken;
        r.problem = "data lies beyond the end of the source";
    }
    if (len) {
        r.extents.push_back(Extent{offset, len});
        r.fragmentsFirstCluster.push_back(firstCluster);
    }
    return r;
}

uint64_t FileSystem::sourceOffsetOf(const RawDirectory& dir, size_t position) {
    uint64_t rest = position;
    for (const Extent& e : dir.extents) {
        if (rest < e.length) return e.sourceOffset + rest;
        rest -= e.length;
    }
    return 0;
}

bool FileSystem::claimExtents(const std::vector<Extent>& extents, ClusterBitmap& claimed) const {
    bool clash = false;
    for (const Extent& e : extents) {
        auto first = clusterAt(e.sourceOffset);
        if (!first || e.length == 0) continue;
        uint64_t count = (e.length + (e.sourceOffset - clusterOffset(*first)) + _geometry.clusterSize - 1) /
                         _geometry.clusterSize;
        for (uint64_t c = *first; c < *first + count; ++c) clash |= claimed.testAndSet(c);
    }
    return clash;
}

void FileSystem::completeEntry(FsEntry& entry, bool resolveChains) const {
    if (!resolveChains) return;
    checkSize(entry);
    ChainResult chain = chainOf(entry);
    entry.chain = chain.state;
    entry.extents = std::move(chain.extents);
    entry.chainProblem = std::move(chain.problem);
    entry.chainUnreadable = chain.tableUnreadable;
    if (!entry.deleted && !entry.underDeletedDirectory) return;
    const ClusterBitmap& inUse = allocation();
    auto countInUse = [&](const std::vector<Extent>& extents) {
        uint64_t n = 0;
        for (const Extent& e : extents) {
            auto first = clusterAt(e.sourceOffset);
            if (!first) continue;
            n +=
                inUse.countSetInRange(*first, (e.length + _geometry.clusterSize - 1) / _geometry.clusterSize);
        }
        return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
    };
    if (entry.chain == ChainState::unknown) {
        uint64_t span = entry.size ? entry.size : _geometry.clusterSize;
        entry.clustersNowInUse = countInUse(contiguousExtents(entry.firstCluster, span));
    } else {
        entry.clustersNowInUse = countInUse(entry.extents);
    }
}

namespace {

constexpr size_t kRecord = 32;
// What is read of a directory at once; a long name or an entry set cut at the end of a window
// is carried into the next, up to kMaxCarry bytes (no name or set is longer).
constexpr size_t kWindowBytes = 16u << 10;
constexpr size_t kMaxCarry = 32 * kRecord;
// The most one record of a folder can cost parsed: an entry of its own (twice, for the growth of
// the list), its name, and its path (the folder's path once more), strings with room to grow.
uint64_t recordCost(const std::string& parentPath) {
    return 2 * sizeof(FsEntry) + 2 * parentPath.size() + 256;
}
// What one level of the walk may hold: its window and the entries parsed from it.
uint64_t levelCost(const std::string& path) {
    return kWindowBytes + kMaxCarry + (kWindowBytes + kMaxCarry) / kRecord * recordCost(path);
}

// The extents that hold the first `length` bytes of a list; the rest is dropped.
void keepFront(std::vector<Extent>& extents, uint64_t length) {
    size_t i = 0;
    for (; i < extents.size() && length > 0; ++i) {
        if (extents[i].length >= length) {
            extents[i].length = length;
            length = 0;
        } else {
            length -= extents[i].length;
        }
    }
    extents.resize(i);
}

// Drops the first `length` bytes of a list of extents.
void dropFront(std::vector<Extent>& extents, uint64_t length) {
    size_t i = 0;
    while (i < extents.size() && length >= extents[i].length) length -= extents[i++].length;
    extents.erase(extents.begin(), extents.begin() + static_cast<std::ptrdiff_t>(i));
    if (!extents.empty() && length) {
        extents.front().sourceOffset += length;
        extents.front().length -= length;
    }
}

}  // namespace

FileSystem::DirectoryFacts FileSystem::readWindows(const DirectorySpan& span,
                                                   const std::function<size_t(const RawDirectory&)>& parse,
                                                   HeldBytes* held) const {
    DirectoryFacts facts;
    facts.complete = span.complete;
    const uint64_t limitAt = folderRecordLimit() * kRecord;
    // Records in use past the limit, among the window's bytes from `from` on (position: the
    // directory's byte at the window's start).
    auto checkLimit = [&](const RawDirectory& w, uint64_t position, size_t from) {
        for (size_t at = from; at + kRecord <= w.bytes.size() && !facts.pastEntryLimit; at += kRecord)
            if (position + at >= limitAt && recordInUse(w.bytes.data() + at)) facts.pastEntryLimit = true;
    };
    // Cuts a window at its end mark; true when there was one.
    auto endAt = [](RawDirectory& w, size_t from) {
        for (size_t at = from; at + kRecord <= w.bytes.size(); at += kRecord) {
            if (w.bytes[at] != 0) continue;
            w.bytes.resize(at);
            keepFront(w.extents, at);
            return true;
        }
        return false;
    };
    if (span.records) {
        RawDirectory whole = *span.records;
        whole.more = false;
        if (held) held->add(whole.bytes.capacity());
        endAt(whole, 0);
        checkLimit(whole, 0, 0);
        facts.complete = facts.complete && whole.complete;
        parse(whole);
        if (held) held->release(whole.bytes.capacity());
        return facts;
    }
    RawDirectory window;
    window.bytes.reserve(kWindowBytes + kMaxCarry);
    const uint64_t reserved = window.bytes.capacity();
    if (held) held->add(reserved);
    uint64_t position = 0;  // the directory's byte at window.bytes[0]
    uint64_t read = 0;      // bytes of the span read so far
    size_t extent = 0;
    uint64_t within = 0;
    bool ended = false, failed = false;
    while (!ended && !failed && read < span.readLimit && extent < span.extents.size()) {
        const size_t carried = window.bytes.size();
        uint64_t want = std::min<uint64_t>(kWindowBytes, span.readLimit - read);
        // Bytes the medium could not give, just after the window's last one: their records are
        // lost, those after them are read on.
        uint64_t gap = 0;
        while (want > 0 && extent < span.extents.size() && gap == 0) {
            const Extent& e = span.extents[extent];
            const uint64_t take = std::min(want, e.length - within);
            const uint64_t from = e.sourceOffset + within;
            const size_t at = window.bytes.size();
            window.bytes.resize(at + static_cast<size_t>(take));
            size_t got = _source->readAt(from, window.bytes.data() + at, static_cast<size_t>(take));
            // They came as zeros, which would read as the directory's end: the window stops before them.
            if (const auto lost = _source->unreadableWithin(from, got); !lost.empty()) {
                const uint64_t lostEnd =
                    std::min(lost.front().sourceOffset + lost.front().length, from + got);
                got = static_cast<size_t>(lost.front().sourceOffset - from);
                gap = lostEnd - (from + got);
            }
            if (got) {
                if (!window.extents.empty() &&
                    window.extents.back().sourceOffset + window.extents.back().length == from)
                    window.extents.back().length += got;
                else
                    window.extents.push_back(Extent{from, got});
            }
            if (gap) window.bytes.resize(at + got);
            if (!gap && got < take) {
                window.bytes.resize(at + got);
                failed = true;
                break;
            }
            within += got + gap;
            read += got + gap;
            want -= got + gap;
            if (within == e.length) {
                ++extent;
                within = 0;
            }
        }
        ended = endAt(window, carried - carried % kRecord);
        if (gap && !ended) {
            // The directory went on into them: what they held is lost.
            facts.unreadable = true;
            facts.lostBytes += gap;
        }
        window.more = !ended && !failed && read < span.readLimit && extent < span.extents.size();
        checkLimit(window, position, carried);
        const size_t answer = parse(window);
        if (answer == kStopReading || !window.more) break;
        if (gap) {
            // A long name or entry set cut by the gap lost its other part with it.
            position += window.bytes.size() + gap;
            window.bytes.clear();
            window.extents.clear();
            continue;
        }
        size_t parsed = std::min(answer, window.bytes.size());
        // Progress whatever parse left: no long name or set needs more than kMaxCarry bytes.
        if (window.bytes.size() - parsed > kMaxCarry) parsed = window.bytes.size() - kMaxCarry;
        parsed -= parsed % kRecord;
        window.bytes.erase(window.bytes.begin(), window.bytes.begin() + static_cast<std::ptrdiff_t>(parsed));
        dropFront(window.extents, parsed);
        position += parsed;
    }
    if (failed) facts.complete = false;
    facts.cutAtReadLimit = span.goesOn && !ended && !failed && read >= span.readLimit;
    if (held) held->release(reserved);
    return facts;
}

std::vector<FsEntry> FileSystem::parseAll(const DirectorySpan& span, const std::string& parentPath,
                                          bool includeDeleted) const {
    std::vector<FsEntry> all;
    readWindows(
        span,
        [&](const RawDirectory& window) {
            size_t parsed = window.bytes.size();
            std::vector<FsEntry> some = parseDirectory(window, parentPath, includeDeleted, false, &parsed);
            all.insert(all.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
            return parsed;
        },
        nullptr);
    return all;
}

std::optional<FsEntry> FileSystem::findEntry(const std::string& path) const {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    FsEntry current;
    current.isDirectory = true;
    current.path = "";
    current.firstCluster = _geometry.rootCluster;
    if (parts.empty()) return current;
    DirectorySpan span = rootSpan();
    bool inDeleted = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        // Only the entry looked for is kept of each folder.
        std::optional<FsEntry> found;
        readWindows(
            span,
            [&](const RawDirectory& window) {
                size_t parsed = window.bytes.size();
                for (FsEntry& c : parseDirectory(window, current.path, true, false, &parsed)) {
                    if (!equalsIgnoreAsciiCase(c.name, parts[i])) continue;
                    if (!found || (found->deleted && !c.deleted)) found = std::move(c);
                }
                return parsed;
            },
            nullptr);
        if (!found) return std::nullopt;
        current = std::move(*found);
        current.underDeletedDirectory = inDeleted;
        inDeleted = inDeleted || current.deleted;
        completeEntry(current, true);
        if (i + 1 < parts.size()) {
            if (!current.isDirectory || !isDataCluster(current.firstCluster)) return std::nullopt;
            span = directorySpan(current, inDeleted);
            if (span.extents.empty() && !span.records) return std::nullopt;
        }
    }
    return current;
}

WalkResult FileSystem::walk(const WalkOptions& options,
                            const std::function<bool(const FsEntry&)>& visit) const {
    return walkImpl(options, visit, nullptr);
}

WalkResult FileSystem::walkImpl(const WalkOptions& options, const std::function<bool(const FsEntry&)>& visit,
                                ClusterBitmap* claimedOut) const {
    WalkResult result;
    ClusterBitmap claimed(uint64_t{_geometry.clusterCount} + 2);
    std::set<uint32_t> visitedLive;
    std::set<uint32_t> visitedDeleted;
    // A node of the sets above, as the allocator hands it out.
    constexpr uint64_t kVisitedNode = 48;
    auto note = [&](std::string text) {
        if (result.problems.size() < 32) result.problems.push_back(std::move(text));
    };
    HeldBytes held;
    // Live files whose runs were taken as contiguous, where the table could not be read.
    std::vector<std::pair<std::string, std::vector<Extent>>> guesses;
    auto claimedAny = [&](const std::vector<Extent>& extents, const ClusterBitmap& bits) {
        for (const Extent& x : extents) {
            const auto first = clusterAt(x.sourceOffset);
            if (first && x.length &&
                bits.countSetInRange(
                    *first, (x.sourceOffset - clusterOffset(*first) + x.length + _geometry.clusterSize - 1) /
                                _geometry.clusterSize) != 0)
                return true;
        }
        return false;
    };
    // Whether two lists of extents share a byte (clusters are whole in both).
    auto extentsMeet = [](const std::vector<Extent>& a, const std::vector<Extent>& b) {
        for (const Extent& x : a)
            for (const Extent& y : b)
                if (x.sourceOffset < y.sourceOffset + y.length && y.sourceOffset < x.sourceOffset + x.length)
                    return true;
        return false;
    };
    // The first clusters of the live entries walked: what their entries say for certain.
    ClusterBitmap firstClusters(uint64_t{_geometry.clusterCount} + 2);
    auto holdsFirstCluster = [&](const std::vector<Extent>& run, const ClusterBitmap& firsts) {
        for (const Extent& x : run)
            for (uint64_t at = x.sourceOffset; at < x.sourceOffset + x.length; at += _geometry.clusterSize)
                if (auto c = clusterAt(at); c && firsts.test(*c)) return true;
        return false;
    };
    // Marks what a live entry owns and checks it against what others own. A run taken as contiguous
    // claims nothing: where it meets clusters another file owns, or another's first cluster, whichever
    // was walked first, it is the guess that is wrong, not the other file.
    auto checkClaims = [&](FsEntry& e) {
        if (e.chainUnreadable) {
            if (claimedAny(e.extents, claimed) || holdsFirstCluster(e.extents, firstClusters)) {
                e.crossLinked = true;
                note("clusters taken as contiguous for " + e.path + " belong to another file");
            } else {
                guesses.push_back({e.path, e.extents});
            }
        } else if (claimExtents(e.extents, claimed)) {
            e.crossLinked = true;
            note("cross-linked clusters in " + e.path);
        }
        for (auto it = guesses.begin(); it != guesses.end();) {
            const bool meets =
                it->first != e.path &&
                ((!e.chainUnreadable && extentsMeet(it->second, e.extents)) ||
                 (isDataCluster(e.firstCluster) &&
                  extentsMeet(it->second, {Extent{clusterOffset(e.firstCluster), _geometry.clusterSize}})));
            if (!meets) {
                ++it;
                continue;
            }
            result.runsTakenAsContiguousRefuted.push_back(it->first);
            note("clusters taken as contiguous for " + it->first + " belong to " + e.path);
            it = guesses.erase(it);
        }
        if (isDataCluster(e.firstCluster)) firstClusters.set(e.firstCluster);
    };
    auto spanHeld = [](const DirectorySpan& s) {
        return s.extents.capacity() * sizeof(Extent) + (s.records ? s.records->bytes.capacity() : 0);
    };
    // A span to walk into, or nullopt when what it needs would take the walk past its bound.
    auto admit = [&](DirectorySpan span, const std::string& path) -> std::optional<DirectorySpan> {
        const uint64_t need = spanHeld(span) + levelCost(path);
        if (held.held + need > options.maxHeldBytes) return std::nullopt;
        return span;
    };

    std::function<void(const DirectorySpan&, const std::string&, uint32_t, bool)> walkDirectory =
        [&](const DirectorySpan& span, const std::string& path, uint32_t depth, bool inDeleted) {
            const std::string shown = path.empty() ? std::string("/") : path;
            const uint64_t spanCost = spanHeld(span);
            held.add(spanCost);
            auto walkWindow = [&](const RawDirectory& window) -> size_t {
                if (result.stopped) return kStopReading;
                size_t parsed = window.bytes.size();
                std::vector<FsEntry> entries =
                    parseDirectory(window, path, options.includeDeleted, false, &parsed);
                uint64_t entriesHeld = entries.capacity() * sizeof(FsEntry);
                for (const FsEntry& e : entries) entriesHeld += heldBytes(e) - sizeof(FsEntry);
                held.add(entriesHeld);
                for (FsEntry& e : entries) {
                    if (result.stopped) break;
                    if (inDeleted) e.underDeletedDirectory = true;
                    if (!options.includeDeleted && e.underDeletedDirectory) continue;
                    completeEntry(e, options.resolveChains);
                    bool live = !e.deleted && !e.underDeletedDirectory;
                    if (live && options.resolveChains) checkClaims(e);
                    if (e.chain == ChainState::broken && live) note(e.path + ": " + e.chainProblem);
                    if (result.entries >= options.maxEntries) {
                        result.stopped = true;
                        note("entry limit reached");
                        break;
                    }
                    ++result.entries;
                    const bool goOn = visit(e);
                    // What the visit needed of the chain is taken: the walk does not keep it.
                    std::vector<Extent>().swap(e.extents);
                    if (!goOn) {
                        result.stopped = true;
                        break;
                    }
                    if (!e.isDirectory) continue;
                    if (depth + 1 >= options.maxDepth) {
                        if (live) ++result.tooDeep;
                        continue;
                    }
                    if (!live && !options.descendIntoDeleted) continue;
                    if (!isDataCluster(e.firstCluster)) continue;
                    auto& visited = live ? visitedLive : visitedDeleted;
                    if (!visited.insert(e.firstCluster).second ||
                        (!live && visitedLive.count(e.firstCluster) != 0)) {
                        ++result.loopsAvoided;
                        continue;
                    }
                    held.add(kVisitedNode);
                    if (!live && allocation().test(e.firstCluster)) continue;  // reused since the delete
                    DirectorySpan childSpan = directorySpan(e, !live);
                    if ((childSpan.extents.empty() && !childSpan.records) ||
                        (!live && !deletedDirectoryIntact(childSpan))) {
                        if (live) {
                            ++result.unreadableDirectories;
                            note("directory " + e.path + " unreadable");
                        }
                        continue;
                    }
                    std::optional<DirectorySpan> child = admit(std::move(childSpan), e.path);
                    if (!child) {
                        if (live) ++result.foldersNotRead;
                        continue;
                    }
                    ++result.directories;
                    walkDirectory(*child, e.path, depth + 1, !live);
                }
                held.release(entriesHeld);
                return result.stopped ? kStopReading : parsed;
            };
            DirectoryFacts facts = readWindows(span, walkWindow, &held);
            held.release(spanCost);
            if (facts.unreadable && !inDeleted) {
                ++result.unreadableDirectories;
                const uint64_t lost = (facts.lostBytes + kRecord - 1) / kRecord;
                result.recordsLost += lost;
                if (lost && result.foldersWithRecordsLost.size() < 32)
                    result.foldersWithRecordsLost.push_back(shown);
                note("directory " + shown + ": " + std::to_string(lost) +
                     " records cannot be read from the drive");
            } else if (!facts.complete) {
                note("directory " + shown + " read only in part");
            }
            if (!inDeleted && facts.pastEntryLimit && result.foldersPastEntryLimit.size() < 32)
                result.foldersPastEntryLimit.push_back(shown);
            if (!inDeleted && facts.cutAtReadLimit && result.foldersCut.size() < 32) {
                result.foldersCut.push_back(shown);
                result.folderReadRecords = span.readLimit / kRecord;
            }
        };

    result.folderRecordLimit = folderRecordLimit();
    DirectorySpan root = rootSpan();
    claimExtents(root.extents, claimed);
    claimSystemClusters(claimed);
    if (_geometry.rootCluster) visitedLive.insert(_geometry.rootCluster);
    if (root.extents.empty()) {
        ++result.unreadableDirectories;
        note("root directory unreadable");
    }

    if (options.startPaths.empty()) {
        ++result.directories;
        walkDirectory(root, "", 0, false);
    } else {
        for (const std::string& start : options.startPaths) {
            if (result.stopped) break;
            std::optional<FsEntry> dir = findEntry(start);
            if (!dir || !dir->isDirectory) continue;
            if (dir->path.empty()) {
                ++result.directories;
                walkDirectory(root, "", 0, false);
                continue;
            }
            bool live = !dir->deleted && !dir->underDeletedDirectory;
            if (!options.includeDeleted && !live) continue;
            ++result.entries;
            if (!visit(*dir)) {
                result.stopped = true;
                break;
            }
            if (!(live ? visitedLive : visitedDeleted).insert(dir->firstCluster).second) continue;
            DirectorySpan span = directorySpan(*dir, !live);
            if (span.extents.empty() && !span.records) {
                ++result.unreadableDirectories;
                continue;
            }
            ++result.directories;
            uint32_t depth = static_cast<uint32_t>(std::count(dir->path.begin(), dir->path.end(), '/'));
            walkDirectory(span, dir->path, depth, !live);
        }
    }
    result.peakHeldBytes = held.peak;
    if (claimedOut) *claimedOut = std::move(claimed);
    return result;
}

bool FileSystem::hasDirectory(const std::string& path) const {
    std::optional<FsEntry> dir = findEntry(path);
    return dir && dir->isDirectory;
}

std::optional<std::vector<FsEntry>> FileSystem::listDirectory(const std::string& path,
                                                              bool includeDeleted) const {
    std::optional<FsEntry> dir = findEntry(path);
    if (!dir || !dir->isDirectory) return std::nullopt;
    bool inDeleted = dir->deleted || dir->underDeletedDirectory;
    DirectorySpan span = dir->path.empty() ? rootSpan() : directorySpan(*dir, inDeleted);
    std::vector<FsEntry> entries = parseAll(span, dir->path, includeDeleted);
    for (FsEntry& e : entries) {
        e.underDeletedDirectory = inDeleted;
        completeEntry(e, true);
    }
    return entries;
}

ClusterBitmap FileSystem::liveOwnership() const {
    WalkOptions options;
    options.includeDeleted = false;
    options.descendIntoDeleted = false;
    ClusterBitmap claimed;
    walkImpl(
        options, [](const FsEntry&) { return true; }, &claimed);
    return claimed;
}

}  // namespace quintrel::fs
