/*
 * Copies a block device into an image file and accepts the copy only when the file, read back, has
 * the same length and SHA-256 as the bytes taken from the device. The caller reserves an id with
 * prepare and hands it to run; cancel and bytes find the same shared Creation record and work on
 * its atomics while the copy goes on. run first rules out a destination on the source, then takes
 * hold of the device, checks room, writes under a temporary name beside the destination and
 * renames last. The helpers turn a failed check into an exception whose text gives the reason.
 */
#include "imaging/image_creation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "devices/raw_sessions.h"
#include "export/destination_check.h"
#include "export/sha256.h"
#include "fs/volume_detector.h"
#include "platform/unique_fd.h"

namespace quintrel::imaging {

namespace {

namespace fsys = std::filesystem;

constexpr size_t kChunk = 8u << 20;
constexpr long kMsdosMagic = 0x4d44;

// Answers empty when the device cannot be opened, the first 512 bytes come back short or the probe
// recognises nothing; the caller then keeps the kernel's type name. A recognised type other than
// exFAT is reported as "vfat", a name exceedsFatLimit tests for.
std::string bootSectorFileSystem(const std::string& device) {
    platform::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    uint8_t sector[512];
    if (!fd || ::pread(fd.get(), sector, sizeof sector, 0) != static_cast<ssize_t>(sizeof sector)) return {};
    auto type = fs::probeBootSector(sector, sizeof sector);
    if (!type) return {};
    return *type == fs::FsType::exfat ? "exfat" : "vfat";
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    const char* prefix = (err == EACCES || err == EPERM) ? "Access denied: " : "IO error: ";
    throw std::runtime_error(prefix + what + " " + path + " (" + std::strerror(err) + ")");
}

std::string gib(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    return text;
}

// Page-aligned buffer: raw devices may want aligned transfers.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t size) {
        // posix_memalign returns its error instead of setting errno. A throw here skips the
        // destructor, and there is nothing to free yet.
        if (::posix_memalign(&data, 4096, size) != 0) throw std::bad_alloc();
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    void* data = nullptr;
};

// write may take fewer bytes than asked, so the loop advances by what was taken; an interrupted
// call is repeated from the same place.
void writeFully(int fd, const uint8_t* data, size_t length, const std::string& path) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", path, errno);
        done += static_cast<size_t>(n);
    }
}

// Deletes the file being written unless the copy got through.
struct PartialFile {
    std::string path;
    bool keep = false;
    ~PartialFile() {
        if (!keep) ::unlink(path.c_str());
    }
};

fsys::path destinationFolder(const std::string& destination) {
    // Made absolute first so that a bare name has a parent: "a.img" in /home/u gives the folder
    // /home/u.
    fsys::path dest = fsys::absolute(fsys::path(destination)).lexically_normal();
    fsys::path folder = dest.parent_path();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("File not found: destination folder " + folder.string());
    // A destination that does not exist yet passes, and so does a regular file, which the final
    // rename replaces.
    if (::stat(dest.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error("Invalid destination: " + dest.string() + " is not a file");
    return folder;
}

void checkNotOnSource(const std::string& source, const std::string& destination) {
    // Called for its exceptions alone; the folder it returns is not needed here.
    destinationFolder(destination);
    if (exporting::destinationEndangersSource(source, destination))
        throw std::runtime_error("destination_on_source: " + destination + " lies on " + source +
                                 ", the drive being imaged");
}

void checkRoom(const std::string& destination, uint64_t size) {
    const fsys::path folder = destinationFolder(destination);
    if (exceedsFatLimit(destinationFileSystem(folder.string()), size))
        throw std::runtime_error("image_too_large_for_fat: the image needs " + gib(size) +
                                 " but a FAT file system holds files of at most 4 GiB");
    struct statvfs space {};
    if (::statvfs(folder.c_str(), &space) == 0) {
        // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks
        // of 4096 bytes are 4096000 bytes. If statvfs fails, this check is skipped and a full disk
        // shows up as a write error.
        const uint64_t free = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
        if (free < size)
            throw std::runtime_error("Not enough free space in " + folder.string() + ": the image needs " +
                                     gib(size) + ", " + gib(free) + " are free");
    }
}

}  // namespace

std::string destinationFileSystem(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {};
    struct statfs fsInfo {};
    if (::statfs(folder.c_str(), &fsInfo) == 0 && fsInfo.f_type == kMsdosMagic) return "vfat";
    // The third field of a mountinfo line is major:minor, so the mount is found by the folder's
    // device number rather than by comparing paths. The first matching line decides.
    const std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, field;
        if (!(fields >> id >> parent >> device) || device != dev) continue;
        // A varying number of optional fields ends with "-"; the file system type and the mount
        // source follow it.
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        // The kernel sees just FUSE here, which would hide a FAT volume from the size limit, so
        // the volume's own boot sector is asked.
        if (type == "fuseblk" || type.rfind("fuse.", 0) == 0) {
            std::string probed = bootSectorFileSystem(source);
            if (!probed.empty()) return probed;
        }
        return type;
    }
    return {};
}

bool exceedsFatLimit(const std::string& fileSystem, uint64_t size) {
    // The limit itself still fits: 4294967295 bytes pass, 4294967296 do not.
    return (fileSystem == "vfat" || fileSystem == "msdos" || fileSystem == "fat") && size > kFatMaxFileSize;
}

