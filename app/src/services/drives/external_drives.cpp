/*
 * Turns the core's drive records into the application's model and derives from them the names,
 * sizes and raw paths that the rest of the program uses. The functions keep no state, and platform
 * rules take the platform as an argument, so they can be judged for another system. Permission
 * errors are recognised by their wording, through one shared helper with a wider and a narrower
 * rule.
 */
#include "services/drives/external_drives.h"

#include "services/native_bridge/native_bridge.h"

// The unit follows the exact byte count, not the rounded figure: 1536 gives "1.5 KB", but 1048575
// gives "1024.0 KB". GB is the largest unit, so 2000000000000 bytes read "1862.6 GB".
QString formatDriveSize(qint64 n) {
    if (n < 1024) return QString::number(n) + QStringLiteral(" B");
    if (n < 1048576) return QString::number(n / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (n < 1073741824) return QString::number(n / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(n / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
}

QString ExternalDrive::displayName() const {
    if (!mountPoint) return name;
    return name + QStringLiteral(" (") + *mountPoint + QStringLiteral(")");
}

QString ExternalDrive::formattedSize() const { return formatDriveSize(sizeBytes); }

ExternalDrive convertCoreDriveToModel(const core_bridge::ExternalDrive& drive) {
    return ExternalDrive{.id = drive.id,
                         .name = drive.name,
                         .mountPoint = drive.mountPoint,
                         .sizeBytes = narrowToSigned(drive.sizeBytes),
                         .isTeslaDrive = drive.isTeslaDrive,
                         .selectionAuthority = drive.selectionAuthority,
                         .partitions = drive.partitions};
}

// Settled at compile time; a system that is neither Windows nor macOS follows the Linux rules.
HostPlatform hostPlatform() {
#if defined(Q_OS_WIN)
    return HostPlatform::windows;
#elif defined(Q_OS_MACOS)
    return HostPlatform::macOs;
#else
    return HostPlatform::linuxOs;
#endif
}

QString partitionDisplayName(const ExternalPartition& partition) {
    if (partition.label && !partition.label->isEmpty()) return *partition.label;
    return QStringLiteral("Partition ") + QString::number(partition.number);
}

bool partitionRequiresWholeDrive(const ExternalPartition& partition, bool isWindows) {
    return isWindows && (!partition.mountPoint || partition.mountPoint->isEmpty());
}

// A null partition means the whole drive. On Windows PhysicalDrive1 becomes \\.\PhysicalDrive1,
// while an id with another beginning passes unchanged, so an existing prefix is not doubled.
RawProjectSource rawProjectSource(const ExternalDrive& drive, const ExternalPartition* partition,
                                  HostPlatform platform) {
    if (partition)
        return {partition->rawPath, partitionDisplayName(*partition), partition->selectionAuthority};
    // Only Windows names whole drives through the device namespace.
    const bool prefixed =
        platform == HostPlatform::windows && drive.id.startsWith(QStringLiteral("PhysicalDrive"));
    return {prefixed ? QStringLiteral("\\\\.\\") + drive.id : drive.id, drive.name, drive.selectionAuthority};
}

bool hasSelectionAuthority(const std::optional<QString>& authority) {
    return authority && !authority->trimmed().isEmpty();
}

namespace {
// Expects lower-case text. "permission denied (os error 13)" counts only with countOsError13,
// because it names no device; with "/dev/" in the text it counts either way. "operator group" is
// enough by itself.
bool permissionDeniedOn(const QString& lower, bool countOsError13) {
    if (lower.contains(QStringLiteral("operator group"))) return true;
    if (!lower.contains(QStringLiteral("permission denied"))) return false;
    return lower.contains(QStringLiteral("/dev/")) ||
           lower.contains(QStringLiteral("raw backing identity")) ||
           (countOsError13 && lower.contains(QStringLiteral("os error 13")));
}
}  // namespace

bool isRawDiskAccessError(const QString& text) { return permissionDeniedOn(text.toLower(), true); }
bool isRawSourceAccessError(const QString& text) { return permissionDeniedOn(text.toLower(), false); }
