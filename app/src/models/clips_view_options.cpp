#include "models/clips_view_options.h"

#include <QHash>
#include <algorithm>

#include "utils/date_format.h"

bool ClipFolderFilter::matches(const RecoveredClip& clip) const {
    const QString folder = clip.folder.value_or(QString());
    switch (_value) {
        case all:
            return true;
        case recent:
            return folder == QLatin1String("RecentClips");
        case saved:
            return folder == QLatin1String("SavedClips");
        case sentry:
            return folder == QLatin1String("SentryClips");
        case other:
            return folder != QLatin1String("RecentClips") && folder != QLatin1String("SavedClips") &&
                   folder != QLatin1String("SentryClips");
    }
    return true;
}

bool ClipOriginView::matches(const RecoveredClip& clip) const {
    switch (_value) {
        case foundByScan:
            return clip.origin != QLatin1String("live");
        case live:
            return clip.origin == QLatin1String("live");
        case all:
            return true;
    }
    return true;
}

ClipsViewOptions ClipsViewOptions::defaultsFor(const std::optional<Project>& project) {
    ClipsViewOptions options;
    if (project && project->isScoped()) {
        options.origin = ClipOriginView::all;
    } else if (project && (project->source == ProjectSource::mountedDrive ||
                           project->source == ProjectSource::imageLive)) {
        options.origin = ClipOriginView::live;
    } else {
        options.origin = ClipOriginView::foundByScan;
    }
    return options;
}

ClipsViewOptions ClipsViewOptions::copyWith(const ClipsViewOptionsChanges& changes) const {
    ClipsViewOptions next = *this;
    if (changes.groupByEvent) next.groupByEvent = *changes.groupByEvent;
    if (changes.repairedOnly) next.repairedOnly = *changes.repairedOnly;
    if (changes.folder) next.folder = *changes.folder;
    if (changes.origin) next.origin = *changes.origin;
    if (changes.camera) next.camera = *changes.camera;
    if (changes.clearCamera) next.camera.reset();
    return next;
}

bool ClipsViewOptions::matches(const RecoveredClip& clip) const {
    if (!clip.isRecoverableResult()) return false;
    if (!origin.matches(clip)) return false;
    if (camera && CameraPosition::Value(*camera) != CameraPosition::Value(clip.cameraPosition)) return false;
    if (!folder.matches(clip)) return false;
    return !repairedOnly || clip.hasRepair();
}

bool ClipsViewOptions::operator==(const ClipsViewOptions& other) const {
    auto cameraValue = [](const std::optional<CameraPosition>& c) {
        return c ? int(CameraPosition::Value(*c)) : -1;
    };
    return groupByEvent == other.groupByEvent && repairedOnly == other.repairedOnly &&
           ClipFolderFilter::Value(folder) == ClipFolderFilter::Value(other.folder) &&
           ClipOriginView::Value(origin) == ClipOriginView::Value(other.origin) &&
           cameraValue(camera) == cameraValue(other.camera);
}

namespace {

bool isCameraFolderName(const QString& piece) {
    return piece == QLatin1String("RecentClips") || piece == QLatin1String("SavedClips") ||
           piece == QLatin1String("SentryClips");
}

// The last component of a path, with either separator.
QStringView lastPathPiece(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return QStringView(path).mid(cut + 1);
}

struct KeyedClip {
    const RecoveredClip* clip;
    qsizetype position;
    std::optional<QDateTime> sortTime;
};

}  // namespace

