// POSIX implementation of FileBlockSource and classifySourcePath. A Windows build supplies
// its own file with the same functions (CreateFileW with GENERIC_READ and ReadFile with an
// OVERLAPPED offset); nothing else in the core depends on the platform.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "source/file_block_source.h"
#include "source/source_error.h"

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace quintrel::source {

namespace {

constexpr uint64_t kCharDeviceAlign = 4096;

SourceKind kindOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return SourceKind::mountedFolder;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return SourceKind::rawDevice;
    return SourceKind::imageFile;
}

uint64_t deviceSize(int fd, const std::string& path) {
#ifdef __linux__
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) return bytes;
#endif
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) throwForErrno(errno, "cannot learn the size of", path);
    return static_cast<uint64_t>(end);
}

// Whether the medium behind fd is still there after a read of it failed: a device that went keeps
// no size, a file that went has no links, a transport that ended fails fstat.
bool stillThere(int fd, const struct stat& before) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return !errnoMeansGone(errno);
    if (S_ISREG(st.st_mode) && st.st_nlink == 0) return false;
#ifdef __linux__
    if (S_ISBLK(before.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return !errnoMeansGone(errno);
        if (bytes == 0) return false;
    }
#endif
    return true;
}

size_t preadFully(int fd, uint64_t offset, uint8_t* out, size_t length, const std::string& path) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            struct stat st {};
            const bool known = ::fstat(fd, &st) == 0;
            const bool gone = errnoMeansGone(err) || !known || !stillThere(fd, st);
            throw SourceError(SourceErrorKind::ioError, "read failed at offset " +
                                                            std::to_string(offset + done) + " of " + path +
                                                            " (" + std::strerror(err) + ")")
                .withMediumGone(gone)
                .withReadBefore(done);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        // Within the source's size a drive gives less only where it failed: asking again at once
        // would only fail there a second time.
        if (done < length)
            throw SourceError(SourceErrorKind::ioError,
                              "read failed at offset " + std::to_string(offset + done) + " of " + path)
                .withReadBefore(done);
    }
    return done;
}

uint32_t logicalSectorOf(int fd, const struct stat& st) {
#ifdef __linux__
    int bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKSSZGET, &bytes) == 0 && bytes >= 512 && bytes <= 65536 &&
        (bytes & (bytes - 1)) == 0)
        return uint32_t(bytes);
#else
    (void)fd;
    (void)st;
#endif
    return 512;
}

}  // namespace

SourceKind classifySourcePath(const std::string& path) {
    if (path.empty()) throw SourceError(SourceErrorKind::fileNotFound, "(empty path)");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throwForErrno(errno, "cannot open", path);
    return kindOf(st);
}

FileBlockSource::FileBlockSource(platform::UniqueFd fd, std::string path, uint64_t size, SourceKind kind,
                                 uint32_t sectorSize)
    : _fd(std::move(fd)), _path(std::move(path)), _size(size), _kind(kind), _sectorSize(sectorSize) {}

std::shared_ptr<FileBlockSource> FileBlockSource::open(const std::string& path) {
    if (path.empty()) throw SourceError(SourceErrorKind::fileNotFound, "(empty path)");
    // Read only, never created; O_NONBLOCK keeps a FIFO from hanging the open.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throwForErrno(errno, "cannot open", path);
    return adopt(std::move(fd), path);
}

std::shared_ptr<FileBlockSource> FileBlockSource::adopt(platform::UniqueFd fd, std::string path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throwForErrno(errno, "cannot inspect", path);
    SourceKind kind = kindOf(st);
    if (kind == SourceKind::mountedFolder)
        throw SourceError(SourceErrorKind::ioError, path + " is a folder, not a disk image");
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode))
        throw SourceError(SourceErrorKind::ioError, path + " is not a file or a device");
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    uint64_t size =
        kind == SourceKind::rawDevice ? deviceSize(fd.get(), path) : static_cast<uint64_t>(st.st_size);
    const uint32_t sector = logicalSectorOf(fd.get(), st);
    return std::shared_ptr<FileBlockSource>(
        new FileBlockSource(std::move(fd), std::move(path), size, kind, sector));
}

size_t FileBlockSource::readAt(uint64_t offset, void* buffer, size_t length) const {
    if (offset >= _size || length == 0) return 0;
    length = static_cast<size_t>(std::min<uint64_t>(length, _size - offset));
    auto* out = static_cast<uint8_t*>(buffer);
    if (_kind != SourceKind::rawDevice) return preadFully(_fd.get(), offset, out, length, _path);

    // Raw character devices (macOS /dev/rdisk*) only take whole, aligned blocks.
    uint64_t start = offset / kCharDeviceAlign * kCharDeviceAlign;
    uint64_t end = (offset + length + kCharDeviceAlign - 1) / kCharDeviceAlign * kCharDeviceAlign;
    if (start == offset && end == offset + length) return preadFully(_fd.get(), offset, out, length, _path);
    std::vector<uint8_t> bounce(static_cast<size_t>(end - start));
    uint64_t skip = offset - start;
    size_t got = 0;
    try {
        got = preadFully(_fd.get(), start, bounce.data(), bounce.size(), _path);
    } catch (SourceError& e) {
        // What was read before the failure, counted from the caller's offset.
        const size_t before = e.readBefore() > skip ? size_t(e.readBefore() - skip) : 0;
        if (before) std::memcpy(out, bounce.data() + skip, std::min(before, length));
        e.withReadBefore(std::min(before, length));
        throw;
    }
    if (got <= skip) return 0;
    size_t n = std::min<size_t>(length, got - static_cast<size_t>(skip));
    std::memcpy(out, bounce.data() + skip, n);
    return n;
}

void FileBlockSource::adviseSequential(uint64_t offset, uint64_t length) const {
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(_fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
    ::posix_fadvise(_fd.get(), static_cast<off_t>(offset),
                    static_cast<off_t>(std::min<uint64_t>(length, 64u << 20)), POSIX_FADV_WILLNEED);
#else
    (void)offset;
    (void)length;
#endif
}

}  // namespace quintrel::source

#endif
