#pragma once
#include <cstdint>
#include <memory>

#include "source/block_source.h"

namespace quintrel::source {

// A byte window of another source (a partition of a drive). Offsets are relative to the
// window's start; reads stop at its end even when the base goes on.
class WindowBlockSource final : public BlockSource {
  public:
    WindowBlockSource(std::shared_ptr<const BlockSource> base, uint64_t offset, uint64_t length);

    uint64_t size() const override { return _length; }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override;
    void adviseSequential(uint64_t offset, uint64_t length) const override;
    std::vector<Extent> unreadableWithin(uint64_t offset, uint64_t length) const override;

    uint64_t baseOffset() const { return _offset; }

  private:
    std::shared_ptr<const BlockSource> _base;
    uint64_t _offset;
    uint64_t _length;
};

}  // namespace quintrel::source
