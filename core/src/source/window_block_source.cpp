#include "source/window_block_source.h"

#include <algorithm>

namespace quintrel::source {

WindowBlockSource::WindowBlockSource(std::shared_ptr<const BlockSource> base, uint64_t offset,
                                     uint64_t length)
    : _base(std::move(base)), _offset(offset), _length(0) {
    uint64_t baseSize = _base->size();
    if (_offset < baseSize) _length = std::min(length, baseSize - _offset);
}

size_t WindowBlockSource::readAt(uint64_t offset, void* buffer, size_t length) const {
    if (offset >= _length) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, _length - offset));
    return _base->readAt(_offset + offset, buffer, n);
}

std::vector<Extent> WindowBlockSource::unreadableWithin(uint64_t offset, uint64_t length) const {
    if (offset >= _length) return {};
    auto parts = _base->unreadableWithin(_offset + offset, std::min(length, _length - offset));
    for (auto& p : parts) p.sourceOffset -= _offset;
    return parts;
}

std::string WindowBlockSource::describe() const { return _base->describe() + "@" + std::to_string(_offset); }

void WindowBlockSource::adviseSequential(uint64_t offset, uint64_t length) const {
    if (offset >= _length) return;
    _base->adviseSequential(_offset + offset, std::min(length, _length - offset));
}

}  // namespace quintrel::source
