#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>

#include "models/project.h"

// The two registry files and the per-user project folders.
namespace project_registry {

QString projectsFilePath(const QString& supportDir, bool scoped);

// Writes the bytes to a fresh temporary file beside the target, flushes it to disk and renames it over
// the target, so that the target is always either the old or the new complete file. Throws on failure.
void writeFileAtomically(const QString& path, const QByteArray& bytes);

// Two-space indented JSON list; scoped entries also carry "scanIntent".
QByteArray encodeProjects(const QList<Project>& projects, bool scoped);
QByteArray encodeJsonList(const QJsonArray& list);

struct DecodedEntry {
    Project project;
    bool hasScanIntent = false;
    // The entry as stored (compact JSON), kept for entries a load skips.
    QByteArray raw;
    // Set for an entry of a type the registry does not allow; its project is then empty.
    std::optional<QString> fault;
};
// Throws a std::runtime_error naming the fault when the file is no JSON list; an entry of a wrong
// type comes back with its fault, so that the other entries still load.
QList<DecodedEntry> decodeProjects(const QByteArray& bytes);

// ISO-8601 local date-time with milliseconds, plus microseconds only when they are not zero.
QString formatRegistryTime(const QDateTime& time);
std::optional<QDateTime> parseRegistryTime(const QString& text);

// The base of legacy project folders: LOCALAPPDATA / "Quintrel" / "projects".
QString legacyProjectsBase();
// The folder of a project id; throws a state error for an id the registry could not have made.
QString projectDirFor(const QString& projectId);
bool isValidScopedProjectId(const QString& projectId);
bool isValidLegacyProjectId(const QString& projectId);

}  // namespace project_registry
