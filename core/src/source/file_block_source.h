#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "source/block_source.h"

namespace quintrel::source {

enum class SourceKind {
    imageFile,      // a regular file: img, raw, dd, dmg, iso or any other name
    rawDevice,      // a block or character device (/dev/sdb, /dev/disk4, \\.\PhysicalDrive2)
    mountedFolder,  // a directory: a mounted drive's root (see MountedFolderSource)
};

// What a source path names, without opening it for reading. Throws SourceError
// ("File not found:", "Access denied:", "IO error:").
SourceKind classifySourcePath(const std::string& path);

// An image file or a raw device, opened strictly read-only (never for writing, never
// created). Reads are positioned (pread), so one instance serves many threads.
class FileBlockSource final : public BlockSource {
  public:
    // Throws SourceError: "File not found:", "Access denied:", "IO error:" (also for a
    // directory, or a device whose size cannot be learnt).
    static std::shared_ptr<FileBlockSource> open(const std::string& path);
    FileBlockSource(const FileBlockSource&) = delete;
    FileBlockSource& operator=(const FileBlockSource&) = delete;

    uint64_t size() const override { return _size; }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return _path; }
    void adviseSequential(uint64_t offset, uint64_t length) const override;

    SourceKind kind() const { return _kind; }
    // The unit the medium reads and fails in: a block device's logical sector, 512 bytes for a file.
    uint32_t logicalSectorSize() const { return _sectorSize; }

    // Opens a file by an already open descriptor; used by the mounted folder walk, which opens
    // files relative to their directory.
    static std::shared_ptr<FileBlockSource> adopt(platform::UniqueFd fd, std::string path);
    // Takes ownership of a bare descriptor, closing it on failure too.
    static std::shared_ptr<FileBlockSource> adopt(int fd, std::string path) {
        return adopt(platform::UniqueFd(fd), std::move(path));
    }

  private:
    FileBlockSource(platform::UniqueFd fd, std::string path, uint64_t size, SourceKind kind,
                    uint32_t sectorSize);
    platform::UniqueFd _fd;
    std::string _path;
    uint64_t _size;
    SourceKind _kind;
    uint32_t _sectorSize;
};

}  // namespace quintrel::source
