#ifndef _WIN32

#include "source/mounted_folder_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "source/source_error.h"

namespace quintrel::source {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// True when path is p, an ancestor of p, or below p.
bool relatedTo(std::string_view path, std::string_view p) {
    if (path.size() == p.size()) return equalsIgnoreCase(path, p);
    if (path.size() < p.size())
        return p[path.size()] == '/' && equalsIgnoreCase(path, p.substr(0, path.size()));
    return path[p.size()] == '/' && equalsIgnoreCase(path.substr(0, p.size()), p);
}

bool wanted(const std::string& path, const FolderWalkOptions& options) {
    if (options.onlyUnder.empty()) return true;
    return std::any_of(options.onlyUnder.begin(), options.onlyUnder.end(),
                       [&](const std::string& p) { return relatedTo(path, p); });
}

bool safeComponent(std::string_view c) {
    return !c.empty() && c != "." && c != ".." && c.find('\0') == c.npos;
}

std::vector<std::string> splitPath(const std::string& relativePath) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relativePath.size()) {
        size_t slash = relativePath.find('/', start);
        if (slash == std::string::npos) slash = relativePath.size();
        parts.push_back(relativePath.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

class DirHandle {
  public:
    // Takes the descriptor; closedir closes it.
    explicit DirHandle(platform::UniqueFd fd) : _dir(fd ? ::fdopendir(fd.get()) : nullptr) {
        if (_dir) (void)fd.release();
    }
    ~DirHandle() {
        if (_dir) ::closedir(_dir);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    DIR* get() const { return _dir; }

  private:
    DIR* _dir;
};

struct Child {
    FolderEntry entry;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Regular files and folders of an open directory, sorted by name; links and special files
// are left out.
bool readChildren(int dirFd, const std::string& parentPath, uint32_t depth, std::vector<Child>& out) {
    platform::UniqueFd dupFd(::dup(dirFd));
    if (!dupFd) return false;
    DirHandle dir(std::move(dupFd));
    if (!dir.get()) return false;
    ::rewinddir(dir.get());
    while (struct dirent* d = ::readdir(dir.get())) {
        std::string name = d->d_name;
        if (!safeComponent(name)) continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        Child c;
        c.entry.name = name;
        c.entry.relativePath = parentPath.empty() ? name : parentPath + "/" + name;
        c.entry.isDirectory = S_ISDIR(st.st_mode);
        c.entry.size = c.entry.isDirectory ? 0 : static_cast<uint64_t>(st.st_size);
        c.entry.modifiedUnix = static_cast<int64_t>(st.st_mtime);
        c.entry.depth = depth;
        c.dev = st.st_dev;
        c.ino = st.st_ino;
        out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end(),
              [](const Child& a, const Child& b) { return a.entry.name < b.entry.name; });
    return true;
}

platform::UniqueFd openChildDirectory(int parentFd, const std::string& name) {
    return platform::UniqueFd(
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

MountedFolderSource::MountedFolderSource(std::string rootPath) : _rootPath(std::move(rootPath)) {
    if (_rootPath.empty()) throw SourceError(SourceErrorKind::fileNotFound, "(empty path)");
    struct stat st {};
    if (::stat(_rootPath.c_str(), &st) != 0) throwForErrno(errno, "cannot open", _rootPath);
    if (!S_ISDIR(st.st_mode)) throw SourceError(SourceErrorKind::ioError, _rootPath + " is not a folder");
    _rootFd.reset(::open(_rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!_rootFd) throwForErrno(errno, "cannot open", _rootPath);
}

MountedFolderSource::~MountedFolderSource() = default;

uint64_t MountedFolderSource::walk(const FolderWalkOptions& options,
                                   const std::function<bool(const FolderEntry&)>& visit) const {
    uint64_t skipped = 0;
    uint64_t reported = 0;
    std::set<std::pair<dev_t, ino_t>> seen;
    bool stop = false;

    std::function<void(int, const std::string&, uint32_t)> descend = [&](int dirFd, const std::string& path,
                                                                         uint32_t depth) {
        std::vector<Child> children;
        if (!readChildren(dirFd, path, depth, children)) {
            ++skipped;
            return;
        }
        for (const Child& c : children) {
            if (stop) return;
            if (!wanted(c.entry.relativePath, options)) continue;
            if (reported >= options.maxEntries) {
                stop = true;
                return;
            }
            ++reported;
            if (!visit(c.entry)) {
                stop = true;
                return;
            }
            if (!c.entry.isDirectory || depth + 1 >= options.maxDepth) continue;
            if (!seen.insert({c.dev, c.ino}).second) continue;
            platform::UniqueFd fd = openChildDirectory(dirFd, c.entry.name);
            if (!fd) {
                ++skipped;
                continue;
            }
            descend(fd.get(), c.entry.relativePath, depth + 1);
        }
    };
    struct stat st {};
    if (::fstat(_rootFd.get(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
    descend(_rootFd.get(), "", 0);
    return skipped;
}

platform::UniqueFd MountedFolderSource::openDirectory(const std::string& relativePath) const {
    platform::UniqueFd fd(::dup(_rootFd.get()));
    if (!fd || relativePath.empty()) return fd;
    for (const std::string& part : splitPath(relativePath)) {
        if (!safeComponent(part)) return {};
        fd = openChildDirectory(fd.get(), part);
        if (!fd) return {};
    }
    return fd;
}

std::optional<std::vector<FolderEntry>> MountedFolderSource::list(const std::string& relativePath) const {
    platform::UniqueFd fd = openDirectory(relativePath);
    if (!fd) return std::nullopt;
    std::vector<Child> children;
    uint32_t depth = relativePath.empty() ? 0 : static_cast<uint32_t>(splitPath(relativePath).size());
    if (!readChildren(fd.get(), relativePath, depth, children)) return std::nullopt;
    std::vector<FolderEntry> out;
    out.reserve(children.size());
    for (auto& c : children) out.push_back(std::move(c.entry));
    return out;
}

std::shared_ptr<FileBlockSource> MountedFolderSource::openFile(const std::string& relativePath) const {
    std::vector<std::string> parts = splitPath(relativePath);
    for (const auto& p : parts) {
        if (!safeComponent(p))
            throw SourceError(SourceErrorKind::fileNotFound, _rootPath + "/" + relativePath);
    }
    std::string fileName = parts.back();
    parts.pop_back();
    std::string dirPath;
    for (const auto& p : parts) dirPath += (dirPath.empty() ? "" : "/") + p;
    platform::UniqueFd dirFd = openDirectory(dirPath);
    if (!dirFd) throw SourceError(SourceErrorKind::fileNotFound, _rootPath + "/" + relativePath);
    platform::UniqueFd fd(
        ::openat(dirFd.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    int err = errno;
    std::string shown = _rootPath + "/" + relativePath;
    if (!fd) {
        if (err == ELOOP) throw SourceError(SourceErrorKind::accessDenied, shown + " is a link");
        throwForErrno(err, "cannot open", shown);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw SourceError(SourceErrorKind::ioError, shown + " is not a regular file");
    return FileBlockSource::adopt(std::move(fd), shown);
}

}  // namespace quintrel::source

#endif
