#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source/file_block_source.h"

namespace quintrel::source {

struct FolderEntry {
    std::string name;          // as the directory listing gives it (bytes, usually UTF-8)
    std::string relativePath;  // from the root, '/' separated, no leading '/'
    bool isDirectory = false;
    uint64_t size = 0;
    int64_t modifiedUnix = 0;  // seconds since 1970 UTC
    uint32_t depth = 0;        // 0 for the root's children
};

struct FolderWalkOptions {
    uint32_t maxDepth = 16;
    uint64_t maxEntries = 1'000'000;
    // Directories (relative paths, compared exactly) to walk; empty walks everything.
    std::vector<std::string> onlyUnder;
};

// A mounted drive's folder tree, read only. Names come from the listing and are treated as
// data: a file is opened again by walking descriptors from the root (openat with O_NOFOLLOW),
// never by a path built from them, and symbolic links are neither followed nor reported.
class MountedFolderSource {
  public:
    // Throws SourceError: "File not found:" (no such folder), "Access denied:", "IO error:"
    // (not a directory).
    explicit MountedFolderSource(std::string rootPath);
    ~MountedFolderSource();
    MountedFolderSource(const MountedFolderSource&) = delete;
    MountedFolderSource& operator=(const MountedFolderSource&) = delete;

    const std::string& rootPath() const { return _rootPath; }

    // Depth first, children sorted by name. visit returns false to stop. An unreadable
    // subfolder is skipped and counted, never fatal. Answers the number of skipped folders.
    uint64_t walk(const FolderWalkOptions& options,
                  const std::function<bool(const FolderEntry&)>& visit) const;

    // The entries of one folder (relativePath "" for the root), or nullopt when it does not
    // exist or is not a folder.
    std::optional<std::vector<FolderEntry>> list(const std::string& relativePath) const;

    // Opens a regular file below the root for reading. relativePath must come from a
    // FolderEntry: components "", "." and ".." are refused, as are links. Throws SourceError.
    std::shared_ptr<FileBlockSource> openFile(const std::string& relativePath) const;

  private:
    platform::UniqueFd openDirectory(const std::string& relativePath) const;  // invalid when absent
    std::string _rootPath;
    platform::UniqueFd _rootFd;
};

}  // namespace quintrel::source
