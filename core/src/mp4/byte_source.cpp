/*
 * Gives random access to bytes held in memory, to a list of extents joined into one logical
 * stream, and to any source through a buffered window. The extent source translates logical
 * offsets into offsets of its base, for reads and for unreadable ranges alike. The buffered reader
 * serves small reads from its window and refills it on a miss, taking the memory from a short
 * per-thread list that finished readers feed.
 */
#include "mp4/byte_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace quintrel::mp4 {

size_t MemoryByteSource::readAt(uint64_t offset, void* buffer, size_t length) const {
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    if (offset >= _bytes.size()) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(length, _bytes.size() - offset));
    if (n) std::memcpy(buffer, _bytes.data() + offset, n);
    return n;
}

ExtentByteSource::ExtentByteSource(const ByteSource& base, std::vector<Extent> extents)
    : _base(base), _extents(std::move(extents)) {
    _starts.reserve(_extents.size());
    for (const auto& e : _extents) {
        // Each start is the sum of the lengths before it: lengths 100, 50 and 200 give starts 0,
        // 100 and 150 and a size of 350.
        _starts.push_back(_size);
        _size += e.length;
    }
}

bool ExtentByteSource::mapOffset(uint64_t logical, uint64_t& sourceOffset) const {
    if (logical >= _size) return false;
    // Finds the first extent that starts after the offset; the one before it holds the byte. With
    // starts 0, 100 and 150, offset 120 leads to the extent at 100, 20 bytes in. Empty extents
    // share their start with the next one and are passed over.
    auto it = std::upper_bound(_starts.begin(), _starts.end(), logical);
    size_t i = static_cast<size_t>(it - _starts.begin()) - 1;
    sourceOffset = _extents[i].sourceOffset + (logical - _starts[i]);
    return true;
}

size_t ExtentByteSource::readAt(uint64_t offset, void* buffer, size_t length) const {
    if (offset >= _size || length == 0) return 0;
    auto it = std::upper_bound(_starts.begin(), _starts.end(), offset);
    size_t i = static_cast<size_t>(it - _starts.begin()) - 1;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length && i < _extents.size()) {
        // Nonzero only in the first extent touched; later ones are read from their beginning.
        uint64_t within = offset + done - _starts[i];
        uint64_t avail = _extents[i].length - within;
        size_t want = static_cast<size_t>(std::min<uint64_t>(avail, length - done));
        size_t got = _base.readAt(_extents[i].sourceOffset + within, out + done, want);
        done += got;
        // A short read ends the whole call. Going on with the next extent would leave a gap inside
        // the bytes counted as read.
        if (got < want) break;
        ++i;
    }
    return done;
}

std::vector<Extent> ExtentByteSource::unreadableWithin(uint64_t offset, uint64_t length) const {
    std::vector<Extent> out;
    // Clamps the range to the logical size without overflowing; an offset past the end gives an
    // empty range.
    const uint64_t end = offset + std::min(length, _size - std::min(offset, _size));
    for (size_t i = 0; i < _extents.size(); ++i) {
        const uint64_t a = std::max(offset, _starts[i]);
        const uint64_t b = std::min(end, _starts[i] + _extents[i].length);
        if (a >= b) continue;
        for (const Extent& u : _base.unreadableWithin(_extents[i].sourceOffset + (a - _starts[i]), b - a)) {
            // Turns the base's answer back into a logical offset: for an extent at logical 100 and
            // source 5000, an unreadable byte at 5010 is reported at 110.
            const uint64_t logical = _starts[i] + (u.sourceOffset - _extents[i].sourceOffset);
            // Ranges that touch are merged, also across an extent border, so a gap that runs on
            // logically is reported once.
            if (!out.empty() && out.back().sourceOffset + out.back().length == logical)
                out.back().length += u.length;
            else
                out.push_back({logical, u.length});
        }
    }
    return out;
}

namespace {
// Readers come and go by the thousand in a scan (the joiner makes several for each place it tries):
// a few of their windows are kept on each thread, so that a new reader does not copy into fresh
// pages that the kernel must first fault in.
struct SpareWindow {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
};
constexpr size_t kSpareWindows = 4;
// Kept: up to a default window. Smaller than kMinSpareBytes, a window costs the heap little, and
// keeping it would crowd out the large ones.
constexpr size_t kMaxSpareBytes = 1 << 20;
constexpr size_t kMinSpareBytes = 64 << 10;
// One list per thread, so no lock is needed; a window joins the list of the thread that destroys
// its reader.
thread_local std::vector<SpareWindow> t_spareWindows;
}  // namespace

BufferedReader::BufferedReader(const ByteSource& source, size_t window) : _source(source), _window(window) {}

BufferedReader::~BufferedReader() {
    if (!_buffer || _capacity > kMaxSpareBytes || _capacity < kMinSpareBytes ||
        t_spareWindows.size() >= kSpareWindows)
        return;
    t_spareWindows.push_back({std::move(_buffer), _capacity});
}

bool BufferedReader::read(uint64_t offset, void* buffer, size_t length) {
    // A read larger than the window goes straight to the source and leaves the buffered bytes as
    // they were.
    if (length > _window) return _source.readExact(offset, buffer, length);
    if (offset < _bufferOffset || offset + length > _bufferOffset + _bufferFill) {
        uint64_t size = _source.size();
        if (offset >= size) return false;
        // Cut at the end of the source, so a small source gets a small buffer.
        size_t want = static_cast<size_t>(std::min<uint64_t>(_window, size - offset));
        if (_capacity < want) {
            // Takes the first spare that is large enough. It leaves the list, so two readers never
            // share a window.
            auto spare = std::find_if(t_spareWindows.begin(), t_spareWindows.end(),
                                      [&](const SpareWindow& w) { return w.capacity >= want; });
            if (spare != t_spareWindows.end()) {
                _buffer = std::move(spare->bytes);
                _capacity = spare->capacity;
                t_spareWindows.erase(spare);
            } else {
                // Left uninitialised to save the clearing; only the _bufferFill bytes actually
                // read are ever handed out.
                _buffer = std::make_unique_for_overwrite<uint8_t[]>(want);
                _capacity = want;
            }
        }
        // The window starts at the requested offset, which favours reading forward. With a
        // 4096-byte window, a read at 1000 loads 1000 to 5096, and 200 bytes at 5000 then load
        // anew from 5000.
        _bufferOffset = offset;
        _bufferFill = _source.readAt(offset, _buffer.get(), want);
        // The source gave fewer bytes than asked for. _bufferFill records what did arrive, so
        // later reads within that part still succeed.
        if (length > _bufferFill) return false;
    }
    std::memcpy(buffer, _buffer.get() + (offset - _bufferOffset), length);
    return true;
}

}  // namespace quintrel::mp4
