/*
 * Maintains the project registry: a list in memory, two JSON files on disk (scoped projects in
 * one, the others in the second) and result counts obtained from the core. Changes go into the
 * state first and are saved afterwards, because a save writes whatever list the state holds at
 * that moment. The list can change while a coroutine waits on the core, so methods check mounted()
 * after such waits and work from the current list. Scoped results are read through an authority
 * object, other results through the bridge or from the clips in the application state.
 */
#include "providers/projects_provider.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "services/application/app_paths.h"
#include "services/diagnostics/diagnostic_log.h"
#include "services/native_bridge/native_bridge.h"
#include "services/projects/project_registry_files.h"

namespace {

// How a failure prints after a registry prefix.
QString printed(const std::exception_ptr& error) {
    try {
        // An exception_ptr can be examined only by throwing it again. The specific types are
        // caught before std::exception so that they keep their own format: a StateError with
        // message "x" prints as "Bad state: x".
        std::rethrow_exception(error);
    } catch (const ArgumentError& e) {
        return QString::fromStdString(e.what());
    } catch (const StateError& e) {
        return QStringLiteral("Bad state: ") + e.message;
    } catch (const std::exception& e) {
        return QStringLiteral("Exception: ") + errorText(e);
    } catch (...) {
        return QStringLiteral("Exception: unknown error");
    }
}

bool scopedId(const QString& id) { return id.startsWith(QLatin1String("@scope-")); }

// Works on its own copy, so the caller's list is untouched. An id that is not present leaves the
// result equal to the input.
QList<Project> without(QList<Project> list, const QString& id) {
    list.removeIf([&](const Project& p) { return p.id == id; });
    return list;
}

}  // namespace

// An unset field keeps its previous value. For error this means that a change can replace the text
// but not remove it.
ProjectsState ProjectsState::copyWith(const ProjectsStateChanges& changes) const {
    ProjectsState next = *this;
    if (changes.projects) next.projects = *changes.projects;
    if (changes.isLoading) next.isLoading = *changes.isLoading;
    if (changes.error) next.error = changes.error;
    return next;
}

ProjectsNotifier::ProjectsNotifier(QString supportDir) : _supportDir(std::move(supportDir)) {}

ProjectsState ProjectsNotifier::build() {
    _authority = ref().read(scopedProjectAuthorityProvider);
    // After a run, the open project's registry entry takes its new counts (pictures change no count).
    ref().listen(appStateProvider, [this](const AppState* previous, const AppState& next) {
        // Counts are taken over once the application has settled; during a run or a load the clip
        // list may still be growing.
        if (next.isProcessing || next.isLoadingProject || !next.selectedProject) return;
        // Both flags are false in next by now, so an inequality means one of them has just dropped
        // from true: a run or load has ended. The revision catches clip changes made while neither
        // flag moved, and the first notification counts as a change.
        const bool changed = !previous || previous->clipFactsRevision != next.clipFactsRevision ||
                             !previous->selectedProject ||
                             previous->selectedProject->id != next.selectedProject->id ||
                             previous->isProcessing != next.isProcessing ||
                             previous->isLoadingProject != next.isLoadingProject;
        if (changed) updateProjectResults(next.selectedProject->id, next.recoveredClips);
    });
    return ProjectsState{};
}

// Creates the native authority on first use when build() has not supplied one, so callers get a
// usable pointer in either case.
std::shared_ptr<const ScopedProjectAuthority> ProjectsNotifier::authority() {
    if (!_authority) _authority = std::make_shared<const NativeScopedProjectAuthority>();
    return _authority;
}

// An empty _supportDir selects the application's support directory; a non-empty one redirects both
// registry files.
QString ProjectsNotifier::_getProjectsFile(bool scoped) const {
    const QString dir = _supportDir.isEmpty() ? app_paths::applicationSupportDirectory() : _supportDir;
    return project_registry::projectsFilePath(dir, scoped);
}

