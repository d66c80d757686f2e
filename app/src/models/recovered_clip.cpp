#include "models/recovered_clip.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <numeric>

#include "models/clip_reasons.h"
#include "utils/date_format.h"
#include "utils/format.h"

const QString kUnknownTimeText = QStringLiteral("Unknown time");

ConfidenceLevel ConfidenceLevel::ofScore(int score) {
    if (score >= 85) return high;
    if (score >= 65) return medium;
    if (score >= 40) return low;
    if (score >= 20) return veryLow;
    return unrecoverable;
}

quint32 ConfidenceLevel::color() const {
    switch (_value) {
        case high:
            return 0xFF2E7D32;
        case medium:
            return 0xFF7A6100;
        case low:
            return 0xFFA84300;
        case veryLow:
            return 0xFFC62828;
        case unrecoverable:
            return 0xFF616161;
    }
    return 0xFF616161;
}

quint32 ConfidenceLevel::foregroundOn(Brightness background) const {
    if (background == Brightness::light) return color();
    switch (_value) {
        case high:
            return 0xFF81C784;
        case medium:
            return 0xFFFDD835;
        case low:
            return 0xFFFFB74D;
        case veryLow:
            return 0xFFEF9A9A;
        case unrecoverable:
            return 0xFFBDBDBD;
    }
    return 0xFFBDBDBD;
}

int RecoveryConfidence::shownScore() const {
    return anyProblemOrUnprovenReason(reasons) ? std::min(score, kProblemScoreCap) : score;
}

QString RecoveryConfidence::description() const {
    const QString percent = QString::number(shownScore()) + QStringLiteral("%)");
    switch (level()) {
        case ConfidenceLevel::high:
            return QStringLiteral("Excellent (") + percent;
        case ConfidenceLevel::medium:
            return QStringLiteral("Good (") + percent;
        case ConfidenceLevel::low:
            return QStringLiteral("Partial (") + percent;
        case ConfidenceLevel::veryLow:
            return QStringLiteral("Poor (") + percent;
        case ConfidenceLevel::unrecoverable:
            return QStringLiteral("Cannot Recover");
    }
    return QStringLiteral("Cannot Recover");
}

CameraPosition CameraPosition::fromCoreIndex(qint64 index) {
    if (index < 0 || index > static_cast<qint64>(rightPillar)) return unknown;
    return static_cast<Value>(index);
}

quint32 CameraPosition::badgeColor() const {
    switch (_value) {
        case front:
            return 0xFF1565C0;
        case back:
            return 0xFF2E7D32;
        case leftRepeater:
            return 0xFFBF360C;
        case rightRepeater:
            return 0xFF9C27B0;
        case leftPillar:
            return 0xFF006064;
        case rightPillar:
            return 0xFFC2185B;
        case unknown:
            return 0xFF616161;
    }
    return 0xFF616161;
}

QDateTime _workstationWallClock(const QDateTime& utc) { return utc.toLocalTime(); }

std::function<QDateTime(const QDateTime& utc)> wallClockOf = _workstationWallClock;

std::optional<QDateTime> clipTimeFromEpochSeconds(qint64 seconds, Qt::TimeSpec timeSpec) {
    // Years 1 to 9999: what the date formatters and the registry's ISO texts can carry.
    constexpr qint64 earliest = -62135596800LL;
    constexpr qint64 latest = 253402300799LL;
    if (seconds < earliest || seconds > latest) return std::nullopt;
    QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    if (!utc.isValid()) return std::nullopt;
    if (timeSpec == Qt::UTC) return utc;
    QDateTime local = utc.toLocalTime();
    if (!local.isValid()) return std::nullopt;
    return local;
}

namespace {

std::optional<std::pair<QDate, QTime>> parseTimestampFields(const QString& text) {
    // "yyyy-MM-dd_HH-mm-ss", read field by field: fast for large lists, and a reading inside a
    // daylight-saving gap still parses.
    if (text.size() != 19) return std::nullopt;
    auto number = [&](int from, int count) -> int {
        int value = 0;
        for (int i = from; i < from + count; ++i) {
            const char16_t c = text.at(i).unicode();
            if (c < u'0' || c > u'9') return -1;
            value = value * 10 + (c - u'0');
        }
        return value;
    };
    static constexpr std::pair<int, char16_t> separators[] = {
        {4, u'-'}, {7, u'-'}, {10, u'_'}, {13, u'-'}, {16, u'-'}};
    for (const auto& [at, sep] : separators) {
        if (text.at(at).unicode() != sep) return std::nullopt;
    }
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return std::nullopt;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return std::make_pair(date, time);
}

std::optional<QDateTime> wallClockReading(const QDateTime& utc) {
    if (!utc.isValid()) return std::nullopt;
    const QDateTime wall = wallClockOf(utc);
    if (!wall.isValid()) return std::nullopt;
    return wall;
}

}  // namespace

