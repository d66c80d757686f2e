#include "export/verified_copier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "export/sha256.h"

namespace quintrel::exporting {
namespace {

std::runtime_error writeError(int err) {
    if (err == ENOSPC || err == EDQUOT)
        return std::runtime_error("IO error: no space left on the destination");
    return std::runtime_error(std::string("IO error: write failed: ") + std::strerror(err));
}

void writeAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw writeError(errno);
        }
        if (n == 0) throw writeError(EIO);
        done += size_t(n);
    }
}

size_t readFully(int fd, uint8_t* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, data + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("IO error: reading back the copy failed: ") +
                                     std::strerror(errno));
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return done;
}

// Piece buffers are kept between copies: fresh memory costs a page fault per page on first use.
class BufferPool {
  public:
    static constexpr size_t kKept = 12;

    struct Release {
        void operator()(uint8_t* p) const { BufferPool::instance().give(p); }
    };
    using Buffer = std::unique_ptr<uint8_t, Release>;

    static BufferPool& instance() {
        static auto* pool = new BufferPool;
        return *pool;
    }

    Buffer take() {
        {
            std::lock_guard lock(_mutex);
            if (!_free.empty()) {
                uint8_t* p = _free.back();
                _free.pop_back();
                return Buffer(p);
            }
        }
        void* p = std::aligned_alloc(kHugePage, VerifiedCopier::kPiece);
        if (!p) throw std::bad_alloc();
        ::madvise(p, VerifiedCopier::kPiece, MADV_HUGEPAGE);
        return Buffer(static_cast<uint8_t*>(p));
    }

  private:
    static constexpr size_t kHugePage = 2u << 20;

    void give(uint8_t* p) {
        std::lock_guard lock(_mutex);
        if (_free.size() < kKept) {
            _free.push_back(p);
        } else {
            std::free(p);
        }
    }

    std::mutex _mutex;
    std::vector<uint8_t*> _free;
};

// Starts writing a piece to the medium at once, so the flush at the end of a batch has little
// left to wait for.
void startWriteback(int fd, uint64_t offset, size_t size) {
#ifdef __linux__
    ::sync_file_range(fd, off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)size;
#endif
}

// Buffers are allocated once and never zero-filled: every byte is read into before use.
struct Piece {
    uint64_t offset = 0;
    size_t size = 0;
    BufferPool::Buffer bytes = BufferPool::instance().take();
    int sourceFd = -1;          // set when the piece was copied by the kernel from this file
    uint64_t sourceOffset = 0;  // and this offset in it
};

// Verifies written pieces on a few threads; buffers come back for reuse once checked.
class PieceVerifier {
  public:
    PieceVerifier(int fd, unsigned threads) : _fd(fd) {
        for (unsigned i = 0; i < threads + 2; ++i) _free.push_back(std::make_unique<Piece>());
        for (unsigned i = 0; i < threads; ++i) _workers.emplace_back([this] { work(); });
    }
    ~PieceVerifier() { finish(); }

    // A buffer to fill; waits while all are being verified.
    std::unique_ptr<Piece> take() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return !_free.empty() || _failure; });
        if (_failure) return nullptr;
        auto piece = std::move(_free.back());
        _free.pop_back();
        return piece;
    }

    void submit(std::unique_ptr<Piece> piece) {
        std::lock_guard lock(_mutex);
        ++_submitted;
        _covered += piece->size;
        _queue.push_back(std::move(piece));
        _changed.notify_all();
    }

    uint64_t covered() const { return _covered; }
    uint32_t submitted() const { return _submitted; }

    // Waits for every submitted piece; rethrows the first failure.
    uint32_t finish() {
        {
            std::lock_guard lock(_mutex);
            _closing = true;
            _changed.notify_all();
        }
        for (auto& w : _workers)
            if (w.joinable()) w.join();
        if (_failure) std::rethrow_exception(_failure);
        return _verified;
    }

  private:
    void work() {
        BufferPool::Buffer fallback;
        for (;;) {
            std::unique_ptr<Piece> piece;
            {
                std::unique_lock lock(_mutex);
                _changed.wait(lock, [&] { return !_queue.empty() || _closing || _failure; });
                if (_failure || _queue.empty()) return;
                piece = std::move(_queue.front());
                _queue.pop_front();
            }
            try {
                // Byte-for-byte: as strict as a digest and far cheaper than hashing both sides.
                if (piece->sourceFd >= 0 &&
                    readFully(piece->sourceFd, piece->bytes.get(), piece->size, piece->sourceOffset) != piece->size) {
                    throw std::runtime_error("IO error: the source ended before the clip did");
                }
                if (!fallback) fallback = BufferPool::instance().take();
                if (readFully(_fd, fallback.get(), piece->size, piece->offset) != piece->size) {
                    throw std::runtime_error("IO error: the copy is shorter than what was written");
                }
                if (std::memcmp(fallback.get(), piece->bytes.get(), piece->size) != 0) {
                    throw std::runtime_error("IO error: the written copy differs from the source");
                }
                std::lock_guard lock(_mutex);
                ++_verified;
                _free.push_back(std::move(piece));
                _changed.notify_all();
            } catch (...) {
                std::lock_guard lock(_mutex);
                if (!_failure) _failure = std::current_exception();
                _changed.notify_all();
                return;
            }
        }
    }

    int _fd;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<std::unique_ptr<Piece>> _queue;
    std::vector<std::unique_ptr<Piece>> _free;
    std::vector<std::thread> _workers;
    std::exception_ptr _failure;
    bool _closing = false;
    uint32_t _verified = 0;
    uint32_t _submitted = 0;
    uint64_t _covered = 0;
};

}  // namespace