QList<ClipEvent> groupClipsByEvent(const ClipRows& clips) {
    // Many clips share a minute; the locale formatting is the expensive part, so it runs once per minute.
    // The local-time lookups too: a clip's clock reading is taken once and the displayed time built only
    // for the first clip of each minute.
    QHash<qint64, QString> minuteTexts;
    auto minuteText = [&](const RecoveredClip& clip, const std::pair<QDate, QTime>& wall) -> const QString& {
        const qint64 minuteKey =
            qint64(wall.first.toJulianDay()) * 1440 + wall.second.hour() * 60 + wall.second.minute();
        auto it = minuteTexts.find(minuteKey);
        if (it == minuteTexts.end()) {
            const auto display = clip.displayTime();
            it =
                minuteTexts.insert(minuteKey, display ? date_format::formatDateAndTime(*display) : QString());
        }
        return *it;
    };

    // Every camera of a moment shares its instant: the wall clock is looked up once per instant.
    QHash<qint64, std::optional<std::pair<QDate, QTime>>> wallOfInstant;
    auto wallReading = [&](const RecoveredClip& clip) {
        if (clip.timestampText || !clip.factTime) return clip.wallReading();
        const qint64 instant = clip.factTime->toMSecsSinceEpoch();
        auto it = wallOfInstant.find(instant);
        if (it == wallOfInstant.end()) it = wallOfInstant.insert(instant, clip.wallReading());
        return *it;
    };

    QHash<QString, qsizetype> slotOf;
    QList<QString> keys;
    QList<QList<KeyedClip>> groups;
    for (qsizetype position = 0; position < clips.size(); ++position) {
        const RecoveredClip& clip = clips[position];
        QString key;
        bool haveKey = false;
        if (clip.sourcePath) {
            const QString& path = *clip.sourcePath;
            const QStringView piece = lastPathPiece(path);
            if (!isCameraFolderName(piece.toString())) {
                key = path;
                haveKey = true;
            }
        }
        const auto wall = wallReading(clip);
        if (!haveKey) {
            if (!wall) {
                key = QStringLiteral("unknown/") + clip.id;
            } else {
                const QString& t = minuteText(clip, *wall);
                const QString folder = clip.folder.value_or(QString());
                if (clip.timestampText) {
                    key = QStringLiteral("local/") + folder + QLatin1Char('/') + t;
                } else if (clip.folder) {
                    key = folder + QLatin1Char('/') + t;
                } else {
                    key = t;
                }
            }
        }
        auto it = slotOf.find(key);
        if (it == slotOf.end()) {
            it = slotOf.insert(key, groups.size());
            keys.append(key);
            groups.append(QList<KeyedClip>{});
        }
        std::optional<QDateTime> sortTime;
        if (wall) sortTime = QDateTime(wall->first, wall->second, Qt::UTC);
        groups[*it].append(KeyedClip{&clip, position, sortTime});
    }

    QList<ClipEvent> events;
    events.reserve(groups.size());
    for (qsizetype i = 0; i < groups.size(); ++i) {
        auto& group = groups[i];
        std::stable_sort(group.begin(), group.end(), [](const KeyedClip& a, const KeyedClip& b) {
            if (a.sortTime.has_value() != b.sortTime.has_value()) return a.sortTime.has_value();
            if (a.sortTime && *a.sortTime != *b.sortTime) return *a.sortTime < *b.sortTime;
            const int ca = CameraPosition::Value(a.clip->cameraPosition);
            const int cb = CameraPosition::Value(b.clip->cameraPosition);
            if (ca != cb) return ca < cb;
            return a.clip->id < b.clip->id;
        });
        ClipEvent event;
        event.key = keys[i];
        event.timestamp = group.first().sortTime;
        event.timeBasis = group.first().clip->timeBasis;
        QList<qsizetype> positions;
        positions.reserve(group.size());
        for (const auto& keyed : group) positions.append(keyed.position);
        event.clips = clips.subset(std::move(positions));
        events.append(std::move(event));
    }
    std::stable_sort(events.begin(), events.end(), [](const ClipEvent& a, const ClipEvent& b) {
        if (a.timestamp.has_value() != b.timestamp.has_value()) return a.timestamp.has_value();
        if (a.timestamp && *a.timestamp != *b.timestamp) return *a.timestamp > *b.timestamp;
        return a.key < b.key;
    });
    return events;
}
