#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quintrel::imaging {

// Copies whole drives or partitions into disk image files. An id is reserved first, so that a
// cancel can reach a copy before it starts; bytes and cancel may be asked from any thread
// while the copy runs.
class ImageCreations {
  public:
    static ImageCreations& instance();

    uint32_t prepare();
    // Copies the device sourceId into destination and verifies the image against the bytes
    // read from the device by SHA-256. Answers false when cancelled (also before the start);
    // throws the reason of a failure ("destination_on_source:", "image_too_large_for_fat:",
    // "source_in_use:", ...). A partly written image never stays behind. afterChunk sees the
    // bytes written after each write.
    bool run(uint32_t id, const std::string& sourceId, const std::string& destination,
             const std::function<void(uint64_t)>& afterChunk = {});
    bool cancel(uint32_t id);
    uint64_t bytes(uint32_t id) const;

  private:
    struct Creation {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> started{false};
        std::atomic<uint64_t> written{0};
    };
    std::shared_ptr<Creation> find(uint32_t id) const;

    mutable std::mutex _mutex;
    std::map<uint32_t, std::shared_ptr<Creation>> _creations;
    uint32_t _next = 1;
};

// The largest file a FAT file system holds.
inline constexpr uint64_t kFatMaxFileSize = 0xFFFFFFFFull;

// The file system of the mount that holds folder as the kernel names it ("vfat", "exfat",
// "ext4"), a FUSE mount of a block device named by what its boot sector holds; empty when
// unknown.
std::string destinationFileSystem(const std::string& folder);
// True when a file of size bytes cannot be stored on that file system.
bool exceedsFatLimit(const std::string& fileSystem, uint64_t size);

}  // namespace quintrel::imaging