QString ProjectsNotifier::_getProjectDir(const QString& projectId) const {
    return project_registry::projectDirFor(projectId);
}

// QFile::rename refuses an existing target and returns false, so a copy moved aside earlier is not
// replaced. The name includes milliseconds to keep repeated failures apart. If the rename fails
// the file stays where it is and the log line says so.
void ProjectsNotifier::_moveAsideUnreadable(const QString& path, const QString& reason) {
    const QString aside = path + QStringLiteral(".unreadable-") +
                          QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmsszzz"));
    const bool moved = QFile::rename(path, aside);
    const QString line =
        moved ? QStringLiteral("Project registry file %1 could not be read (%2); moved aside to %3")
                    .arg(path, reason, aside)
              : QStringLiteral("Project registry file %1 could not be read (%2) nor moved aside")
                    .arg(path, reason);
    qDebug().noquote() << line;
    DiagnosticLog::_write(line);
}

namespace {

// The id is not compared because the caller has already paired the records by it. A new Project
// field that can change at run time must be added here, otherwise a change to it during a load
// goes unnoticed and the loaded record wins.
bool sameRecord(const Project& a, const Project& b) {
    return a.name == b.name && a.imagePath == b.imagePath && a.source == b.source &&
           a.scanIntent == b.scanIntent && a.lastOpenedAt == b.lastOpenedAt && a.clipCount == b.clipCount &&
           a.deletedCount == b.deletedCount && a.totalSize == b.totalSize &&
           a.resultSnapshotStatus == b.resultSnapshotStatus;
}

// The list a load read, merged with what changed in the state while it waited on the core: a project
// created meanwhile stays, one deleted meanwhile stays gone, one changed meanwhile keeps its change.
QList<Project> mergeLoaded(QList<Project> loaded, const QList<Project>& before, const QList<Project>& now) {
    // Returns a pointer into the list passed in, valid only while that list is not modified.
    auto find = [](const QList<Project>& list, const QString& id) -> const Project* {
        for (const auto& p : list)
            if (p.id == id) return &p;
        return nullptr;
    };
    // Absence from the current list is not enough to mean deletion: a project read from disk for
    // the first time is in neither list and must stay. It has to have been there before the load
    // and be missing now.
    loaded.removeIf([&](const Project& p) { return find(before, p.id) && !find(now, p.id); });
    for (auto& p : loaded) {
        const Project* was = find(before, p.id);
        const Project* is = find(now, p.id);
        // The whole current record wins, not just the changed field. If clipCount was 10 before
        // the load and is 12 now, the 12 stays even when the load brought 11, and the other loaded
        // values for that project are dropped too.
        if (was && is && !sameRecord(*was, *is)) p = *is;
    }
    QList<Project> created;
    // The second test prevents duplicates when a project missing from the earlier list was also
    // read from disk.
    for (const auto& p : now)
        if (!find(before, p.id) && !find(loaded, p.id)) created.append(p);
    // New projects go in front without another sort, matching the way the create methods prepend.
    return created + loaded;
}

}  // namespace

