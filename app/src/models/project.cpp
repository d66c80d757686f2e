#include "models/project.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "utils/date_format.h"
#include "utils/format.h"

QString toString(ProjectSource source) {
    switch (source) {
        case ProjectSource::image:
            return QStringLiteral("image");
        case ProjectSource::rawDevice:
            return QStringLiteral("rawDevice");
        case ProjectSource::mountedDrive:
            return QStringLiteral("mountedDrive");
        case ProjectSource::imageLive:
            return QStringLiteral("imageLive");
    }
    return QStringLiteral("image");
}

std::optional<ProjectSource> projectSourceFromString(const QString& name) {
    for (auto source : {ProjectSource::image, ProjectSource::rawDevice, ProjectSource::mountedDrive,
                        ProjectSource::imageLive}) {
        if (toString(source) == name) return source;
    }
    return std::nullopt;
}

Project Project::create(QString id, QString name, QString imagePath, std::optional<ProjectSource> source,
                        std::optional<QString> scanIntent, std::optional<QDateTime> createdAt,
                        std::optional<QDateTime> lastOpenedAt) {
    Project project;
    project.id = std::move(id);
    project.name = std::move(name);
    project.source = source.value_or(sniffSource(imagePath));
    project.imagePath = std::move(imagePath);
    project.scanIntent = std::move(scanIntent);
    const QDateTime now = QDateTime::currentDateTime();
    project.createdAt = createdAt.value_or(now);
    project.lastOpenedAt = lastOpenedAt.value_or(now);
    return project;
}

Project Project::copyWith(const ProjectChanges& changes) const {
    Project copy = *this;
    if (changes.scanIntent) copy.scanIntent = *changes.scanIntent;
    if (changes.lastOpenedAt) copy.lastOpenedAt = *changes.lastOpenedAt;
    if (changes.clipCount) copy.clipCount = *changes.clipCount;
    if (changes.deletedCount) copy.deletedCount = *changes.deletedCount;
    if (changes.totalSize) copy.totalSize = *changes.totalSize;
    if (changes.resultSnapshotStatus) copy.resultSnapshotStatus = *changes.resultSnapshotStatus;
    return copy;
}

bool Project::imageExists() const {
    if (source == ProjectSource::rawDevice) return true;
    const QFileInfo info(imagePath);
    if (imagePath.isEmpty()) return false;
    if (source == ProjectSource::mountedDrive) return info.isDir();
    return info.exists() && !info.isDir();
}

QString Project::imageFilename() const {
    if (source == ProjectSource::rawDevice) return imagePath;
    QString trimmed = imagePath;
    while (trimmed.size() > 1 &&
           (trimmed.endsWith(QLatin1Char('/')) || trimmed.endsWith(QLatin1Char('\\')))) {
        trimmed.chop(1);
    }
    const qsizetype cut =
        std::max(trimmed.lastIndexOf(QLatin1Char('/')), trimmed.lastIndexOf(QLatin1Char('\\')));
    const QString last = trimmed.mid(cut + 1);
    if (source == ProjectSource::mountedDrive) return last.isEmpty() ? imagePath : last;
    // A file path keeps its last segment even when it ends in a separator.
    const qsizetype fileCut =
        std::max(imagePath.lastIndexOf(QLatin1Char('/')), imagePath.lastIndexOf(QLatin1Char('\\')));
    const QString segment = imagePath.mid(fileCut + 1);
    if (!segment.isEmpty()) return segment;
    return last.isEmpty() ? imagePath : last;
}

QString Project::formattedLastOpenedDate() const { return date_format::formatDateAndTime(lastOpenedAt); }

QString Project::formattedTotalSize() const { return format_detail::formatSizeWithGigabytes(totalSize); }

ProjectSource Project::sniffSource(const QString& path) {
    if (path.startsWith(QLatin1String("\\\\.\\")) || path.startsWith(QLatin1String("\\\\?\\")) ||
        path.startsWith(QLatin1String("/dev/"))) {
        return ProjectSource::rawDevice;
    }
    return ProjectSource::image;
}

QString sanitizeProjectFolderName(const QString& name) {
    // Unicode white space (no-break space, ideographic space) separates words like a plain space.
    static const QRegularExpression disallowed(QStringLiteral("[^A-Za-z0-9_\\s-]"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression whitespace(QStringLiteral("\\s+"),
                                               QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression underscores(QStringLiteral("_+"));
    QString out = name.toLower();
    out.remove(disallowed);
    out.replace(whitespace, QStringLiteral("_"));
    out.replace(underscores, QStringLiteral("_"));
    if (out.startsWith(QLatin1Char('_'))) out.remove(0, 1);
    if (out.endsWith(QLatin1Char('_'))) out.chop(1);
    if (out.isEmpty()) out = QStringLiteral("project");
    if (out.size() > 50) out = out.left(50);
    return out;
}
