// Linux block devices: exclusive holds, the system's view of who uses a device, and the list
// of external disks from sysfs, mountinfo and the udev database.
#ifdef __linux__

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "platform/block_device.h"

namespace quintrel::platform {

namespace {

namespace fsys = std::filesystem;

std::string readTrimmed(const fsys::path& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    return text;
}

uint64_t readNumber(const fsys::path& path) {
    std::string text = readTrimmed(path);
    if (text.empty()) return 0;
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        return 0;
    }
}

std::string devText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// mountinfo escapes blanks and backslashes as octal.
std::string unescapeMount(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// "major:minor" of each mounted device to its first mount point.
std::map<std::string, std::string> mountPoints() {
    std::map<std::string, std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        if (!(fields >> id >> parent >> dev >> root >> point)) continue;
        out.emplace(dev, unescapeMount(point));
    }
    return out;
}

fsys::path sysfsOf(dev_t dev) {
    std::error_code ec;
    auto real = fsys::canonical("/sys/dev/block/" + devText(dev), ec);
    return ec ? fsys::path() : real;
}

std::optional<std::string> udevLabel(dev_t dev) {
    std::ifstream in("/run/udev/data/b" + devText(dev));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("E:ID_FS_LABEL=", 0) == 0 && line.size() > 14) return line.substr(14);
    return std::nullopt;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& mounts, const std::string& dev) {
    auto it = mounts.find(dev);
    if (it == mounts.end()) return std::nullopt;
    return it->second;
}

// A package image (a snap's squashfs) is never a car's drive. Whether a read-only loop device holds
// one is for the drive listing to tell from its file system.
bool loopCanHoldADrive(const fsys::path& node, const std::string& backing) {
    char magic[4] = {};
    UniqueFd fd(::open(backing.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) fd.reset(::open(("/dev/" + node.filename().string()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd && ::pread(fd.get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
        std::memcmp(magic, "hsqs", sizeof magic) == 0)
        return false;
    return true;
}

}  // namespace

DeviceKind deviceKind(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return DeviceKind::missing;
    return S_ISBLK(st.st_mode) ? DeviceKind::blockDevice : DeviceKind::notDevice;
}

std::optional<uint64_t> blockDeviceNumber(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_rdev);
}

ExclusiveOpenResult openExclusive(const std::string& path) {
    ExclusiveOpenResult r;
    switch (deviceKind(path)) {
        case DeviceKind::missing:
            r.outcome = ExclusiveOpen::failed;
            r.error = "File not found: " + path;
            return r;
        case DeviceKind::notDevice:
            r.outcome = ExclusiveOpen::notDevice;
            return r;
        case DeviceKind::blockDevice:
            break;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        r.outcome = ExclusiveOpen::opened;
        r.fd.reset(fd);
        return r;
    }
    const int err = errno;
    if (err == EBUSY) {
        r.outcome = ExclusiveOpen::busy;
    } else if (err == EACCES || err == EPERM) {
        r.outcome = ExclusiveOpen::denied;
        r.error = "Access denied: permission denied opening " + path + " (" + std::strerror(err) + ")";
    } else {
        r.outcome = ExclusiveOpen::failed;
        r.error = "IO error: cannot open " + path + " (" + std::strerror(err) + ")";
    }
    return r;
}

BusyHolder findHolder(const std::string& path) {
    BusyHolder h;
    auto dev = blockDeviceNumber(path);
    if (!dev) return h;
    auto mounts = mountPoints();
    if (auto m = lookup(mounts, devText(static_cast<dev_t>(*dev)))) {
        h.mounted = true;
        h.mountPoint = *m;
        return h;
    }
    // A whole disk is also kept busy by a mounted partition.
    fsys::path node = sysfsOf(static_cast<dev_t>(*dev));
    std::error_code ec;
    if (node.empty()) return h;
    for (const auto& entry : fsys::directory_iterator(node, ec)) {
        if (!fsys::exists(entry.path() / "partition")) continue;
        if (auto m = lookup(mounts, readTrimmed(entry.path() / "dev"))) {
            h.mounted = true;
            h.mountPoint = *m;
            return h;
        }
    }
    return h;
}

DeviceSnapshot snapshotDevice(int fd, size_t sampleBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(std::string("IO error: cannot inspect device (") + std::strerror(errno) +
                                 ")");
    DeviceSnapshot s;
    s.deviceNumber =
        S_ISBLK(st.st_mode) ? static_cast<uint64_t>(st.st_rdev) : static_cast<uint64_t>(st.st_ino);
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &size) != 0)
        throw std::runtime_error(std::string("IO error: cannot learn the device size (") +
                                 std::strerror(errno) + ")");
    s.size = size;
#ifdef BLKGETDISKSEQ
    uint64_t seq = 0;
    if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETDISKSEQ, &seq) == 0) s.diskSequence = seq;