QCoro::Task<void> ProjectsNotifier::loadProjects() {
    // Kept in the coroutine frame so that the notifier survives the waits below even if its
    // provider drops it. mounted() then tells whether the state may still be touched.
    auto self = shared_from_this();
    setState(state().copyWith({.isLoading = true}));
    // Baseline for mergeLoaded, taken before the first wait. Taken later, it would already contain
    // the changes that the merge has to detect.
    const QList<Project> before = state().projects;
    const QString legacyFile = _getProjectsFile(false);
    const QString scopedFile = _getProjectsFile(true);
    if (!mounted()) co_return;
    // With neither file present there is nothing to merge or write back, so the load ends here
    // without creating files.
    if (!QFile::exists(legacyFile) && !QFile::exists(scopedFile)) {
        setState(state().copyWith({.projects = QList<Project>{}, .isLoading = false}));
        co_return;
    }
    std::optional<QString> loadError;
    // A file that cannot be read is moved aside, never overwritten by a later save.
    auto readFile = [&](const QString& path) -> QList<project_registry::DecodedEntry> {
        if (!QFile::exists(path)) return {};
        QFile file(path);
        try {
            if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
            return project_registry::decodeProjects(file.readAll());
        } catch (...) {
            const QString reason = printed(std::current_exception());
            // Closed before the rename because Windows does not rename a file that is still open.
            file.close();
            _moveAsideUnreadable(path, reason);
            // Both reads share this variable, so when both fail the scoped file's reason is the
            // one reported. A failure in one file does not stop the other from loading.
            loadError = QStringLiteral("Failed to load projects: ") + reason;
            return {};
        }
    };
    const auto legacyEntries = readFile(legacyFile);
    const auto scopedEntries = readFile(scopedFile);

    // Either flag holds back the save at the end of the load, so files with entries that were set
    // aside are normally left as they are. A save by someone else during the load overrides this,
    // since the files have then been rewritten already.
    bool mismatch = false;
    bool skipped = false;
    // The entries set aside are all found before the first wait on the core, so that a save made
    // while this load waits (a create, a delete) writes every one of them back.
    const quint64 savesBefore = _saves;
    QList<QJsonValue> strayLegacy, strayScoped;
    QList<Project> walk;
    for (const bool taggedScoped : {false, true}) {
        for (const auto& entry : taggedScoped ? scopedEntries : legacyEntries) {
            QList<QJsonValue>& stray = taggedScoped ? strayScoped : strayLegacy;
            if (entry.fault) {
                // Kept in its file as it stands, so that no valid project goes with it.
                const QString line = QStringLiteral("Project registry entry skipped (%1): %2")
                                         .arg(*entry.fault, QString::fromUtf8(entry.raw.left(200)));
                qDebug().noquote() << line;
                DiagnosticLog::_write(line);
                skipped = true;
                // QJsonDocument parses only an object or array at the top level, while a faulty
                // entry may be a bare string or number. The brackets make it a one-element array
                // from which the value is taken back.
                stray.append(QJsonDocument::fromJson("[" + entry.raw + "]").array().first());
                continue;
            }
            // The id prefix must agree with the file the entry came from. An id such as "@scope-1"
            // in the legacy file gives true against false, so it is set aside instead of being
            // loaded into the wrong group.
            if (scopedId(entry.project.id) != taggedScoped) {
                qDebug().noquote() << QStringLiteral("Project registry namespace mismatch: ") +
                                          entry.project.id;
                mismatch = true;
                stray.append(QJsonDocument::fromJson("[" + entry.raw + "]").array().first());
                continue;
            }
            walk.append(entry.project);
        }
    }
    // Replaced as whole lists, so loading a second time does not collect the same entries twice.
    _strayLegacyEntries = strayLegacy;
    _strayScopedEntries = strayScoped;
    QList<Project> loaded;
    for (Project project : walk) {
        if (project.isScoped()) {
            try {
                // Awaited on its own: GCC 12 mishandles a co_await inside a braced temporary.
                const QString intent = co_await NativeBridge::instance().getScopedRecoveryIntent(project.id);
                // The core's intent takes the place of the one stored in the registry file.
                project = project.copyWith({.scanIntent = std::optional<QString>(intent)});
            } catch (const std::exception& error) {
                qDebug().noquote() << QStringLiteral("Scoped project policy incompatible for ") + project.id +
                                          QStringLiteral(": ") + errorText(error);
                // The project stays listed although its policy could not be read. "unsupported"
                // matches none of the known intents, so recoveryGoalLabel shows its fallback text,
                // and the result query is skipped.
                loaded.append(
                    project.copyWith({.scanIntent = std::optional<QString>(QStringLiteral("unsupported")),
                                      .resultSnapshotStatus = QStringLiteral("error")}));
                if (!mounted()) co_return;
                continue;
            }
            if (!mounted()) co_return;
        }
        std::optional<ResultSnapshot> snapshot;
        QString failure;
        // A failed count query affects one project only: the counts from the registry file stay,
        // the status becomes "error" and the loop goes on.
        try {
            if (project.isScoped()) {
                snapshot = co_await _readScopedSnapshot(project);
            } else {
                snapshot = co_await NativeBridge::instance().getResultSnapshot(project.id);
            }
        } catch (const std::exception& error) {
            failure = errorText(error);
        }
        if (!mounted()) co_return;
        if (snapshot) {
            project = project.copyWith({.clipCount = snapshot->recoverableCount,
                                        .deletedCount = snapshot->deletedCount,
                                        .totalSize = snapshot->totalSize,
                                        .resultSnapshotStatus = snapshot->status()});
        } else {
            qDebug().noquote() << QStringLiteral("Project result count unavailable for ") + project.id +
                                      QStringLiteral(": ") + failure;
            project = project.copyWith({.resultSnapshotStatus = QStringLiteral("error")});
        }
        loaded.append(project);
    }
    // Most recently opened first. Equal times keep their reading order, which puts legacy entries
    // ahead of scoped ones.
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const Project& a, const Project& b) { return a.lastOpenedAt > b.lastOpenedAt; });
    // Reads the state's list only now, after the last wait on the core, so that the merge sees
    // everything changed in between.
    ProjectsStateChanges changes{.projects = mergeLoaded(loaded, before, state().projects),
                                 .isLoading = false};
    if (loadError) changes.error = loadError;
    setState(state().copyWith(changes));
    // A save made meanwhile wrote the list as it was then, without the projects this load found.
    if ((!mismatch && !skipped) || _saves != savesBefore) co_await _saveProjects(false);
}

