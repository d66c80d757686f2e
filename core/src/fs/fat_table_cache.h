#pragma once
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "source/block_source.h"

namespace quintrel::fs {

// Entries of a FAT (bitsPerEntry 12, 16, 28 for FAT32 or 32 for exFAT) read in pages as chains need them,
// with a bounded number of pages kept: memory stays the same whatever the drive's size. What the
// first copy cannot supply (an image cut short, sectors that fail) is taken from the second copy
// when there is one. Safe for concurrent use.
class FatTableCache {
  public:
    FatTableCache(const source::BlockSource& source, uint64_t firstCopyOffset,
                  std::optional<uint64_t> secondCopyOffset, uint32_t bitsPerEntry, uint64_t entryCount,
                  size_t maxPages = 64);

    // The entry's value (FAT32: its low 28 bits), or nullopt where the table could not be read.
    std::optional<uint32_t> entry(uint64_t index) const;

    uint64_t entryCount() const { return _entryCount; }

    // Calls visit(index, value) for every readable entry in order, without filling the cache.
    template <typename Visit>
    void forEachEntry(Visit&& visit) const {
        std::vector<uint64_t> page;
        for (uint64_t p = 0; p * kPageEntries < _entryCount; ++p) {
            loadPage(p, page);
            for (size_t k = 0; k < page.size(); ++k)
                if (page[k] != kUnreadable) visit(p * kPageEntries + k, static_cast<uint32_t>(page[k]));
        }
    }

    static constexpr uint64_t kPageEntries = 16384;

  private:
    static constexpr uint64_t kUnreadable = ~uint64_t{0};
    void loadPage(uint64_t page, std::vector<uint64_t>& out) const;
    // Reads one copy's bytes; readable marks those it gave (not past its end, not on a failed sector).
    size_t readCopy(uint64_t copyOffset, uint64_t byteOffset, std::vector<uint8_t>& bytes,
                    std::vector<uint8_t>& readable) const;

    const source::BlockSource& _source;
    uint64_t _first;
    std::optional<uint64_t> _second;
    uint32_t _bits;
    uint64_t _entryCount;
    size_t _maxPages;

    mutable std::mutex _mutex;
    mutable std::list<uint64_t> _lru;  // most recent first
    struct Page {
        std::vector<uint64_t> values;
        std::list<uint64_t>::iterator position;
    };
    mutable std::unordered_map<uint64_t, Page> _pages;
};

}  // namespace quintrel::fs
