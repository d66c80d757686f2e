#include "fs/fat_table_cache.h"

#include <algorithm>

#include "fs/byte_order.h"
#include "source/source_error.h"

namespace quintrel::fs {

FatTableCache::FatTableCache(const source::BlockSource& source, uint64_t firstCopyOffset,
                             std::optional<uint64_t> secondCopyOffset, uint32_t bitsPerEntry,
                             uint64_t entryCount, size_t maxPages)
    : _source(source),
      _first(firstCopyOffset),
      _second(secondCopyOffset),
      _bits(bitsPerEntry),
      _entryCount(entryCount),
      _maxPages(std::max<size_t>(maxPages, 1)) {}

size_t FatTableCache::readCopy(uint64_t copyOffset, uint64_t byteOffset, std::vector<uint8_t>& bytes,
                               std::vector<uint8_t>& readable) const {
    readable.assign(bytes.size(), 0);
    try {
        const uint64_t at = copyOffset + byteOffset;
        const size_t got = _source.readAt(at, bytes.data(), bytes.size());
        std::fill(readable.begin(), readable.begin() + static_cast<long>(got), uint8_t{1});
        // Sectors the medium could not read came as zeros: their entries are not this copy's to give.
        for (const auto& lost : _source.unreadableWithin(at, got)) {
            const auto from = static_cast<long>(lost.sourceOffset - at);
            std::fill(readable.begin() + from, readable.begin() + from + static_cast<long>(lost.length),
                      uint8_t{0});
        }
        return got;
    } catch (const source::SourceError&) {
        return 0;  // an unreadable sector of the FAT: its entries stay unknown
    }
}

void FatTableCache::loadPage(uint64_t page, std::vector<uint64_t>& out) const {
    const uint64_t firstEntry = page * kPageEntries;
    const uint64_t entries = std::min<uint64_t>(kPageEntries, _entryCount - firstEntry);
    // FAT12 packs two entries in three bytes; a page starts on an even entry.
    const uint64_t stored = _bits == 28 ? 32 : _bits;
    const uint64_t byteOffset = firstEntry * stored / 8;
    const uint64_t byteCount = (entries * stored + 7) / 8 + (_bits == 12 ? 1 : 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(byteCount));
    std::vector<uint8_t> readable;
    readCopy(_first, byteOffset, bytes, readable);
    if (_second && std::find(readable.begin(), readable.end(), uint8_t{0}) != readable.end()) {
        // What the first copy cannot give (an image cut short, sectors that fail), the second may.
        std::vector<uint8_t> other(bytes.size());
        std::vector<uint8_t> otherReadable;
        readCopy(*_second, byteOffset, other, otherReadable);
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (readable[i] || !otherReadable[i]) continue;
            bytes[i] = other[i];
            readable[i] = 1;
        }
    }
    // An entry is known when every byte it is stored in is.
    auto known = [&](uint64_t from, uint64_t count) {
        if (from + count > readable.size()) return false;
        for (uint64_t i = from; i < from + count; ++i)
            if (!readable[i]) return false;
        return true;
    };
    out.assign(static_cast<size_t>(entries), kUnreadable);
    for (uint64_t k = 0; k < entries; ++k) {
        switch (_bits) {
            case 12: {
                uint64_t at = k * 3 / 2;
                if (!known(at, 2)) break;
                uint16_t v = le16(bytes.data() + at);
                out[k] = ((firstEntry + k) & 1) ? (v >> 4) : (v & 0x0FFFu);
                break;
            }
            case 16:
                if (known(k * 2, 2)) out[k] = le16(bytes.data() + k * 2);
                break;
            case 28:
                if (known(k * 4, 4)) out[k] = le32(bytes.data() + k * 4) & 0x0FFFFFFFu;
                break;
            default:
                if (known(k * 4, 4)) out[k] = le32(bytes.data() + k * 4);
                break;
        }
    }
}

std::optional<uint32_t> FatTableCache::entry(uint64_t index) const {
    if (index >= _entryCount) return std::nullopt;
    const uint64_t page = index / kPageEntries;
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _pages.find(page);
    if (it == _pages.end()) {
        if (_pages.size() >= _maxPages) {
            _pages.erase(_lru.back());
            _lru.pop_back();
        }
        Page p;
        loadPage(page, p.values);
        _lru.push_front(page);
        p.position = _lru.begin();
        it = _pages.emplace(page, std::move(p)).first;
    } else if (it->second.position != _lru.begin()) {
        _lru.splice(_lru.begin(), _lru, it->second.position);
    }
    uint64_t v = it->second.values[index % kPageEntries];
    if (v == kUnreadable) return std::nullopt;
    return static_cast<uint32_t>(v);
}

}  // namespace quintrel::fs
