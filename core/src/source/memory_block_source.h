#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "source/block_source.h"

namespace quintrel::source {

// A source over bytes in memory: fuzz targets and tests. Owns a copy, or borrows a span
// that must outlive it.
class MemoryBlockSource final : public BlockSource {
  public:
    explicit MemoryBlockSource(std::vector<uint8_t> bytes, std::string name = "memory");
    static MemoryBlockSource borrow(std::span<const uint8_t> bytes, std::string name = "memory");
    MemoryBlockSource(MemoryBlockSource&& other) noexcept;
    MemoryBlockSource(const MemoryBlockSource&) = delete;
    MemoryBlockSource& operator=(const MemoryBlockSource&) = delete;

    uint64_t size() const override { return _view.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return _name; }

  private:
    MemoryBlockSource(std::span<const uint8_t> view, std::string name);
    std::vector<uint8_t> _owned;
    std::span<const uint8_t> _view;
    std::string _name;
};

}  // namespace quintrel::source
