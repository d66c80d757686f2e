#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mp4/byte_source.h"
#include "source/block_source.h"
#include "source/mounted_folder_source.h"

namespace quintrel::media {

// The bytes of one clip, read as one run from offset 0: its extents of the source in order.
class ClipBytes final : public mp4::ByteSource {
  public:
    ClipBytes(std::shared_ptr<const source::BlockSource> base, std::vector<source::Extent> extents);
    ClipBytes(std::shared_ptr<const source::BlockSource> base, uint64_t offset, uint64_t size)
        : ClipBytes(std::move(base), std::vector<source::Extent>{{offset, size}}) {}

    uint64_t size() const override { return _view.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        return _view.readAt(offset, buffer, length);
    }
    std::string describe() const override { return _view.describe(); }
    void adviseSequential(uint64_t offset, uint64_t length) const override;
    std::vector<source::Extent> unreadableWithin(uint64_t offset, uint64_t length) const override {
        return _view.unreadableWithin(offset, length);
    }
    const std::vector<source::Extent>& extents() const { return _view.extents(); }

  private:
    static std::vector<source::Extent> clamp(const source::BlockSource& base,
                                             std::vector<source::Extent> extents);

    std::shared_ptr<const source::BlockSource> _base;
    mp4::ExtentByteSource _view;
};

// Where a project's clips are read from: an image file or raw device (clips are byte ranges), or a
// mounted folder (clips are files below it). Always read-only.
class ClipSource {
  public:
    // Throws source::SourceError ("File not found:", "Access denied:", "IO error:").
    static std::shared_ptr<ClipSource> open(const std::string& imagePath);
    // The same, reading an image or drive through the project's map of the drive's areas.
    static std::shared_ptr<ClipSource> open(const std::string& imagePath, const std::string& projectId);

    // Wraps an already open source (tests, memory sources).
    explicit ClipSource(std::shared_ptr<const source::BlockSource> image);

    bool isFolder() const { return _folder != nullptr; }
    const std::shared_ptr<const source::BlockSource>& image() const { return _image; }

    // One clip. On an image: its extents when known and consistent with offset and size, else the
    // contiguous run. In a folder: the file at relativePath (a path found by the folder walk).
    std::shared_ptr<const ClipBytes> clip(
        uint64_t offset, uint64_t size, const std::vector<source::Extent>& extents = {},
        const std::optional<std::string>& relativePath = std::nullopt) const;

  private:
    explicit ClipSource(std::unique_ptr<source::MountedFolderSource> folder);

    std::shared_ptr<const source::BlockSource> _image;
    std::unique_ptr<source::MountedFolderSource> _folder;
};

}  // namespace quintrel::media
