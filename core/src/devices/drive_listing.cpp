/*
 * Builds the list of external drives by combining what the platform layer reports with what the
 * file system readers find on the devices themselves. Each disk and each partition is opened on
 * its own to get a reader and a selection authority, and the reader then supplies type, label and
 * the teslaCam flag. Exceptions from opening or reading a device are swallowed in the helpers, so
 * an unreadable device is still listed with fewer facts, unless it is a read-only disk, which must
 * show a known file system to be listed.
 */
#include "devices/drive_listing.h"

#include <fcntl.h>

#include <filesystem>

#include "devices/device_identity.h"
#include "fs/volume_detector.h"
#include "platform/block_device.h"
#include "source/file_block_source.h"

namespace quintrel::devices {

namespace {

struct VolumeFacts {
    std::optional<std::string> typeName;
    std::optional<std::string> label;
    bool teslaCam = false;
};

// Reads the file system a device starts with; nothing when it holds none we read.
VolumeFacts readVolume(const std::shared_ptr<source::FileBlockSource>& device) {
    VolumeFacts facts;
    // The facts are filled in one by one, so a volume that is recognised but cannot be opened
    // still keeps its type name.
    try {
        // Takes just a volume that starts at offset 0 outside a partition table; volumes inside
        // partitions are read through the partition's own device.
        for (const auto& candidate : fs::findVolumes(*device)) {
            if (candidate.offset != 0 || candidate.scheme != fs::PartitionScheme::none ||
                candidate.type == fs::FsType::none)
                continue;
            facts.typeName = fs::fsTypeName(candidate.type);
            auto volume = fs::openVolume(device);
            facts.label = volume.fileSystem->volumeLabel();
            facts.teslaCam = volume.fileSystem->hasDirectory("/TeslaCam");
            break;
        }
    } catch (const std::exception&) {
    }
    return facts;
}

struct Opened {
    std::shared_ptr<source::FileBlockSource> device;
    std::optional<std::string> authority;
};

Opened openForListing(const std::string& path) {
    Opened o;
    try {
        o.device = source::FileBlockSource::open(path);
        // A second, short-lived descriptor serves the snapshot. If it cannot be opened or sampled,
        // the reader is kept and the authority stays empty; if the open above throws, both stay
        // empty.
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (fd) o.authority = issueSelectionAuthority(path, platform::snapshotDevice(fd.get()));
    } catch (const std::exception&) {
    }
    return o;
}

// A loop device attached read-only is most often a package image; it is a drive only when it holds a
// FAT or exFAT volume, bare or in a partition.
bool holdsCarFileSystem(const std::shared_ptr<source::FileBlockSource>& device) {
    if (!device) return false;
    try {
        for (const auto& candidate : fs::findVolumes(*device))
            if (candidate.type != fs::FsType::none) return true;
    } catch (const std::exception&) {
    }
    return false;
}

std::string driveName(const platform::BlockDiskInfo& disk) {
    // Vendor and model are joined by a space when both are there. Without either, a backing file
    // /tmp/card.img gives "Disk image card.img", and otherwise the kernel name is used.
    std::string name = disk.vendor;
    if (!disk.model.empty()) name += (name.empty() ? "" : " ") + disk.model;
    if (!name.empty()) return name;
    if (disk.backingFile) return "Disk image " + std::filesystem::path(*disk.backingFile).filename().string();
    return "USB drive " + disk.kernelName;
}

}  // namespace

std::vector<rec::ExternalDrive> listExternalDrives() {
    std::vector<rec::ExternalDrive> drives;
    for (const auto& disk : platform::listExternalDisks()) {
        rec::ExternalDrive d;
        d.id = disk.path;
        d.name = driveName(disk);
        d.sizeBytes = disk.size;
        d.mountPoint = disk.mountPoint;
        d.unused5 = disk.bus;
        Opened whole = openForListing(disk.path);
        // Skips the disk before its partitions are opened; a read-only disk whose device could not
        // be opened is skipped as well.
        if (disk.readOnly && !holdsCarFileSystem(whole.device)) continue;
        d.selectionAuthority = whole.authority;
        // A disk with partitions gets this flag from them in the loop below.
        if (disk.partitions.empty() && whole.device) d.isTeslaDrive = readVolume(whole.device).teslaCam;
        std::optional<size_t> recommended;
        for (const auto& part : disk.partitions) {
            rec::ExternalPartition p;
            p.id = part.path;
            p.rawPath = part.path;
            p.number = part.number;
            p.sizeBytes = part.size;
            p.mountPoint = part.mountPoint;
            Opened opened = openForListing(part.path);
            p.selectionAuthority = opened.authority;
            VolumeFacts facts;
            if (opened.device) facts = readVolume(opened.device);
            // The label read from the volume wins over the one the system reports.
            p.label = facts.label ? facts.label : part.label;
            p.description = facts.typeName;
            if (facts.teslaCam) {
                d.isTeslaDrive = true;
                // The size of the list is the index this partition gets when it is pushed below.
                // The strict comparison keeps the earlier of two equal ones: with flagged
                // partitions of 8, 32 and 32 GB, index 1 is recommended.
                if (!recommended || d.partitions[*recommended].sizeBytes < p.sizeBytes)
                    recommended = d.partitions.size();
            }
            d.partitions.push_back(std::move(p));
        }
        // Marked after the loop, since a larger candidate may turn up until the last partition has
        // been seen.
        if (recommended) d.partitions[*recommended].isRecommended = true;
        drives.push_back(std::move(d));
    }
    return drives;
}

}  // namespace quintrel::devices