std::string VerifiedCopier::hashFile(int fd, uint64_t& bytes) {
    Sha256 sha;
    std::vector<uint8_t> buffer(kPiece);
    bytes = 0;
    for (;;) {
        const size_t n = readFully(fd, buffer.data(), buffer.size(), bytes);
        if (n == 0) break;
        sha.update(buffer.data(), n);
        bytes += n;
    }
    return Sha256::hex(sha.finish());
}

namespace {

// Copies by copy_file_range; false (with nothing written) when the file systems cannot.
bool copyDirect(const VerifiedCopier::DirectSource& direct, uint64_t total, int toFd,
                PieceVerifier& verifier) {
    uint64_t logical = 0;
    bool first = true;
    for (const auto& extent : direct.extents) {
        for (uint64_t within = 0; within < extent.length && logical < total;) {
            const size_t want =
                size_t(std::min<uint64_t>({VerifiedCopier::kPiece, extent.length - within, total - logical}));
            auto piece = verifier.take();
            if (!piece) return true;
            size_t done = 0;
            while (done < want) {
                loff_t in = loff_t(extent.sourceOffset + within + done);
                loff_t out = loff_t(logical + done);
                const ssize_t n = ::copy_file_range(direct.fd, &in, toFd, &out, want - done, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && first && done == 0 &&
                    (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                     errno == EBADF)) {
                    return false;
                }
                if (n < 0) throw writeError(errno);
                if (n == 0) throw std::runtime_error("IO error: the source ended before the clip did");
                done += size_t(n);
            }
            first = false;
            startWriteback(toFd, logical, want);
            piece->offset = logical;
            piece->size = want;
            piece->sourceFd = direct.fd;
            piece->sourceOffset = extent.sourceOffset + within;
            verifier.submit(std::move(piece));
            within += want;
            logical += want;
        }
    }
    if (logical != total) throw std::runtime_error("IO error: the source ended before the clip did");
    return true;
}

}  // namespace

CopyReport VerifiedCopier::copy(const mp4::ByteSource& from, int toFd,
                                const std::optional<DirectSource>& direct) {
    const uint64_t total = from.size();
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    PieceVerifier verifier(toFd, threads);
    std::exception_ptr failure;
    try {
        bool copied = false;
        if (direct && direct->fd >= 0 && !direct->extents.empty())
            copied = copyDirect(*direct, total, toFd, verifier);
        if (!copied) {
            from.adviseSequential(0, total);
            for (uint64_t offset = 0; offset < total;) {
                auto piece = verifier.take();
                if (!piece) break;
                const size_t want = size_t(std::min<uint64_t>(kPiece, total - offset));
                piece->size = want;
                piece->offset = offset;
                piece->sourceFd = -1;
                if (from.readAt(offset, piece->bytes.get(), want) != want) {
                    throw std::runtime_error("IO error: the source ended before the clip did");
                }
                writeAll(toFd, piece->bytes.get(), want, offset);
                startWriteback(toFd, offset, want);
                offset += want;
                verifier.submit(std::move(piece));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const uint32_t verified = verifier.finish();
    if (failure) std::rethrow_exception(failure);
    if (verified != verifier.submitted() || verifier.covered() != total) {
        throw std::runtime_error("IO error: the written copy could not be verified");
    }
    return CopyReport{total, verified};
}

}  // namespace quintrel::exporting