// Writes both files from the current state. There is no co_await inside and QCoro tasks start at
// once, so the writing is over when the call returns and the list cannot change between the two
// files. With strict unset a failure is only logged; with it set the exception reaches whoever
// awaits the task.
QCoro::Task<void> ProjectsNotifier::_saveProjects(bool strict) {
    auto self = shared_from_this();
    // Counted before writing, so a running load also notices a save that then fails.
    ++_saves;
    try {
        // The legacy file goes first; if the scoped one then fails, the legacy file has already
        // been updated.
        for (const bool scoped : {false, true}) {
            QList<Project> part;
            for (const auto& p : state().projects) {
                if (p.isScoped() == scoped) part.append(p);
            }
            // The encoded projects are parsed back into an array so that the entries set aside by
            // the load can be appended as they were.
            QJsonArray list = QJsonDocument::fromJson(project_registry::encodeProjects(part, scoped)).array();
            for (const auto& stray : scoped ? _strayScopedEntries : _strayLegacyEntries) list.append(stray);
            project_registry::writeFileAtomically(_getProjectsFile(scoped),
                                                  project_registry::encodeJsonList(list));
        }
    } catch (...) {
        if (strict) throw;
        qDebug().noquote() << QStringLiteral("Failed to save projects: ") + printed(std::current_exception());
    }
    co_return;
}

