#include "source/memory_block_source.h"

#include <cstring>

namespace quintrel::source {

MemoryBlockSource::MemoryBlockSource(std::vector<uint8_t> bytes, std::string name)
    : _owned(std::move(bytes)), _view(_owned), _name(std::move(name)) {}

MemoryBlockSource::MemoryBlockSource(std::span<const uint8_t> view, std::string name)
    : _view(view), _name(std::move(name)) {}

MemoryBlockSource::MemoryBlockSource(MemoryBlockSource&& other) noexcept
    : _owned(std::move(other._owned)), _name(std::move(other._name)) {
    // An owned buffer moves with the vector; a borrowed view stays as it was.
    _view = _owned.empty() ? other._view : std::span<const uint8_t>(_owned);
}

MemoryBlockSource MemoryBlockSource::borrow(std::span<const uint8_t> bytes, std::string name) {
    return MemoryBlockSource(bytes, std::move(name));
}

size_t MemoryBlockSource::readAt(uint64_t offset, void* buffer, size_t length) const {
    if (offset >= _view.size() || length == 0) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, _view.size() - offset));
    std::memcpy(buffer, _view.data() + offset, n);
    return n;
}

}  // namespace quintrel::source
