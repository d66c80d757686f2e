#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "fs/file_system.h"
#include "scan/cluster_map.h"
#include "scan/scan_service.h"

namespace quintrel::scan {

struct CarveResult {
    std::vector<uint64_t> ftypClusters;       // free clusters that start with an MP4 file header
    std::vector<uint64_t> encryptedClusters;  // free clusters that start with an encrypted clip header
    std::vector<uint64_t> directoryClusters;  // free clusters that look like old directory data
    // Source offsets of every movie index box header in the free clusters, sorted; complete unless
    // there are more than kMaxIndexHeaders.
    std::vector<uint64_t> indexHeaders;
    bool indexHeadersComplete = false;
    uint64_t bytesRead = 0;
};

// One sequential pass over the clusters no live file owns, looking at each cluster's first bytes.
class Carver {
  public:
    static constexpr size_t kDefaultChunk = 8u << 20;
    // Old directory clusters kept for the name search; more than this is not a TeslaCam drive's history.
    static constexpr size_t kMaxDirectoryClusters = 1u << 16;
    // Index headers noted for the joiner; past this many it reads the clusters itself.
    static constexpr size_t kMaxIndexHeaders = 1u << 20;

    // onSignature, when set, is told each MP4 file header's cluster as the pass finds it.
    static CarveResult run(const fs::FileSystem& volume, const ClusterMap& map, ScanJob* job,
                           size_t chunkBytes = kDefaultChunk,
                           const std::function<void(uint64_t cluster)>& onSignature = {});

    static bool looksLikeFatDirectory(const uint8_t* cluster, size_t size);
    static bool looksLikeExfatDirectory(const uint8_t* cluster, size_t size);
};

}  // namespace quintrel::scan
