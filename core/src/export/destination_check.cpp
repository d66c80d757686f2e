/*
 * Decides by device number whether an export destination shares a device with the recovery source.
 * The source is examined first, so one that cannot be read throws before the destination is looked
 * at. The destination is then reduced to the device of its nearest existing folder and compared
 * according to the kind of source. Only a raw device needs the extra sysfs lookup, which
 * recognises its partitions.
 */
#include "export/destination_check.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quintrel::exporting {
namespace {

namespace fsys = std::filesystem;

struct stat statOrThrow(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Copied at once, because building the messages below may change errno.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) throw std::runtime_error("File not found: " + path);
        if (err == EACCES || err == EPERM) throw std::runtime_error("Access denied: " + path);
        throw std::runtime_error("IO error: " + path + ": " + std::strerror(err));
    }
    return st;
}

// Climbs from the destination towards the root until stat succeeds: if /mnt/usb/new is missing,
// /mnt/usb/new/clips gets the device of /mnt/usb.
dev_t destinationDevice(const std::string& destination) {
    fsys::path p = fsys::absolute(fsys::path(destination)).lexically_normal();
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return st.st_dev;
        if (!p.has_relative_path()) break;
        p = p.parent_path();
    }
    throw std::runtime_error("File not found: " + destination);
}

// The sysfs node of a block device number; empty when unknown.
std::string sysfsNode(dev_t dev) {
    std::error_code ec;
    const fsys::path link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    const fsys::path real = fsys::canonical(link, ec);
    return ec ? std::string() : real.string();
}

bool sameOrPartitionOf(dev_t destination, dev_t device) {
    if (destination == device) return true;
    const std::string disk = sysfsNode(device);
    const std::string dest = sysfsNode(destination);
    // sysfs nests a partition inside its disk, as in .../block/sda/sda1. The added "/" keeps
    // .../sda from matching a sibling such as .../sdaa.
    return !disk.empty() && !dest.empty() && dest.rfind(disk + "/", 0) == 0;
}

enum class Kind { image, device, folder };

Kind kindOf(const struct stat& st) {
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return Kind::device;
    if (S_ISDIR(st.st_mode)) return Kind::folder;
    return Kind::image;
}

bool onSource(const struct stat& source, dev_t dest) {
    switch (kindOf(source)) {
        case Kind::device:
            // For a block device node st_rdev is the disk it stands for; st_dev would be the file
            // system that holds the node.
            return sameOrPartitionOf(dest, S_ISBLK(source.st_mode) ? source.st_rdev : source.st_dev);
        case Kind::folder:
        case Kind::image:
            return dest == source.st_dev;
    }
    return false;
}

}  // namespace

bool destinationOnSource(const std::string& sourcePath, const std::string& destination) {
    const struct stat source = statOrThrow(sourcePath);
    return onSource(source, destinationDevice(destination));
}

bool destinationEndangersSource(const std::string& sourcePath, const std::string& destination) {
    const struct stat source = statOrThrow(sourcePath);
    if (kindOf(source) != Kind::device) return false;
    return onSource(source, destinationDevice(destination));
}

}  // namespace quintrel::exporting
