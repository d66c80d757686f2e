/*
 * Holds an export folder open by descriptor and creates, removes and looks up files relative to
 * it. Since the path is resolved only once, renaming or replacing it later cannot redirect these
 * calls. The stored path serves error messages and the accessor.
 */
#include "export/destination_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "export/safe_file_name.h"

namespace quintrel::exporting {
namespace {

std::runtime_error folderError(const std::string& path, int err) {
    if (err == ENOENT || err == ENOTDIR) return std::runtime_error("File not found: " + path);
    if (err == EACCES || err == EPERM || err == EROFS) return std::runtime_error("Access denied: " + path);
    return std::runtime_error("IO error: " + path + ": " + std::strerror(err));
}

}  // namespace

DestinationFolder::DestinationFolder(const std::string& path) : _path(path) {
    if (path.empty()) throw std::runtime_error("File not found: (no destination folder)");
    _fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!_fd) throw folderError(path, errno);
    struct stat st {};
    if (::fstat(_fd.get(), &st) != 0) throw folderError(path, errno);
    _device = st.st_dev;
}

// Sanitises the name again, then lets the kernel decide whether it is free: O_EXCL makes the test
// and the creation one step, so two exports cannot get the same file. With "a.mp4" taken, the next
// try is "a (2).mp4", and so on up to 9999.
DestinationFolder::NewFile DestinationFolder::create(const std::string& safeName) const {
    const std::string base = SafeFileName::make(safeName);
    for (int n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? base : SafeFileName::numbered(base, n);
        platform::UniqueFd fd(
            ::openat(_fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) return NewFile{std::move(fd), name, n > 1};
        // Only a name that is taken, by a file or a link, moves on to the next number; other
        // errors would repeat for each name, so they end the loop.
        if (errno == EEXIST || errno == ELOOP) continue;
        if (errno == ENOSPC || errno == EDQUOT)
            throw std::runtime_error("IO error: no space left on the destination");
        throw folderError(_path + "/" + name, errno);
    }
    throw std::runtime_error("IO error: no free name for " + base + " in the destination");
}

void DestinationFolder::remove(const std::string& name) const { ::unlinkat(_fd.get(), name.c_str(), 0); }

bool DestinationFolder::exists(const std::string& name) const {
    struct stat st {};
    return ::fstatat(_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void DestinationFolder::flush() const {
    // EINVAL: a file system that keeps nothing to flush.
    if (::fsync(_fd.get()) != 0 && errno != EINVAL && errno != EROFS)
        throw std::runtime_error("IO error: the destination folder could not be flushed: " +
                                 std::string(std::strerror(errno)));
}

}  // namespace quintrel::exporting
