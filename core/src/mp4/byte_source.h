#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "source/block_source.h"

namespace quintrel::mp4 {

// Clip bytes are read through the read-only block sources: offsets of a ByteSource are relative
// to the clip's first byte when it is a clip view, or to the source's start otherwise.
using ByteSource = source::BlockSource;
using Extent = source::Extent;

class MemoryByteSource final : public ByteSource {
  public:
    explicit MemoryByteSource(std::span<const uint8_t> bytes) : _bytes(bytes) {}
    uint64_t size() const override { return _bytes.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return "memory"; }

  private:
    std::span<const uint8_t> _bytes;
};

// A logical clip assembled from extents of a base source (a fragmented or carved clip).
class ExtentByteSource final : public ByteSource {
  public:
    ExtentByteSource(const ByteSource& base, std::vector<Extent> extents);
    uint64_t size() const override { return _size; }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return _base.describe() + " (extents)"; }
    // Clip offsets, mapped to the base and back.
    std::vector<Extent> unreadableWithin(uint64_t offset, uint64_t length) const override;
    const std::vector<Extent>& extents() const { return _extents; }

    // The base-source offset of a logical offset, or nullopt past the end.
    bool mapOffset(uint64_t logical, uint64_t& sourceOffset) const;

  private:
    const ByteSource& _base;
    std::vector<Extent> _extents;
    std::vector<uint64_t> _starts;  // logical start of each extent
    uint64_t _size = 0;
};

// Sequential reading through a window, for walks that touch many small pieces in order.
class BufferedReader {
  public:
    explicit BufferedReader(const ByteSource& source, size_t window = 1 << 20);
    ~BufferedReader();
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;
    // Copies length bytes at offset; false when they are not all there.
    bool read(uint64_t offset, void* buffer, size_t length);

  private:
    const ByteSource& _source;
    // Not zeroed: only the bytes a read filled are ever copied out.
    std::unique_ptr<uint8_t[]> _buffer;
    size_t _capacity = 0;
    uint64_t _bufferOffset = 0;
    size_t _bufferFill = 0;
    size_t _window;
};

}  // namespace quintrel::mp4
