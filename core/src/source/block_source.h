#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quintrel::source {

// A byte range of a source.
struct Extent {
    uint64_t sourceOffset = 0;
    uint64_t length = 0;
    friend bool operator==(const Extent&, const Extent&) = default;
};

// Read-only random access to the bytes of a disk image, a raw device or one file.
// Every implementation is safe for concurrent readAt calls from several threads.
class BlockSource {
  public:
    virtual ~BlockSource() = default;

    virtual uint64_t size() const = 0;

    // Reads up to length bytes at offset into buffer and answers how many were read: short
    // only at the end of the source, 0 at or past it. Throws SourceError ("IO error:") when the
    // medium fails.
    virtual size_t readAt(uint64_t offset, void* buffer, size_t length) const = 0;

    // The path or name the source was opened from, for messages.
    virtual std::string describe() const = 0;

    // Tells the source that [offset, offset+length) will be read in order soon.
    virtual void adviseSequential(uint64_t /*offset*/, uint64_t /*length*/) const {}

    // The parts of [offset, offset+length) that reads gave as zeros because the medium could not
    // read them (a source that salvages failed reads), in order; none for every other source.
    virtual std::vector<Extent> unreadableWithin(uint64_t /*offset*/, uint64_t /*length*/) const {
        return {};
    }

    // Reads exactly length bytes or answers false (range past the end).
    bool readExact(uint64_t offset, void* buffer, size_t length) const {
        return readAt(offset, buffer, length) == length;
    }
};

}  // namespace quintrel::source
