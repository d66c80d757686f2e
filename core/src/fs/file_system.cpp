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
    RawDirectory raw = readRootDirectory();
    bool inDeleted = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        std::vector<FsEntry> children = parseDirectory(raw, current.path, true, false);
        const FsEntry* found = nullptr;
        for (const FsEntry& c : children) {
            if (!equalsIgnoreAsciiCase(c.name, parts[i])) continue;
            if (!found || (found->deleted && !c.deleted)) found = &c;
        }
        if (!found) return std::nullopt;
        current = *found;
        current.underDeletedDirectory = inDeleted;
        inDeleted = inDeleted || current.deleted;
        completeEntry(current, true);
        if (i + 1 < parts.size()) {
            if (!current.isDirectory) return std::nullopt;
            raw = readDirectory(current, inDeleted);
            if (raw.bytes.empty()) return std::nullopt;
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
    auto note = [&](std::string text) {
        if (result.problems.size() < 32) result.problems.push_back(std::move(text));
    };

    std::function<void(const RawDirectory&, const std::string&, uint32_t, bool)> walkDirectory =
        [&](const RawDirectory& raw, const std::string& path, uint32_t depth, bool inDeleted) {
            const std::string shown = path.empty() ? std::string("/") : path;
            if (!raw.complete) note("directory " + shown + " read only in part");
            if (!inDeleted && raw.pastEntryLimit && result.foldersPastEntryLimit.size() < 32)
                result.foldersPastEntryLimit.push_back(shown);
            if (!inDeleted && raw.cutAtReadLimit && result.foldersCut.size() < 32)
                result.foldersCut.push_back(shown);
            std::vector<FsEntry> entries = parseDirectory(raw, path, options.includeDeleted, false);
            for (FsEntry& e : entries) {
                if (result.stopped) return;
                if (inDeleted) e.underDeletedDirectory = true;
                if (!options.includeDeleted && e.underDeletedDirectory) continue;
                completeEntry(e, options.resolveChains);
                bool live = !e.deleted && !e.underDeletedDirectory;
                if (live && options.resolveChains && claimExtents(e.extents, claimed)) {
                    e.crossLinked = true;
                    note("cross-linked clusters in " + e.path);
                }
                if (e.chain == ChainState::broken && live) note(e.path + ": " + e.chainProblem);
                if (result.entries >= options.maxEntries) {
                    result.stopped = true;
                    note("entry limit reached");
                    return;
                }
                ++result.entries;
                if (!visit(e)) {
                    result.stopped = true;
                    return;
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
                if (!live && allocation().test(e.firstCluster)) continue;  // reused since the delete
                RawDirectory child = readDirectory(e, !live);
                if (child.bytes.empty() || (!live && !deletedDirectoryIntact(child))) {
                    if (live) {
                        ++result.unreadableDirectories;
                        note("directory " + e.path + " unreadable");
                    }
                    continue;
                }
                ++result.directories;
                walkDirectory(child, e.path, depth + 1, !live);
            }
        };

    RawDirectory root = readRootDirectory();
    claimExtents(root.extents, claimed);
    claimSystemClusters(claimed);
    if (_geometry.rootCluster) visitedLive.insert(_geometry.rootCluster);
    if (root.bytes.empty()) {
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
            RawDirectory raw = readDirectory(*dir, !live);
            if (raw.bytes.empty()) {
                ++result.unreadableDirectories;
                continue;
            }
            ++result.directories;
            uint32_t depth = static_cast<uint32_t>(std::count(dir->path.begin(), dir->path.end(), '/'));
            walkDirectory(raw, dir->path, depth, !live);
        }
    }
    if (claimedOut) *claimedOut = std::move(claimed);
    return result;
}

std::optional<std::vector<FsEntry>> FileSystem::listDirectory(const std::string& path,
                                                              bool includeDeleted) const {
    std::optional<FsEntry> dir = findEntry(path);
    if (!dir || !dir->isDirectory) return std::nullopt;
    bool inDeleted = dir->deleted || dir->underDeletedDirectory;
    RawDirectory raw = dir->path.empty() ? readRootDirectory() : readDirectory(*dir, inDeleted);
    std::vector<FsEntry> entries = parseDirectory(raw, dir->path, includeDeleted, false);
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
