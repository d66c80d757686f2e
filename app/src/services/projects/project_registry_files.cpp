/*
 * Stores the project registry as JSON and maps project ids to folders. encodeProjects builds bytes
 * that writeFileAtomically can put in place, and decodeProjects reads them back entry by entry, so
 * one bad entry does not lose the others. A decoded entry keeps its raw JSON, beside either the
 * project or the fault that stopped it from being read. projectDirFor checks the form of an id,
 * and where an existing folder really lies, before it returns a path.
 */
#include "services/projects/project_registry_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core_bridge/core_exceptions.h"
#include "services/application/app_paths.h"

namespace project_registry {

QString projectsFilePath(const QString& supportDir, bool scoped) {
    return QDir(supportDir)
        .filePath(scoped ? QStringLiteral("scoped_projects_v1.json") : QStringLiteral("projects.json"));
}

namespace {

[[noreturn]] void fail(const QString& what, const QString& path) {
    throw std::runtime_error((what + QStringLiteral(": ") + path + QStringLiteral(" (") +
                              QString::fromLocal8Bit(strerror(errno)) + QLatin1Char(')'))
                                 .toStdString());
}

// A rename is recorded in the directory, so the directory is synced too for the new name to
// survive a power loss. This is best effort: the file is already in place, so a directory that
// cannot be opened is ignored.
void syncDirectoryOf(const QString& path) {
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Readers see the old file or the new one, not half of it: the bytes go to a temporary file, are
// flushed, and then rename replaces the target in one step. The temporary file lies beside the
// target because rename does not work across file systems.
void writeFileAtomically(const QString& path, const QByteArray& bytes) {
    const QString temp = QStringLiteral("%1.%2.%3.tmp")
                             .arg(path)
                             .arg(QDateTime::currentMSecsSinceEpoch() * 1000)
                             .arg(QRandomGenerator::global()->generate64());
    const QByteArray tempName = QFile::encodeName(temp);
    const QByteArray targetName = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // O_EXCL makes open fail if the name already exists, so two writers cannot share one temporary
    // file.
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(QStringLiteral("cannot create"), temp);
    qsizetype written = 0;
    // write may take fewer bytes than asked. If 4 of 10 bytes go out, the next round starts at
    // offset 4 and asks for 6. A call interrupted by a signal before writing anything is repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            ::unlink(tempName.constData());
            fail(QStringLiteral("cannot write"), temp);
        }
        written += n;
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tempName.constData());
        fail(QStringLiteral("cannot flush"), temp);
    }
    if (::rename(tempName.constData(), targetName.constData()) != 0) {
        // unlink may overwrite errno, and fail prints it, so the value from rename is put back
        // first.
        const int saved = errno;
        ::unlink(tempName.constData());
        errno = saved;
        fail(QStringLiteral("cannot rename over"), path);
    }
    syncDirectoryOf(path);
    if (QFile::exists(temp)) QFile::remove(temp);
}

// The text holds local time without an offset, and parseRegistryTime reads it as local time, so
// the two must change together.
QString formatRegistryTime(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    QString text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    return text;
}

// Seconds and fraction are optional, and a space may stand in place of the T. Text with an offset
// or a trailing Z does not match and gives nullopt.
std::optional<QDateTime> parseRegistryTime(const QString& text) {
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QStringLiteral("(\\d{4})-(\\d{2})-(\\d{2})[T ](\\d{2}):(\\d{2})(?::(\\d{2})(?:\\.(\\d{1,6}))?)?")));
    const auto m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    QString fraction = m.captured(7);
    // Pads with zeros and keeps three digits: "5" gives 500 ms, "05" gives 50 ms, and "123456" is
    // cut to 123 ms.
    const int ms = fraction.isEmpty() ? 0 : (fraction + QStringLiteral("000000")).left(3).toInt();
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), ms);
    // The pattern only counts digits, so month 13 or hour 25 matches there and is turned away
    // here. Missing seconds were read as 0 and pass.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, Qt::LocalTime);
}

QByteArray encodeProjects(const QList<Project>& projects, bool scoped) {
    QJsonArray list;
    for (const auto& p : projects) {
        QJsonObject o;
        o.insert(QStringLiteral("id"), p.id);
        o.insert(QStringLiteral("name"), p.name);
        o.insert(QStringLiteral("imagePath"), p.imagePath);
        o.insert(QStringLiteral("source"), toString(p.source));
        o.insert(QStringLiteral("createdAt"), formatRegistryTime(p.createdAt));
        o.insert(QStringLiteral("lastOpenedAt"), formatRegistryTime(p.lastOpenedAt));
        o.insert(QStringLiteral("clipCount"), p.clipCount);
        o.insert(QStringLiteral("deletedCount"), p.deletedCount);
        o.insert(QStringLiteral("totalSize"), p.totalSize);
        o.insert(QStringLiteral("resultSnapshotStatus"), p.resultSnapshotStatus);
        // Scoped entries carry the key even without an intent, as null, while other entries leave
        // it out. decodeEntry notes the presence of the key in hasScanIntent.
        if (scoped)
            o.insert(QStringLiteral("scanIntent"), p.scanIntent ? QJsonValue(*p.scanIntent) : QJsonValue());
        list.append(o);
    }
    return encodeJsonList(list);
}

QByteArray encodeJsonList(const QJsonArray& list) {
    if (list.isEmpty()) return QByteArrayLiteral("[]");
    // Qt indents by four spaces; the registry uses two.
    const QByteArray fourSpaced = QJsonDocument(list).toJson(QJsonDocument::Indented);
    QByteArray out;
    out.reserve(fourSpaced.size());
    for (const QByteArray& line : fourSpaced.split('\n')) {
        qsizetype lead = 0;
        while (lead < line.size() && line[lead] == ' ') ++lead;
        if (!out.isEmpty()) out += '\n';
        // Halves the indentation, so 8 leading spaces become 4. JSON escapes line breaks inside
        // strings, so splitting at line breaks cannot cut into a value.
        out += QByteArray(lead / 2, ' ') + line.mid(lead);
    }
    while (out.endsWith('\n')) out.chop(1);
    return out;
}