// Adds an ordinary project and returns it. A failure is reported twice: as text in the state for
// the interface and as the original exception for the caller.
QCoro::Task<Project> ProjectsNotifier::createProject(QString path, QString name,
                                                     std::optional<ProjectSource> source) {
    auto self = shared_from_this();
    setState(state().copyWith({.isLoading = true}));
    const ProjectSource kind = source.value_or(Project::sniffSource(path));
    std::exception_ptr failure;
    Project project;
    try {
        // A mounted drive must be a directory and an image a regular file. A raw device gets
        // neither test, because isFile() is false for a device node.
        if (kind == ProjectSource::mountedDrive) {
            if (!QFileInfo(path).isDir())
                throw std::runtime_error((QStringLiteral("Drive is not mounted: ") + path).toStdString());
        } else if (kind != ProjectSource::rawDevice) {
            if (!QFileInfo(path).isFile())
                throw std::runtime_error(
                    (QStringLiteral("Disk image file not found: ") + path).toStdString());
        }
        if (!mounted()) throw StateError(QStringLiteral("Provider disposed"));
        if (kind != ProjectSource::mountedDrive) {
            // The validation is advisory: its failure is logged and the project is still created.
            try {
                co_await NativeBridge::instance().validateDiskImage(path);
            } catch (const std::exception& error) {
                qDebug().noquote() << QStringLiteral("Disk image validation warning: ") + errorText(error);
            }
        }
        if (!mounted()) throw StateError(QStringLiteral("Provider disposed"));
        // The time in milliseconds separates projects of the same name: a sanitized name "Trip" at
        // 1000 ms gives "Trip_1000".
        const QString id = sanitizeProjectFolderName(name) + QLatin1Char('_') +
                           QString::number(QDateTime::currentMSecsSinceEpoch());
        project = Project::create(id, name, path, kind);
        QList<Project> list = state().projects;
        list.prepend(project);
        setState(state().copyWith({.projects = list, .isLoading = false}));
        // Not strict, so a failed write is logged and the project still counts as created and
        // stays in the list.
        co_await _saveProjects(false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // After disposal the state is left alone, but the caller still receives the exception.
        if (mounted()) {
            setState(
                state().copyWith({.isLoading = false,
                                  .error = QStringLiteral("Failed to create project: ") + printed(failure)}));
        }
        std::rethrow_exception(failure);
    }
    co_return project;
}

QCoro::Task<Project> ProjectsNotifier::createScopedProject(QString intent, QString name, QString path,
                                                           ProjectSource source,
                                                           std::optional<QString> selectionAuthority) {
    auto self = shared_from_this();
    static const QStringList intents = {QStringLiteral("deleted_files"),
                                        QStringLiteral("damaged_visible_files"),
                                        QStringLiteral("everything")};
    // These argument checks come before isLoading is set, so a rejected call leaves the state as
    // it was.
    if (!intents.contains(intent)) {
        throw ArgumentError(
            QStringLiteral("Invalid argument (intent): Unsupported recovery intent: \"%1\"").arg(intent));
    }
    if (source != ProjectSource::image && source != ProjectSource::rawDevice) {
        throw ArgumentError(
            QStringLiteral("Invalid argument (source): Recovery intent requires an image or raw device: %1")
                .arg(toString(source)));
    }
    const bool raw = source == ProjectSource::rawDevice;
    // A selection made only of spaces counts as missing.
    if (raw && (!selectionAuthority || selectionAuthority->trimmed().isEmpty())) {
        throw StateError(QStringLiteral("scoped_raw_fresh_selection_required"));
    }
    setState(state().copyWith({.isLoading = true}));
    // Empty until the core has created the project. The failure path uses it to tell whether
    // something already exists in native storage.
    std::optional<QString> newId;
    std::exception_ptr failure;
    Project project;
    try {
        if (!raw && !QFileInfo(path).isFile())
            throw StateError(QStringLiteral("Disk image file not found: ") + path);
        if (!mounted()) throw StateError(QStringLiteral("Project provider disposed"));
        // Arguments built outside the awaited expression: GCC 12 destroys temporaries there twice.
        std::optional<QString> rawAuthority = raw ? selectionAuthority : std::nullopt;
        const QString kind = raw ? QStringLiteral("raw_device") : QStringLiteral("image");
        auto creating = authority()->create(intent, name, std::move(rawAuthority), path, kind);
        newId = co_await creating;
        if (!mounted())
            throw StateError(
                QStringLiteral("Scoped project %1 was created but the provider disposed").arg(*newId));
        project = Project::create(*newId, name, path, source, intent);
        // The list as it is now: changes made while the core created the project are kept.
        QList<Project> list = without(state().projects, *newId);
        list.prepend(project);
        setState(state().copyWith({.projects = list, .isLoading = false}));
        // Strict, unlike createProject: the project now exists in the core, so a missing registry
        // entry must reach the caller as an error.
        co_await _saveProjects(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return project;

    std::exception_ptr publicError = failure;
    // Raw device failures are reduced to one of two fixed codes before they reach the state or the
    // caller. Image failures keep their own text.
    if (raw) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            publicError = std::make_exception_ptr(publicRawSelectionCreationError(errorText(e)));
        }
    }
    if (mounted()) {
        // Takes the project out again if it had been added before the save failed. The list is
        // read afresh, so other changes stay.
        QList<Project> list = newId ? without(state().projects, *newId) : state().projects;
        setState(state().copyWith(
            {.projects = list,
             .isLoading = false,
             .error = QStringLiteral("Failed to create scoped project: ") + printed(publicError)}));
    }
    // If creation itself failed, the public error is thrown on. If only a later step failed, the
    // caller gets the new id in the message, as the project still exists in the core.
    if (!newId) std::rethrow_exception(publicError);
    throw StateError(
        QStringLiteral("Scoped project %1 remains in native storage; registry persistence failed: %2")
            .arg(*newId, printed(publicError)));
}

// Takes the entry out of the state and the registry first, then removes the folder, so a folder
// that cannot be removed does not bring the project back. Errors are not passed to the caller:
// folder trouble is logged, other failures go into the state's error.
QCoro::Task<void> ProjectsNotifier::deleteProject(QString projectId) {
    auto self = shared_from_this();
    try {
        setState(state().copyWith({.isLoading = true}));
        setState(state().copyWith({.projects = without(state().projects, projectId), .isLoading = false}));
        co_await _saveProjects(false);
        if (!mounted()) co_return;
        try {
            // Only a folder the registry itself names, resolved inside its base, is ever removed.
            const QString folder = _getProjectDir(projectId);
            // isDir() follows symbolic links, so links are excluded separately; a recursive
            // removal through one would empty the directory it points to.
            if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink()) {
                if (!QDir(folder).removeRecursively())
                    throw std::runtime_error((QStringLiteral("cannot remove ") + folder).toStdString());
                qDebug().noquote() << QStringLiteral("Deleted project folder: ") + folder;
            }
        } catch (...) {
            qDebug().noquote() << QStringLiteral("Warning: Could not delete project folder: ") +
                                      printed(std::current_exception());
        }
    } catch (...) {
        if (mounted()) {
            setState(state().copyWith(
                {.isLoading = false,
                 .error = QStringLiteral("Failed to delete project: ") + printed(std::current_exception())}));
        }
    }
}