ImageCreations& ImageCreations::instance() {
    static ImageCreations creations;
    return creations;
}

uint32_t ImageCreations::prepare() {
    std::lock_guard lock(_mutex);
    // Ids start at 1. Entries stay in the map after a copy ends, so bytes can still answer for it
    // and a second run with the same id is refused.
    const uint32_t id = _next++;
    _creations.emplace(id, std::make_shared<Creation>());
    return id;
}

std::shared_ptr<ImageCreations::Creation> ImageCreations::find(uint32_t id) const {
    std::lock_guard lock(_mutex);
    auto it = _creations.find(id);
    // The shared pointer keeps the record alive after the lock is released.
    return it == _creations.end() ? nullptr : it->second;
}

bool ImageCreations::cancel(uint32_t id) {
    auto c = find(id);
    if (!c) return false;
    // This sets a flag that run looks at between chunks, so true means the id is known, not that
    // the copy has stopped.
    c->cancelled = true;
    return true;
}

uint64_t ImageCreations::bytes(uint32_t id) const {
    auto c = find(id);
    return c ? c->written.load() : 0;
}

bool ImageCreations::run(uint32_t id, const std::string& sourceId, const std::string& destination,
                         const std::function<void(uint64_t)>& afterChunk) {
    auto c = find(id);
    if (!c) throw std::runtime_error("Unknown image creation " + std::to_string(id));
    // exchange tests and sets in one step, so of two threads running the same id one is turned
    // away. A run that fails a later check has used up its id too.
    if (c->started.exchange(true))
        throw std::runtime_error("Image creation " + std::to_string(id) + " already ran");
    if (c->cancelled) return false;
    if (destination.empty()) throw std::runtime_error("File not found: no destination given");
    if (platform::deviceKind(sourceId) != platform::DeviceKind::blockDevice)
        throw std::runtime_error("Invalid source: " + sourceId + " is not a drive");
    checkNotOnSource(sourceId, destination);

    auto held = devices::RawSessions::instance().holdDevice(sourceId);
    // The source gets a descriptor of its own, while held keeps the device and its descriptor
    // until run returns.
    int sourceFd = ::fcntl(held->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (sourceFd < 0) fail("cannot read", sourceId, errno);
    auto source = source::FileBlockSource::adopt(sourceFd, sourceId);
    const uint64_t size = source->size();
    // The size is known only now; a lack of room is still reported before a file is created.
    checkRoom(destination, size);

    // Lies in the destination's folder, so the rename stays within one file system; process id and
    // creation id keep concurrent copies apart.
    PartialFile partial{destination + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(id)};
    // O_EXCL refuses a name that already exists. In that case keep is set, or the destructor would
    // delete a file this run did not create.
    platform::UniqueFd out(::open(partial.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out) {
        partial.keep = true;  // not ours
        fail("cannot create", partial.path, errno);
    }
    source->adviseSequential(0, size);
    AlignedBuffer buffer(kChunk);
    auto* bytes = static_cast<uint8_t*>(buffer.data);
    exporting::Sha256 deviceDigest;
    uint64_t offset = 0;
    while (offset < size) {
        if (c->cancelled) return false;
        // The last chunk may be shorter: 20 MiB are copied as 8, 8 and 4 MiB.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, size - offset));
        if (source->readAt(offset, bytes, want) != want)
            throw std::runtime_error("IO error: " + sourceId + " ended early at byte " +
                                     std::to_string(offset));
        deviceDigest.update(bytes, want);
        writeFully(out.get(), bytes, want, partial.path);
        offset += want;
        c->written = offset;
        if (afterChunk) afterChunk(offset);
    }
    // Must come before the cache is dropped below, because POSIX_FADV_DONTNEED does not discard
    // pages that are still unwritten.
    if (::fsync(out.get()) != 0) fail("cannot flush", partial.path, errno);
    const auto expected = deviceDigest.finish();

    // Read the image back from the disk, not from the cache, and compare.
    ::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);
    out.reset();
    platform::UniqueFd back(::open(partial.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!back) fail("cannot read back", partial.path, errno);
    ::posix_fadvise(back.get(), 0, 0, POSIX_FADV_DONTNEED);
    exporting::Sha256 imageDigest;
    uint64_t readBack = 0;
    // Reads to the end of the file rather than to size, so that surplus bytes show up in readBack.
    for (;;) {
        if (c->cancelled) return false;
        ssize_t n = ::read(back.get(), bytes, kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read back", partial.path, errno);
        if (n == 0) break;
        imageDigest.update(bytes, static_cast<size_t>(n));
        readBack += static_cast<uint64_t>(n);
    }
    if (readBack != size || imageDigest.finish() != expected)
        throw std::runtime_error("IO error: the image written to " + destination +
                                 " does not match the drive; it was deleted");
    if (::rename(partial.path.c_str(), destination.c_str()) != 0)
        fail("cannot name the image", destination, errno);
    // Set only after the rename worked; until then each way out of run deletes the temporary file.
    partial.keep = true;
    // Flushing the folder makes the new name itself durable. A destination without a folder part
    // uses ".", and a failure here does not undo the finished image.
    platform::UniqueFd folder(::open(
        fsys::path(destination).parent_path().empty() ? "." : fsys::path(destination).parent_path().c_str(),
        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.get());
    return true;
}

}  // namespace quintrel::imaging
