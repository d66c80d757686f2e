#include "models/clips_view_options.h"

#include <QHash>
#include <QTimeZone>
#include <algorithm>
#include <numeric>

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

// Folders that hold clips of many moments side by side: their clips are grouped by minute. The car
// writes its encrypted clips into one such folder too.
bool isCameraFolderName(QStringView piece) {
    return piece == QLatin1String("RecentClips") || piece == QLatin1String("SavedClips") ||
           piece == QLatin1String("SentryClips") || piece == QLatin1String("EncryptedClips");
}

// The last component of a path, with either separator.
QStringView lastPathPiece(const QString& path) {
    qsizetype from = path.size();
    while (from > 0 && path.at(from - 1) != QLatin1Char('/') && path.at(from - 1) != QLatin1Char('\\'))
        --from;
    return QStringView(path).mid(from);
}

// An event key made from a folder and a displayed minute, before its text is built.
struct MinuteKey {
    bool local = false;
    bool hasFolder = false;
    QString folder;
    qint64 minute = 0;
    bool operator==(const MinuteKey&) const = default;
};

size_t qHash(const MinuteKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.local, key.hasFolder, key.folder, key.minute);
}

// What orders a clip inside its event: its clock reading (milliseconds since the start of the first
// Julian day), then camera and id; and the event it falls into.
struct KeyedClip {
    qint64 clock = 0;
    int event = 0;
    qint8 camera = 0;
    bool timed = false;
};

constexpr qint64 kMsecsPerDay = 86'400'000;

}  // namespace