namespace {

using Json = nlohmann::json;

[[noreturn]] void badField(const char* key, const char* what) {
    throw std::runtime_error(std::string("registry entry field ") + key + " is " + what);
}

// A missing key, null or another type throws, whereas optionalString turns the first two into
// nullopt. Empty text is accepted.
QString requireString(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) badField(key, "not text");
    return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> optionalString(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) badField(key, "not text");
    return QString::fromStdString(it->get<std::string>());
}

// A count written with a point or an exponent is not an integer, even when its value is whole.
qint64 readCount(const Json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_unsigned()) badField(key, "out of range");
    badField(key, "not an integer");
}

// One entry; throws naming the first field of a type the registry does not allow.
DecodedEntry decodeEntry(const Json& o) {
    if (!o.is_object()) throw std::runtime_error("registry entry is not an object");
    DecodedEntry entry;
    const QString id = requireString(o, "id");
    const QString name = requireString(o, "name");
    const QString imagePath = requireString(o, "imagePath");
    std::optional<ProjectSource> source;
    // The source and both times are read leniently: a missing or wrongly typed value goes to
    // Project::create as nullopt instead of failing the entry.
    if (const auto it = o.find("source"); it != o.end() && it->is_string()) {
        source = projectSourceFromString(QString::fromStdString(it->get<std::string>()));
    }
    auto timeOf = [&](const char* key) -> std::optional<QDateTime> {
        const auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return parseRegistryTime(QString::fromStdString(it->get<std::string>()));
    };
    // contains is also true for a null value, so this tells a null intent from an absent one,
    // which optionalString cannot.
    entry.hasScanIntent = o.contains("scanIntent");
    const auto intent = optionalString(o, "scanIntent");
    entry.project =
        Project::create(id, name, imagePath, source, intent, timeOf("createdAt"), timeOf("lastOpenedAt"));
    entry.project.clipCount = readCount(o, "clipCount");
    entry.project.deletedCount = readCount(o, "deletedCount");
    entry.project.totalSize = readCount(o, "totalSize");
    entry.project.resultSnapshotStatus =
        optionalString(o, "resultSnapshotStatus").value_or(QStringLiteral("unknown"));
    entry.raw = QByteArray::fromStdString(o.dump());
    return entry;
}

}  // namespace

// Throws when the file as a whole is unusable, which means bad JSON, empty input or a root that is
// not a list. An entry that fails is still returned in its position, with raw and fault set but no
// project filled in, so callers must look at fault before using project.
QList<DecodedEntry> decodeProjects(const QByteArray& bytes) {
    Json doc;
    try {
        doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
    } catch (const Json::exception& error) {
        throw std::runtime_error(std::string("registry file is not valid JSON: ") + error.what());
    }
    if (!doc.is_array()) throw std::runtime_error("registry file is not a JSON list");
    QList<DecodedEntry> entries;
    for (const Json& o : doc) {
        try {
            entries.append(decodeEntry(o));
        } catch (const std::exception& error) {
            DecodedEntry skipped;
            skipped.raw = QByteArray::fromStdString(o.dump());
            skipped.fault = QString::fromStdString(error.what());
            entries.append(skipped);
        }
    }
    return entries;
}

QString legacyProjectsBase() {
    // Never relative to the working directory, where a deletion could reach anything.
    return QDir(app_paths::perUserDataBase()).filePath(QStringLiteral("Quintrel/projects"));
}

bool isValidScopedProjectId(const QString& projectId) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("@scope-v1-[A-Za-z0-9_-]+")));
    return pattern.match(projectId).hasMatch();
}

bool isValidLegacyProjectId(const QString& projectId) {
    // What createProject makes: a sanitised name (at most 50 characters), "_" and the creation milliseconds.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9_-]{1,50}_[0-9]+")));
    return pattern.match(projectId).hasMatch();
}

QString projectDirFor(const QString& projectId) {
    const QString base = legacyProjectsBase();
    QString folder;
    QString root;
    // The prefix picks both the rule and the root. An id such as "@scope-v2-a" is refused here and
    // not tried as a legacy id.
    if (projectId.startsWith(QLatin1String("@scope-"))) {
        if (!isValidScopedProjectId(projectId))
            throw StateError(QStringLiteral("Unsupported scoped project ID"));
        // cleanPath resolves the ".." in the text alone, which gives a sibling of the projects
        // folder.
        root = QDir::cleanPath(base + QStringLiteral("/../scoped_projects_v1"));
    } else {
        if (!isValidLegacyProjectId(projectId)) throw StateError(QStringLiteral("Unsupported project ID"));
        root = QDir::cleanPath(base);
    }
    folder = QDir::cleanPath(root + QLatin1Char('/') + projectId);
    // The resolved folder must lie inside its base, also through links.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QFileInfo info(folder);
    if (info.exists()) {
        const QString canonical = info.canonicalFilePath();
        // The added slash keeps siblings out: with root /a/projects, the folder /a/projects2/x
        // would pass a plain prefix test. An empty root would reduce the prefix to "/", which any
        // absolute path meets, so it is refused first.
        if (canonicalRoot.isEmpty() || !canonical.startsWith(canonicalRoot + QLatin1Char('/'))) {
            throw StateError(QStringLiteral("Project folder lies outside the projects folder"));
        }
    }
    return folder;
}

}  // namespace project_registry
