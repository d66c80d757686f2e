#pragma once
// What a scan does with a volume, run on fuzzed bytes: walk everything, resolve every chain,
// read what the extents point at, list, and map ownership.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fs/file_system.h"

namespace quintrel::fuzz {

inline void exerciseFileSystem(const fs::FileSystem& volume) {
    const source::BlockSource& src = volume.source();
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t budget = 8u << 20;
    auto readSome = [&](const std::vector<source::Extent>& extents) {
        for (const auto& e : extents) {
            if (budget == 0) return;
            size_t n = static_cast<size_t>(std::min<uint64_t>({e.length, buffer.size(), budget}));
            src.readAt(e.sourceOffset, buffer.data(), n);
            budget -= n;
        }
    };
    fs::WalkOptions options;
    options.maxEntries = 20000;
    volume.walk(options, [&](const fs::FsEntry& e) {
        readSome(e.extents);
        readSome(volume.contiguousExtents(e.firstCluster, e.size));
        volume.resolveChain(e.firstCluster, e.size, !e.noFatChain);
        return true;
    });
    volume.listDirectory("/TeslaCam/RecentClips", true);
    volume.liveOwnership();
    volume.allocation().forEachClearRun(0, volume.allocation().bitCount(), [](uint64_t, uint64_t) {});
    volume.volumeLabel();
    volume.clusterAt(volume.geometry().dataOffset + volume.geometry().clusterSize);
}

}  // namespace quintrel::fuzz