// Changes the time but not the order of the list; sorting by it happens on the next load. The
// state is set before the save because the save reads its list from there.
void ProjectsNotifier::markProjectOpened(const QString& projectId) {
    QList<Project> list = state().projects;
    for (auto& p : list) {
        if (p.id == projectId) p = p.copyWith({.lastOpenedAt = QDateTime::currentDateTime()});
    }
    setState(state().copyWith({.projects = list}));
    async::fireAndForget(_saveProjects(false), QStringLiteral("save projects"));
}

// Counts left unset reach copyWith like fields that were not named, so a call with just an id and
// a status changes the status and the opening time alone.
void ProjectsNotifier::updateProjectStats(const QString& projectId, const QString& status,
                                          std::optional<qint64> clipCount, std::optional<qint64> deletedCount,
                                          std::optional<qint64> totalSize) {
    QList<Project> list = state().projects;
    for (auto& p : list) {
        if (p.id != projectId) continue;
        p = p.copyWith({.lastOpenedAt = QDateTime::currentDateTime(),
                        .clipCount = clipCount,
                        .deletedCount = deletedCount,
                        .totalSize = totalSize,
                        .resultSnapshotStatus = status});
    }
    setState(state().copyWith({.projects = list}));
    async::fireAndForget(_saveProjects(false), QStringLiteral("save projects"));
}