#endif
    auto readAt = [&](uint64_t offset, size_t length) {
        std::vector<uint8_t> out(length);
        size_t done = 0;
        while (done < length) {
            ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw std::runtime_error(std::string("IO error: cannot read the device (") +
                                         std::strerror(errno) + ")");
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
        return out;
    };
    size_t n = static_cast<size_t>(std::min<uint64_t>(sampleBytes, size));
    s.firstSectors = readAt(0, n);
    s.lastSectors = readAt(size - n, n);
    return s;
}

std::vector<BlockDiskInfo> listExternalDisks() {
    std::vector<BlockDiskInfo> disks;
    auto mounts = mountPoints();
    std::error_code ec;
    for (const auto& entry : fsys::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        const fsys::path node = entry.path();
        BlockDiskInfo d;
        d.kernelName = name;
        d.path = "/dev/" + name;
        // Optical drives are removable too, but hold no car's recordings.
        if (name.rfind("sr", 0) == 0) continue;
        if (name.rfind("loop", 0) == 0) {
            std::string backing = readTrimmed(node / "loop" / "backing_file");
            if (backing.empty() || !loopCanHoldADrive(node, backing)) continue;
            d.bus = "loop";
            d.backingFile = backing;
            d.readOnly = readTrimmed(node / "ro") == "1";
        } else {
            std::error_code rec;
            std::string real = fsys::canonical(node, rec).string();
            if (real.find("/usb") != std::string::npos)
                d.bus = "usb";
            else if (readTrimmed(node / "removable") == "1")
                d.bus = "removable";
            else
                continue;
        }
        d.size = readNumber(node / "size") * 512;
        if (d.size == 0) continue;
        d.vendor = readTrimmed(node / "device" / "vendor");
        d.model = readTrimmed(node / "device" / "model");
        const std::string diskDev = readTrimmed(node / "dev");
        d.mountPoint = lookup(mounts, diskDev);
        std::error_code pec;
        for (const auto& part : fsys::directory_iterator(node, pec)) {
            if (!fsys::exists(part.path() / "partition")) continue;
            BlockPartitionInfo p;
            const std::string pname = part.path().filename().string();
            p.path = "/dev/" + pname;
            p.number = static_cast<int64_t>(readNumber(part.path() / "partition"));
            p.size = readNumber(part.path() / "size") * 512;
            const std::string dev = readTrimmed(part.path() / "dev");
            p.mountPoint = lookup(mounts, dev);
            unsigned maj = 0, min = 0;
            if (std::sscanf(dev.c_str(), "%u:%u", &maj, &min) == 2) p.label = udevLabel(makedev(maj, min));
            d.partitions.push_back(std::move(p));
        }
        std::sort(
            d.partitions.begin(), d.partitions.end(),
            [](const BlockPartitionInfo& a, const BlockPartitionInfo& b) { return a.number < b.number; });
        disks.push_back(std::move(d));
    }
    std::sort(disks.begin(), disks.end(),
              [](const BlockDiskInfo& a, const BlockDiskInfo& b) { return a.kernelName < b.kernelName; });
    return disks;
}

bool canReadDevice(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool processIsElevated() {
    if (::geteuid() == 0) return true;
    // One drive this process may read is enough to work with: a card reader or a loop device the user
    // cannot read says nothing about the drive they will pick, which is checked when it is opened.
    auto disks = listExternalDisks();
    if (!disks.empty())
        return std::any_of(disks.begin(), disks.end(),
                           [](const BlockDiskInfo& d) { return canReadDevice(d.path); });
    // No drive to try: membership of the group that owns disks gives the same access.
    const struct group* disk = ::getgrnam("disk");
    if (!disk) return false;
    int count = ::getgroups(0, nullptr);
    if (count <= 0) return ::getegid() == disk->gr_gid;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = ::getgroups(count, groups.data());
    return ::getegid() == disk->gr_gid || std::find(groups.begin(), groups.begin() + std::max(count, 0),
                                                    disk->gr_gid) != groups.begin() + std::max(count, 0);
}

}  // namespace quintrel::platform

#endif
