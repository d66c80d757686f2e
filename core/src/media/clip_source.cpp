#include "media/clip_source.h"

#include <algorithm>

#include "source/file_block_source.h"
#include "source/salvaging_block_source.h"
#include "source/source_error.h"
#include "store/drive_maps.h"

namespace quintrel::media {

std::vector<source::Extent> ClipBytes::clamp(const source::BlockSource& base,
                                             std::vector<source::Extent> extents) {
    const uint64_t limit = base.size();
    std::vector<source::Extent> out;
    for (const auto& e : extents) {
        if (e.sourceOffset >= limit || e.length == 0) break;
        const uint64_t length = std::min<uint64_t>(e.length, limit - e.sourceOffset);
        out.push_back({e.sourceOffset, length});
        if (length < e.length) break;
    }
    return out;
}

ClipBytes::ClipBytes(std::shared_ptr<const source::BlockSource> base, std::vector<source::Extent> extents)
    : _base(std::move(base)), _view(*_base, clamp(*_base, std::move(extents))) {}

void ClipBytes::adviseSequential(uint64_t offset, uint64_t length) const {
    uint64_t logical = 0;
    for (const auto& e : _view.extents()) {
        const uint64_t end = logical + e.length;
        if (offset < end && offset + length > logical) {
            const uint64_t from = std::max(offset, logical);
            const uint64_t to = std::min(offset + length, end);
            _base->adviseSequential(e.sourceOffset + (from - logical), to - from);
        }
        logical = end;
    }
}

namespace {

std::shared_ptr<ClipSource> openImage(const std::string& imagePath, const std::string* projectId) {
    const auto kind = source::classifySourcePath(imagePath);
    if (kind == source::SourceKind::mountedFolder) return nullptr;
    auto file = source::FileBlockSource::open(imagePath);
    // A failed read costs only the sectors it cannot read, and a drive that is gone ends the reads.
    auto map = projectId
                   ? store::projectDriveMap(*projectId, imagePath, file->size(), file->logicalSectorSize())
                   : std::make_shared<source::DriveMap>(file->size(), file->logicalSectorSize());
    return std::make_shared<ClipSource>(
        std::make_shared<source::SalvagingBlockSource>(std::move(file), std::move(map)));
}

}  // namespace

std::shared_ptr<ClipSource> ClipSource::open(const std::string& imagePath) {
    if (auto image = openImage(imagePath, nullptr)) return image;
    return std::shared_ptr<ClipSource>(
        new ClipSource(std::make_unique<source::MountedFolderSource>(imagePath)));
}

std::shared_ptr<ClipSource> ClipSource::open(const std::string& imagePath, const std::string& projectId) {
    if (auto image = openImage(imagePath, &projectId)) return image;
    return std::shared_ptr<ClipSource>(
        new ClipSource(std::make_unique<source::MountedFolderSource>(imagePath)));
}

ClipSource::ClipSource(std::shared_ptr<const source::BlockSource> image) : _image(std::move(image)) {}

ClipSource::ClipSource(std::unique_ptr<source::MountedFolderSource> folder) : _folder(std::move(folder)) {}

std::shared_ptr<const ClipBytes> ClipSource::clip(uint64_t offset, uint64_t size,
                                                  const std::vector<source::Extent>& extents,
                                                  const std::optional<std::string>& relativePath) const {
    if (_folder) {
        if (!relativePath || relativePath->empty()) {
            throw source::SourceError(source::SourceErrorKind::fileNotFound,
                                      "the clip has no path in the folder");
        }
        std::string path = *relativePath;
        while (!path.empty() && path.front() == '/') path.erase(path.begin());
        std::shared_ptr<const source::BlockSource> file = _folder->openFile(path);
        const uint64_t length = size ? std::min(size, file->size()) : file->size();
        return std::make_shared<ClipBytes>(std::move(file), 0, length);
    }
    uint64_t total = 0;
    for (const auto& e : extents) total += e.length;
    const bool useExtents = !extents.empty() && extents.front().sourceOffset == offset && total == size;
    if (useExtents) return std::make_shared<ClipBytes>(_image, extents);
    return std::make_shared<ClipBytes>(_image, offset, size);
}

}  // namespace quintrel::media