// For a scoped project the clips passed in are not used: its counts are requested from the
// authority in the background. For the others they are computed here from the clips.
void ProjectsNotifier::updateProjectResults(const QString& projectId, const ClipList& clips) {
    for (const auto& p : state().projects) {
        if (p.id == projectId && p.isScoped()) {
            async::fireAndForget(_refreshScopedResults(p), QStringLiteral("scoped result refresh"));
            return;
        }
    }
    const auto snapshot = ResultSnapshot::fromClips(clips);
    updateProjectStats(projectId, snapshot.status(), snapshot.recoverableCount, snapshot.deletedCount,
                       snapshot.totalSize);
}

// Takes a reference across a suspension, so the caller must keep the project alive until the task
// ends. Both callers do so by awaiting it with a project held in their own frame. A raw device is
// read by id alone, an image by id and path.
QCoro::Task<ResultSnapshot> ProjectsNotifier::_readScopedSnapshot(const Project& project) {
    auto a = authority();
    if (project.source == ProjectSource::rawDevice) co_return co_await a->historicalRawSnapshot(project.id);
    co_return co_await a->snapshot(project.id, project.imagePath);
}

// The project is taken by value because the caller passes an element of the state's list, which
// may be replaced during the wait.
QCoro::Task<void> ProjectsNotifier::_refreshScopedResults(Project project) {
    auto self = shared_from_this();
    // Numbers the refreshes per project so that only the latest one counts. If refresh 1 is still
    // waiting when refresh 2 starts, the stored number is 2 and the late answer of 1 is dropped
    // below.
    const qint64 generation = ++scopedRefreshGenerations[project.id];
    std::optional<ResultSnapshot> snapshot;
    try {
        snapshot = co_await _readScopedSnapshot(project);
    } catch (const std::exception& error) {
        qDebug().noquote() << QStringLiteral("Scoped result refresh failed for ") + project.id +
                                  QStringLiteral(": ") + errorText(error);
    }
    if (!mounted() || scopedRefreshGenerations.value(project.id) != generation) co_return;
    if (!snapshot) {
        updateProjectStats(project.id, QStringLiteral("error"));
        co_return;
    }
    // Looks the project up again, since it may have been deleted or given another image path
    // during the wait; counts read for the old path would then be wrong.
    const auto it = std::find_if(state().projects.begin(), state().projects.end(),
                                 [&](const Project& p) { return p.id == project.id; });
    if (it == state().projects.end() || it->imagePath != project.imagePath) co_return;
    updateProjectStats(project.id, snapshot->status(), snapshot->recoverableCount, snapshot->deletedCount,
                       snapshot->totalSize);
}

// Must be created through a shared_ptr, because the coroutine methods call shared_from_this(),
// which throws on an object without such an owner.
const state::NotifierProvider<ProjectsNotifier> projectsProvider(QStringLiteral("projects"), [] {
    return std::make_shared<ProjectsNotifier>();
});

// A missing intent equals none of the three strings, so it gets the same fallback label as an
// unknown one.
QString recoveryGoalLabel(const std::optional<QString>& intent, const AppLocalizations& messages) {
    if (intent == QStringLiteral("deleted_files")) return messages.recoveryGoalDeleted();
    if (intent == QStringLiteral("damaged_visible_files")) return messages.recoveryGoalDamaged();
    if (intent == QStringLiteral("everything")) return messages.recoveryGoalEverything();
    return messages.recoveryGoalUnsupported();
}

// Searches for the code inside the text instead of comparing for equality, so it is still
// recognised when a prefix such as "Bad state: " precedes it. Everything else becomes the general
// code, which keeps the original detail out of the result.
StateError publicRawSelectionCreationError(const QString& errorText) {
    if (errorText.contains(QLatin1String("scoped_raw_fresh_selection_required")))
        return StateError(QStringLiteral("scoped_raw_fresh_selection_required"));
    return StateError(QStringLiteral("scoped_raw_selection_unavailable"));
}
