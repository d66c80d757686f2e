#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "state/change_test.h"

enum class ProjectSource { image, rawDevice, mountedDrive, imageLive };

QString toString(ProjectSource source);
// The source named by its text form; none for an unknown name.
std::optional<ProjectSource> projectSourceFromString(const QString& name);

struct ProjectChanges {
    std::optional<std::optional<QString>> scanIntent;
    std::optional<QDateTime> lastOpenedAt;
    std::optional<qint64> clipCount;
    std::optional<qint64> deletedCount;
    std::optional<qint64> totalSize;
    std::optional<QString> resultSnapshotStatus;
};

struct Project {
    QString id;
    QString name;
    QString imagePath;
    ProjectSource source = ProjectSource::image;
    std::optional<QString> scanIntent;
    QDateTime createdAt;
    QDateTime lastOpenedAt;
    qint64 clipCount = 0;
    qint64 deletedCount = 0;
    qint64 totalSize = 0;
    QString resultSnapshotStatus = QStringLiteral("unknown");

    // Fills the defaults: the source sniffed from the path, and now for missing times.
    static Project create(QString id, QString name, QString imagePath,
                          std::optional<ProjectSource> source = {}, std::optional<QString> scanIntent = {},
                          std::optional<QDateTime> createdAt = {},
                          std::optional<QDateTime> lastOpenedAt = {});

    Project copyWith(const ProjectChanges& changes) const;

    bool operator==(const Project& other) const { return id == other.id; }

    bool isScoped() const { return id.startsWith(QLatin1String("@scope-")); }
    bool imageExists() const;
    QString imageFilename() const;
    QString formattedLastOpenedDate() const;
    QString formattedTotalSize() const;

    static ProjectSource sniffSource(const QString& path);
};

template <>
inline constexpr bool state::kEqualityByIdentity<Project> = true;

QString sanitizeProjectFolderName(const QString& name);