RecoveredClip RecoveredClip::copyWith(const RecoveredClipChanges& changes) const {
    RecoveredClip copy = *this;
    if (changes.resultDisposition) copy.resultDisposition = *changes.resultDisposition;
    if (changes.thumbnailData) copy.thumbnailData = *changes.thumbnailData;
    if (changes.thumbnailFailed) copy.thumbnailFailed = *changes.thumbnailFailed;
    return copy;
}

bool RecoveredClip::hasEvidenceTag(const QString& tag) const {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(evidence.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return false;
    const QJsonArray tags = document.array();
    for (const auto& value : tags) {
        if (value.isString() && value.toString() == tag) return true;
    }
    return false;
}

bool RecoveredClip::isEncryptedRepaired() const {
    return assessment == QLatin1String("repaired") || assessment == QLatin1String("partial");
}

bool RecoveredClip::isAuthenticPartial() const {
    return assessment == QLatin1String("partial") &&
           hasEvidenceTag(QStringLiteral("authentic_sample_span_v1"));
}

bool RecoveredClip::isPlaybackTimingEstimated() const {
    return hasEvidenceTag(QStringLiteral("playback_timing_estimated"));
}

bool RecoveredClip::isPendingAssessment() const {
    static const QSet<QString> pending = {QStringLiteral("pending"), QStringLiteral("unreadable_source"),
                                          QStringLiteral("key_unavailable"),
                                          QStringLiteral("invalid_layout")};
    return encrypted && pending.contains(assessment);
}

bool RecoveredClip::isNotYetProven() const { return !encrypted && assessment == QLatin1String("pending"); }

bool RecoveredClip::hasRepair() const {
    static const QSet<QString> neverRepaired = {
        QStringLiteral("content_failure"), QStringLiteral("media_incomplete"),
        QStringLiteral("layout_deferred"), QStringLiteral("unreadable_source"),
        QStringLiteral("key_unavailable"), QStringLiteral("invalid_layout")};
    if (neverRepaired.contains(assessment)) return false;
    if (repaired) return true;
    if (isEncryptedRepaired()) return true;
    for (const auto& tag : {QStringLiteral("fat_chain_reassembly"), QStringLiteral("h264_index_rebuild"),
                            QStringLiteral("authentic_sample_span_v1")}) {
        if (hasEvidenceTag(tag)) return true;
    }
    return false;
}

ConfidenceLevel RecoveredClip::confidenceLevel() const {
    return confidence ? confidence->level() : ConfidenceLevel(ConfidenceLevel::medium);
}

std::optional<QDateTime> RecoveredClip::displayTime() const {
    if (timestampText) {
        const auto fields = parseTimestampFields(*timestampText);
        if (!fields) return std::nullopt;
        return QDateTime(fields->first, fields->second, Qt::LocalTime);
    }
    if (factTime) return wallClockReading(*factTime);
    return std::nullopt;
}

std::optional<std::pair<QDate, QTime>> RecoveredClip::wallReading() const {
    if (timestampText) return parseTimestampFields(*timestampText);
    if (factTime) {
        const auto wall = wallClockReading(*factTime);
        if (wall) return std::make_pair(wall->date(), wall->time());
    }
    return std::nullopt;
}

std::optional<QDateTime> RecoveredClip::sortTime() const {
    // Both sources become wall-clock readings stamped as UTC, so they order by what the clock showed.
    const auto wall = wallReading();
    if (!wall) return std::nullopt;
    return QDateTime(wall->first, wall->second, Qt::UTC);
}

QString RecoveredClip::formattedTimestamp() const {
    const auto time = displayTime();
    return time ? date_format::formatDateAndTime(*time) : kUnknownTimeText;
}

QString RecoveredClip::formattedTime() const {
    const auto time = displayTime();
    return time ? date_format::formatPattern(*time, QStringLiteral("HH:mm:ss")) : kUnknownTimeText;
}

QString RecoveredClip::formattedDate() const {
    const auto time = displayTime();
    return time ? date_format::formatPattern(*time, QStringLiteral("MMM d, yyyy")) : kUnknownTimeText;
}

QString RecoveredClip::formattedSize() const { return format_detail::formatSizeWithGigabytes(size); }

QString RecoveredClip::formattedDiskOffset() const {
    return format_detail::fixedDecimals(static_cast<double>(diskOffset) / 1073741824.0, 2) +
           QStringLiteral(" GB");
}

QString RecoveredClip::safeFilename() const {
    if (originalFilename && !originalFilename->isEmpty())
        return _sanitizeFilenameForWindows(*originalFilename);
    return filename;
}

QString RecoveredClip::_sanitizeFilenameForWindows(const QString& name) {
    QString out = name;
    out.replace(QLatin1Char(':'), QLatin1Char('-'));
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        if (u == u'<' || u == u'>' || u == u'"' || u == u'|' || u == u'?' || u == u'*' || u <= 0x1F) c = u'_';
    }
    return out;
}

