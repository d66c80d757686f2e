#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core_records.h"

using ExternalPartition = core_bridge::ExternalPartition;

// The application's view of one external drive as the core listed it.
struct ExternalDrive {
    QString id;
    QString name;
    std::optional<QString> mountPoint;
    qint64 sizeBytes = 0;
    bool isTeslaDrive = false;
    std::optional<QString> selectionAuthority;
    QList<ExternalPartition> partitions;

    QString displayName() const;
    QString formattedSize() const;
};

ExternalDrive convertCoreDriveToModel(const core_bridge::ExternalDrive& drive);

// The platform the drive rules are judged for; tests pass the other ones.
enum class HostPlatform { linuxOs, windows, macOs };
HostPlatform hostPlatform();

// Drive sizes: B, KB, MB, then GB with one decimal.
QString formatDriveSize(qint64 bytes);

// A partition's label, or "Partition " and its number when it has none.
QString partitionDisplayName(const ExternalPartition& partition);

// A partition that only the whole drive can read (on Windows, one without a mount point).
bool partitionRequiresWholeDrive(const ExternalPartition& partition, bool isWindows);

// What a raw-device project reads: a whole drive or one of its partitions.
struct RawProjectSource {
    QString path;
    QString name;
    std::optional<QString> selectionAuthority;
};
RawProjectSource rawProjectSource(const ExternalDrive& drive, const ExternalPartition* partition,
                                  HostPlatform platform = hostPlatform());
// A selection authority that the core can check; a missing or blank one means the user picks again.
bool hasSelectionAuthority(const std::optional<QString>& authority);

// Raw-disk permission errors, by their text.
bool isRawDiskAccessError(const QString& text);
bool isRawSourceAccessError(const QString& text);