QList<ClipEvent> groupClipsByEvent(const ClipRows& clips) {
    // Many clips share a minute; the locale formatting is the expensive part, so it runs once per minute.
    // The local-time lookups too: a clip's clock reading is taken once and the displayed time built only
    // for the first clip of each minute.
    QHash<qint64, QString> minuteTexts;
    auto minuteText = [&](const RecoveredClip& clip, qint64 minuteKey) -> const QString& {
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

    // Each clip gets its event; a key's text is built once per event, not once per clip.
    const qsizetype count = clips.size();
    QHash<QString, int> eventOfKey;
    QHash<MinuteKey, int> eventOfMinute;
    QList<QString> keys;
    eventOfKey.reserve(count);
    auto eventOf = [&](const QString& key) {
        auto it = eventOfKey.constFind(key);
        if (it == eventOfKey.constEnd()) {
            it = eventOfKey.insert(key, int(keys.size()));
            keys.append(key);
        }
        return *it;
    };
    QList<KeyedClip> keyed(count);
    for (qsizetype position = 0; position < count; ++position) {
        const RecoveredClip& clip = clips[position];
        KeyedClip& entry = keyed[position];
        entry.camera = qint8(CameraPosition::Value(clip.cameraPosition));
        const auto wall = wallReading(clip);
        if (wall) {
            entry.timed = true;
            entry.clock = wall->first.toJulianDay() * kMsecsPerDay + wall->second.msecsSinceStartOfDay();
        }
        if (clip.sourcePath && !isCameraFolderName(lastPathPiece(*clip.sourcePath))) {
            entry.event = eventOf(*clip.sourcePath);
        } else if (!wall) {
            entry.event = eventOf(QStringLiteral("unknown/") + clip.id);
        } else {
            const qint64 minute =
                wall->first.toJulianDay() * 1440 + wall->second.hour() * 60 + wall->second.minute();
            const MinuteKey made{clip.timestampText.has_value(), clip.folder.has_value(),
                                 clip.folder.value_or(QString()), minute};
            auto it = eventOfMinute.constFind(made);
            if (it == eventOfMinute.constEnd()) {
                const QString& t = minuteText(clip, minute);
                QString key;
                if (made.local) {
                    key = QStringLiteral("local/") + made.folder + QLatin1Char('/') + t;
                } else if (made.hasFolder) {
                    key = made.folder + QLatin1Char('/') + t;
                } else {
                    key = t;
                }
                it = eventOfMinute.insert(made, eventOf(key));
            }
            entry.event = *it;
        }
    }

    // Each event's clips in time order, each event then keyed by its first clip.
    const int events = int(keys.size());
    QList<int> starts(events, 0);
    for (const KeyedClip& entry : keyed) ++starts[entry.event];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    QList<int> byEvent(count);
    for (qsizetype position = count; position-- > 0;)
        byEvent[--starts[keyed[position].event]] = int(position);
    // starts[] now holds where each event begins; the arrival order is kept within each event.
    auto beginOf = [&](int event) { return qsizetype(starts[event]); };
    auto endOf = [&](int event) { return event + 1 < events ? qsizetype(starts[event + 1]) : count; };
    auto before = [&](int a, int b) {
        const KeyedClip& x = keyed[a];
        const KeyedClip& y = keyed[b];
        if (x.timed != y.timed) return x.timed;
        if (x.timed && x.clock != y.clock) return x.clock < y.clock;
        if (x.camera != y.camera) return x.camera < y.camera;
        return clips[a].id < clips[b].id;
    };
    struct EventStart {
        qint64 clock;
        int event;
        bool timed;
    };
    QList<EventStart> order;
    order.reserve(events);
    for (int event = 0; event < events; ++event) {
        const auto first = byEvent.begin() + beginOf(event), last = byEvent.begin() + endOf(event);
        // An event holds a few cameras: sorting in place spares stable_sort's buffer.
        if (last - first <= 16) {
            for (auto it = first + 1; it < last; ++it)
                for (auto at = it; at > first && before(*at, *(at - 1)); --at) std::iter_swap(at, at - 1);
        } else {
            std::stable_sort(first, last, before);
        }
        const KeyedClip& head = keyed[*first];
        order.append({head.clock, event, head.timed});
    }
    // Newest event first; events without a time last, by key.
    std::stable_sort(order.begin(), order.end(), [&](const EventStart& a, const EventStart& b) {
        if (a.timed != b.timed) return a.timed;
        if (a.timed && a.clock != b.clock) return a.clock > b.clock;
        return keys[a.event] < keys[b.event];
    });

    // One index list in the events' order; each event holds a slice of it.
    QList<qsizetype> positions;
    positions.reserve(count);
    for (const EventStart& start : order)
        for (qsizetype i = beginOf(start.event); i < endOf(start.event); ++i) positions.append(byEvent[i]);
    const ClipRows all = clips.subset(std::move(positions));
    QList<ClipEvent> out;
    out.reserve(events);
    qsizetype from = 0;
    for (const EventStart& start : order) {
        const qsizetype size = endOf(start.event) - beginOf(start.event);
        ClipEvent event;
        event.key = keys[start.event];
        if (start.timed) {
            qint64 day = start.clock / kMsecsPerDay, msecs = start.clock % kMsecsPerDay;
            if (msecs < 0) msecs += kMsecsPerDay, --day;
            event.timestamp =
                QDateTime(QDate::fromJulianDay(day), QTime::fromMSecsSinceStartOfDay(int(msecs)), Qt::UTC);
        }
        event.timeBasis = all[from].timeBasis;
        event.clips = all.sliced(from, size);
        from += size;
        out.append(std::move(event));
    }
    return out;
}

namespace {

// Whether the clip's event and its place in it come out as before: what the grouping reads of it.
bool groupsAlike(const RecoveredClip& a, const RecoveredClip& b) {
    return a.id == b.id &&
           CameraPosition::Value(a.cameraPosition) == CameraPosition::Value(b.cameraPosition) &&
           a.timestampText == b.timestampText && a.factTime == b.factTime && a.timeBasis == b.timeBasis &&
           a.sourcePath == b.sourcePath && a.folder == b.folder;
}

bool canMove(const ClipRows& clips, const ClipGrouping& earlier) {
    if (earlier.clips.size() != clips.size() || earlier.events.isEmpty()) return false;
    if (earlier.locale != date_format::formattingLocale() || earlier.zone != QTimeZone::systemTimeZoneId())
        return false;
    const ClipRows& first = earlier.events.first().clips;
    for (const ClipEvent& event : earlier.events)
        if (!event.clips.slicesTheSameRows(first)) return false;
    for (qsizetype i = 0; i < clips.size(); ++i) {
        const RecoveredClip& clip = clips[i];
        // A time read through the wall clock may change with it; such clips are always grouped anew.
        if (!clip.timestampText && clip.factTime) return false;
        if (clips.sourceRow(i) != earlier.clips.sourceRow(i) || !groupsAlike(clip, earlier.clips[i]))
            return false;
    }
    return true;
}

}  // namespace

ClipGrouping regroupClipsByEvent(const ClipRows& clips, const ClipGrouping* earlier) {
    if (earlier && canMove(clips, *earlier)) {
        ClipGrouping moved{clips, earlier->events, earlier->locale, earlier->zone};
        const ClipRows rows = earlier->events.first().clips.over(clips.source());
        for (ClipEvent& event : moved.events) event.clips = event.clips.sameSliceOf(rows);
        return moved;
    }
    return {clips, groupClipsByEvent(clips), date_format::formattingLocale(), QTimeZone::systemTimeZoneId()};
}
