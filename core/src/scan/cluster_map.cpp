#include "scan/cluster_map.h"

#include <algorithm>

namespace quintrel::scan {

ClusterMap::ClusterMap(uint64_t dataBegin, uint64_t clusterSize, uint64_t clusterCount)
    : _dataBegin(dataBegin), _clusterSize(clusterSize ? clusterSize : 1), _count(clusterCount) {}

uint64_t ClusterMap::clusterAt(uint64_t offset) const {
    if (offset < _dataBegin) return endCluster();
    uint64_t c = 2 + (offset - _dataBegin) / _clusterSize;
    return c < endCluster() ? c : endCluster();
}

void ClusterMap::addOwnedExtent(const mp4::Extent& e) {
    if (e.length == 0 || e.sourceOffset + e.length <= _dataBegin) return;
    uint64_t begin = std::max(e.sourceOffset, _dataBegin);
    uint64_t first = 2 + (begin - _dataBegin) / _clusterSize;
    uint64_t last = 2 + (e.sourceOffset + e.length - 1 - _dataBegin) / _clusterSize;
    first = std::min(first, endCluster());
    uint64_t end = std::min(last + 1, endCluster());
    if (first < end) _owned.emplace_back(first, end);
    _final = false;
}

void ClusterMap::finalize() {
    std::sort(_owned.begin(), _owned.end());
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& r : _owned) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    _owned.swap(merged);
    _owned.shrink_to_fit();
    _final = true;
}

bool ClusterMap::isOwned(uint64_t cluster) const {
    auto it = std::upper_bound(_owned.begin(), _owned.end(), std::make_pair(cluster, UINT64_MAX));
    if (it == _owned.begin()) return false;
    --it;
    return cluster >= it->first && cluster < it->second;
}

uint64_t ClusterMap::nextOwned(uint64_t cluster) const {
    auto it = std::upper_bound(_owned.begin(), _owned.end(), std::make_pair(cluster, UINT64_MAX));
    if (it != _owned.begin()) {
        auto prev = std::prev(it);
        if (cluster < prev->second) return cluster;
    }
    return it == _owned.end() ? endCluster() : it->first;
}

uint64_t ClusterMap::nextFree(uint64_t cluster) const {
    while (cluster < endCluster()) {
        auto it = std::upper_bound(_owned.begin(), _owned.end(), std::make_pair(cluster, UINT64_MAX));
        if (it == _owned.begin()) return cluster;
        --it;
        if (cluster >= it->second) return cluster;
        cluster = it->second;
    }
    return endCluster();
}

uint64_t ClusterMap::freeBytes() const {
    uint64_t owned = 0;
    for (const auto& r : _owned) owned += r.second - r.first;
    return (_count - std::min(owned, _count)) * _clusterSize;
}

std::vector<std::pair<uint64_t, uint64_t>> ClusterMap::freeRuns() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t c = firstCluster();
    for (const auto& r : _owned) {
        if (r.first > c) out.emplace_back(c, r.first);
        c = std::max(c, r.second);
    }
    if (c < endCluster()) out.emplace_back(c, endCluster());
    return out;
}

bool ClusterMap::overlapsOwned(uint64_t offset, uint64_t length) const {
    if (length == 0) return false;
    uint64_t first = clusterAt(offset);
    if (first == endCluster()) return false;
    uint64_t lastByte = offset + length - 1;
    uint64_t last = clusterAt(lastByte);
    if (last == endCluster()) last = endCluster() - 1;
    return nextOwned(first) <= last;
}

std::vector<mp4::Extent> ClusterMap::freeRunExtents(uint64_t startCluster, uint64_t length) const {
    std::vector<mp4::Extent> out;
    uint64_t c = startCluster;
    uint64_t remaining = length;
    while (remaining > 0 && c < endCluster()) {
        c = nextFree(c);
        if (c >= endCluster()) break;
        uint64_t runEnd = nextOwned(c);
        uint64_t bytes = std::min(remaining, (runEnd - c) * _clusterSize);
        out.push_back({offsetOf(c), bytes});
        remaining -= bytes;
        c = runEnd;
    }
    return out;
}

}  // namespace quintrel::scan