ClipRows recoverableResults(const ClipList& clips) {
    QList<qsizetype> rows;
    rows.reserve(clips.size());
    for (qsizetype row = 0; row < clips.size(); ++row) {
        if (clips[row].isRecoverableResult()) rows.append(row);
    }
    return ClipRows(clips, std::move(rows));
}

ClipList::ClipList(QList<RecoveredClip> clips) {
    appendRowsOf(std::make_shared<const QList<RecoveredClip>>(std::move(clips)));
}

void ClipList::appendRowsOf(std::shared_ptr<const QList<RecoveredClip>> block) {
    _rows.reserve(_rows.size() + block->size());
    // Each row shares the block's ownership and points at its own clip.
    for (const RecoveredClip& clip : *block) _rows.append(Row(block, &clip));
}

ClipList withFreshFacts(const ClipList& current, const QList<RecoveredClip>& fresh) {
    QHash<QString, qsizetype> freshById;
    for (qsizetype i = 0; i < fresh.size(); ++i) freshById.insert(fresh[i].id, i);
    // The merged clips are made into one block; rows without a fresh twin stay shared.
    QList<RecoveredClip> merged;
    QList<qsizetype> mergedAt;
    merged.reserve(std::min(current.size(), fresh.size()));
    mergedAt.reserve(merged.capacity());
    for (qsizetype row = 0; row < current.size(); ++row) {
        const RecoveredClip& clip = current[row];
        const auto it = freshById.constFind(clip.id);
        if (it == freshById.constEnd()) continue;
        RecoveredClip twin = fresh[*it];
        if (clip.thumbnailData) twin.thumbnailData = clip.thumbnailData;
        twin.thumbnailFailed = clip.thumbnailFailed || twin.thumbnailFailed;
        merged.append(std::move(twin));
        mergedAt.append(row);
    }
    ClipList made(std::move(merged));
    ClipList out;
    out.reserve(current.size());
    qsizetype next = 0;
    for (qsizetype row = 0; row < current.size(); ++row) {
        if (next < mergedAt.size() && mergedAt[next] == row) {
            out.appendRowOf(made, next++);
        } else {
            out.appendRowOf(current, row);
        }
    }
    return out;
}

ClipRows::ClipRows(ClipList all) {
    QList<qsizetype> rows(all.size());
    std::iota(rows.begin(), rows.end(), qsizetype(0));
    _count = rows.size();
    _shared = std::make_shared<const Shared>(Shared{std::move(all), std::move(rows)});
}

ClipRows::ClipRows(ClipList all, QList<qsizetype> rows)
    : _shared(std::make_shared<const Shared>(Shared{std::move(all), std::move(rows)})),
      _count(_shared->rows.size()) {}

const ClipList& ClipRows::source() const {
    static const ClipList none;
    return _shared ? _shared->all : none;
}

ClipRows ClipRows::subset(QList<qsizetype> positions) const {
    for (qsizetype& p : positions) p = sourceRow(p);
    return ClipRows(source(), std::move(positions));
}

ClipRows ClipRows::sliced(qsizetype from, qsizetype count) const {
    ClipRows slice = *this;
    slice._from = _from + from;
    slice._count = count;
    return slice;
}

ClipRows ClipRows::over(ClipList list) const {
    ClipRows moved = *this;
    moved._shared =
        std::make_shared<const Shared>(Shared{std::move(list), _shared ? _shared->rows : QList<qsizetype>()});
    return moved;
}

ClipRows ClipRows::sameSliceOf(const ClipRows& other) const {
    ClipRows slice = other;
    slice._from = _from;
    slice._count = _count;
    return slice;
}

QList<RecoveredClip> ClipRows::toList() const { return QList<RecoveredClip>(begin(), end()); }

qint64 ClipEvent::totalSize() const {
    qint64 total = 0;
    for (const auto& clip : clips) total += clip.size;
    return total;
}

QString ClipEvent::formattedTotalSize() const { return format_detail::formatSizeWithGigabytes(totalSize()); }

int ClipEvent::cameraCount() const {
    QSet<int> cameras;
    for (const auto& clip : clips)
        cameras.insert(static_cast<int>(CameraPosition::Value(clip.cameraPosition)));
    return static_cast<int>(cameras.size());
}

QString ClipEvent::formattedTimestamp() const {
    return timestamp ? date_format::formatDateAndTime(*timestamp) : kUnknownTimeText;
}
