#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quintrel::scan {

// A file entry found in a directory cluster that no live directory owns any more.
struct OrphanEntry {
    std::string name;
    uint64_t firstCluster = 0;
    uint64_t size = 0;
    bool contiguous = false;  // exFAT: the entry says its clusters are contiguous
    bool deleted = false;
    uint64_t directoryCluster = 0;
};

// Reads file entries out of raw directory clusters (FAT 8.3 with long names, exFAT entry sets).
// Every field is checked against the cluster's bytes; a damaged set is skipped, never trusted.
class OrphanDirectory {
  public:
    static std::vector<OrphanEntry> parseFat(const uint8_t* cluster, size_t size, uint64_t clusterNumber);
    static std::vector<OrphanEntry> parseExfat(const uint8_t* cluster, size_t size, uint64_t clusterNumber);
};

}  // namespace quintrel::scan
