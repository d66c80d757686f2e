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
    _fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (_fd < 0) throw folderError(path, errno);
    struct stat st {};
    if (::fstat(_fd, &st) != 0) {
        const int err = errno;
        ::close(_fd);
        throw folderError(path, err);
    }
    _device = st.st_dev;
}

DestinationFolder::~DestinationFolder() {
    if (_fd >= 0) ::close(_fd);
}

DestinationFolder::NewFile DestinationFolder::create(const std::string& safeName) const {
    const std::string base = SafeFileName::make(safeName);
    for (int n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? base : SafeFileName::numbered(base, n);
        const int fd = ::openat(_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return NewFile{fd, name, n > 1};
        if (errno == EEXIST || errno == ELOOP) continue;
        if (errno == ENOSPC || errno == EDQUOT)
            throw std::runtime_error("IO error: no space left on the destination");
        throw folderError(_path + "/" + name, errno);
    }
    throw std::runtime_error("IO error: no free name for " + base + " in the destination");
}

void DestinationFolder::remove(const std::string& name) const { ::unlinkat(_fd, name.c_str(), 0); }

bool DestinationFolder::exists(const std::string& name) const {
    struct stat st {};
    return ::fstatat(_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace quintrel::exporting
