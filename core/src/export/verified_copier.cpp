#include "export/verified_copier.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "runtime/runtime.h"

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

// Starts writing a piece to the medium at once, so the flush after the copy has little left to
// wait for.
void startWriteback(int fd, uint64_t offset, size_t size) {
#ifdef __linux__
    ::sync_file_range(fd, off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)size;
#endif
}

bool setDirect(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
}

// Writes pieces straight from the buffers to the medium where the file system takes direct writes:
// filling the page cache first costs as much as the medium's own writing. The end of the copy that
// fills no whole block goes through the page cache.
class PieceWriter {
  public:
    static constexpr size_t kBlock = 4096;

    explicit PieceWriter(int fd) : _fd(fd), _direct(setDirect(fd, true)) {}

    void write(const uint8_t* data, size_t size, uint64_t offset) {
        if (_direct) {
            const size_t whole = offset % kBlock == 0 ? size / kBlock * kBlock : 0;
            const size_t done = whole ? writeDirect(data, whole, offset) : 0;
            data += done;
            size -= done;
            offset += done;
            if (size == 0) return;
            setDirect(_fd, false);
            _direct = false;
        }
        writeAll(_fd, data, size, offset);
        startWriteback(_fd, offset, size);
    }

  private:
    // How much went straight to the medium; the rest, if any, goes through the page cache (a
    // refused or short direct write).
    size_t writeDirect(const uint8_t* data, size_t size, uint64_t offset) {
        for (;;) {
            const ssize_t n = ::pwrite(_fd, data, size, off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EINVAL) return 0;
            if (n < 0) throw writeError(errno);
            return size_t(n);
        }
    }

    int _fd;
    bool _direct;
};

// A written file read back through its descriptor.
class FdBytes final : public mp4::ByteSource {
  public:
    explicit FdBytes(int fd) : _fd(fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            throw std::runtime_error(std::string("IO error: reading back the copy failed: ") +
                                     std::strerror(errno));
        _size = uint64_t(st.st_size);
    }
    uint64_t size() const override { return _size; }
    std::string describe() const override { return "written copy"; }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::pread(_fd, out + done, length - done, off_t(offset + done));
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

  private:
    int _fd;
    uint64_t _size = 0;
};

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

// Hashes one piece as a job of the core's pool while the copier writes it and reads the next.
// Whoever comes first takes the piece: the copier hashes it itself when no worker has started on
// it, so it never waits for a job that has not started, and no thread is started beside the pool.
class PieceHash {
  public:
    PieceHash() = default;
    PieceHash(const PieceHash&) = delete;
    PieceHash& operator=(const PieceHash&) = delete;
    ~PieceHash() { settle(false); }

    void start(Sha256& sha, const uint8_t* data, size_t size) {
        _piece = std::make_shared<Piece>();
        _piece->sha = &sha;
        _piece->data = data;
        _piece->size = size;
        try {
            runtime::submitJob([piece = _piece] {
                if (piece->take()) piece->hash();
            });
        } catch (...) {
            // No job to be had: finish hashes it here.
        }
    }
    // The piece is hashed once this returns.
    void finish() { settle(true); }

  private:
    struct Piece {
        std::atomic<int> phase{0};  // 0 waiting, 1 taken, 2 hashed
        Sha256* sha = nullptr;
        const uint8_t* data = nullptr;
        size_t size = 0;
        bool take() {
            int waiting = 0;
            return phase.compare_exchange_strong(waiting, 1);
        }
        void hash() {
            sha->update(data, size);
            phase.store(2);
            phase.notify_all();
        }
    };
    // Hashes the piece here unless a worker took it, then waits for that worker; a piece left
    // behind by a failed copy is only waited for.
    void settle(bool hashHere) {
        if (!_piece) return;
        if (_piece->take()) {
            if (hashHere) _piece->hash();
        } else {
            for (int p = _piece->phase.load(); p != 2; p = _piece->phase.load()) _piece->phase.wait(p);
        }
        _piece.reset();
    }
    std::shared_ptr<Piece> _piece;
};

}  // namespace

// The kernel's read-ahead (asked for up front) overlaps the reads, and each piece is hashed by a
// job of the pool while it is written and the next one read: hashing costs as much as the copy itself.
CopyReport VerifiedCopier::copy(const mp4::ByteSource& from, int toFd) {
    const uint64_t total = from.size();
    from.adviseSequential(0, total);
    const BufferPool::Buffer buffers[2] = {BufferPool::instance().take(), BufferPool::instance().take()};
    PieceWriter writer(toFd);
    Sha256 sha;
    PieceHash hashing;  // after the buffers and the digest: settled before they go
    uint64_t offset = 0;
    for (int piece = 0; offset < total; ++piece) {
        const size_t size = size_t(std::min<uint64_t>(kPiece, total - offset));
        const uint8_t* data = buffers[piece % 2].get();
        if (from.readAt(offset, buffers[piece % 2].get(), size) != size)
            throw std::runtime_error("IO error: the source ended before the clip did");
        hashing.finish();  // the previous piece first, and its buffer free for the next
        hashing.start(sha, data, size);
        writer.write(data, size, offset);
        offset += size;
    }
    hashing.finish();
    return CopyReport{total, sha.finish()};
}

Sha256::Digest VerifiedCopier::hashFile(int fd, uint64_t& bytes) {
    const FdBytes file(fd);
    const auto buffer = BufferPool::instance().take();
    Sha256 sha;
    bytes = 0;
    for (size_t n; (n = file.readAt(bytes, buffer.get(), kPiece)) > 0; bytes += n)
        sha.update(buffer.get(), n);
    return sha.finish();
}

namespace {

// Reads the file past the page cache in large requests; nullopt where the file system cannot.
std::optional<Sha256::Digest> hashUncached(int fd, uint64_t& bytes) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return std::nullopt;
    struct Restore {
        int fd, flags;
        ~Restore() { ::fcntl(fd, F_SETFL, flags); }
    } restore{fd, flags};
    const auto buffer = BufferPool::instance().take();
    Sha256 sha;
    bytes = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.get(), VerifiedCopier::kPiece, off_t(bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && bytes == 0 && errno == EINVAL) return std::nullopt;
        if (n < 0)
            throw std::runtime_error(std::string("IO error: reading back the copy failed: ") +
                                     std::strerror(errno));
        sha.update(buffer.get(), size_t(n));
        bytes += uint64_t(n);
        if (size_t(n) < VerifiedCopier::kPiece) break;
    }
    return sha.finish();
}

}  // namespace

void VerifiedCopier::confirmOnMedium(int fd, const CopyReport& expected) {
    flush(fd);
    confirmFlushed(fd, expected);
}

void VerifiedCopier::flush(int fd) {
    // EINVAL: a destination that keeps nothing to flush (a pipe-like or memory file system).
    if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS)
        throw std::runtime_error(std::string("IO error: flushing the copy failed: ") + std::strerror(errno));
}

void VerifiedCopier::confirmFlushed(int fd, const CopyReport& expected) {
    uint64_t bytes = 0;
    auto onMedium = hashUncached(fd, bytes);
    if (!onMedium) {
        // The flushed pages are clean now, so dropping them sends the reads to the medium.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        onMedium = hashFile(fd, bytes);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    if (bytes != expected.bytes)
        throw std::runtime_error("IO error: the copy on the destination is not as long as the clip");
    if (*onMedium != expected.digest)
        throw std::runtime_error("IO error: the copy on the destination differs from the source");
}

}  // namespace quintrel::exporting
