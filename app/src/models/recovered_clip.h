#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <compare>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>

#include "state/change_test.h"

enum class Brightness { light, dark };

class ConfidenceLevel {
  public:
    enum Value { high, medium, low, veryLow, unrecoverable };

    constexpr ConfidenceLevel(Value value) : _value(value) {}
    constexpr operator Value() const { return _value; }

    static ConfidenceLevel ofScore(int score);
    // Badge colour, ARGB.
    quint32 color() const;
    // Text colour of the level on a background of the given brightness, ARGB.
    quint32 foregroundOn(Brightness background) const;

  private:
    Value _value;
};

struct RecoveryConfidence {
    int score = 0;
    QStringList reasons;

    // The score as shown: a clip one of whose reasons says something failed, cannot be read or was not
    // proven is never shown above what the core gives a partial clip, whatever the score says.
    int shownScore() const;
    ConfidenceLevel level() const { return ConfidenceLevel::ofScore(shownScore()); }
    QString description() const;
    bool operator==(const RecoveryConfidence&) const = default;
};

class CameraPosition {
  public:
    enum Value { front, back, leftRepeater, rightRepeater, leftPillar, rightPillar, unknown };

    constexpr CameraPosition(Value value = unknown) : _value(value) {}
    constexpr operator Value() const { return _value; }

    // The core numbers cameras in this enumeration's order; anything past the last camera is unknown.
    static CameraPosition fromCoreIndex(qint64 index);
    quint32 badgeColor() const;

  private:
    Value _value;
};

// Turns a UTC time into the workstation's wall clock for display; replaceable (tests pin a zone).
extern std::function<QDateTime(const QDateTime& utc)> wallClockOf;
QDateTime _workstationWallClock(const QDateTime& utc);

// A clip time from the core's whole seconds since the epoch; none when it cannot be represented.
std::optional<QDateTime> clipTimeFromEpochSeconds(qint64 seconds, Qt::TimeSpec timeSpec = Qt::UTC);

struct RecoveredClipChanges {
    std::optional<QString> resultDisposition;
    std::optional<std::optional<QByteArray>> thumbnailData;
    std::optional<bool> thumbnailFailed;
};

struct RecoveredClip {
    QString id;
    qint64 diskOffset = 0;
    qint64 size = 0;
    CameraPosition cameraPosition = CameraPosition::unknown;
    std::optional<QDateTime> factTime;
    std::optional<QString> timestampText;
    QString timeBasis;
    QString filename;
    std::optional<QString> sourcePath;
    std::optional<QString> folder;
    std::optional<RecoveryConfidence> confidence;
    std::optional<qint64> videoWidth;
    std::optional<qint64> videoHeight;
    std::optional<qint64> durationMs;
    std::optional<QDateTime> localTime;
    std::optional<QByteArray> thumbnailData;
    bool thumbnailFailed = false;
    std::optional<QString> originalFilename;
    bool repaired = false;
    QString resultDisposition = QStringLiteral("pending");
    QString origin;
    QString assessment;
    QString evidence;
    QString nameSource;
    bool encrypted = false;
    bool decryptReady = false;

    RecoveredClip copyWith(const RecoveredClipChanges& changes) const;

    bool operator==(const RecoveredClip& other) const { return id == other.id; }

    bool isRecoverableResult() const { return resultDisposition == QLatin1String("recoverable"); }
    bool isResultPending() const { return resultDisposition == QLatin1String("pending"); }
    bool isDeleted() const { return origin == QLatin1String("deleted"); }
    bool isUnrecoverable() const { return assessment == QLatin1String("content_failure"); }
    bool isAssessedIntact() const { return assessment == QLatin1String("intact"); }
    bool isMediaIncomplete() const { return assessment == QLatin1String("media_incomplete"); }
    bool isExportedUnverified() const { return assessment == QLatin1String("exported_unverified"); }
    bool isLimitedEvidence() const { return assessment == QLatin1String("limited"); }
    bool isEncryptedRepaired() const;
    bool isAuthenticPartial() const;
    bool isPlaybackTimingEstimated() const;
    bool isPendingAssessment() const;
    // A clip whose check of its frames did not finish (stopped, out of budget or time): neither intact nor
    // damaged until a later check proves it.
    bool isNotYetProven() const;
    bool hasRepair() const;
    // Whether the evidence (a JSON list of tags) holds the tag; false for anything that is not such a list.
    bool hasEvidenceTag(const QString& tag) const;

    ConfidenceLevel confidenceLevel() const;

    std::optional<QDateTime> displayTime() const;
    std::optional<QDateTime> sortTime() const;
    // What the clock showed (the displayed time's fields before any local-time adjustment), with no
    // time-zone lookup for a name's time stamp.
    std::optional<std::pair<QDate, QTime>> wallReading() const;

    QString formattedTimestamp() const;
    QString formattedTime() const;
    QString formattedDate() const;
    QString formattedSize() const;
    QString formattedDiskOffset() const;
    QString safeFilename() const;

    static QString _sanitizeFilenameForWindows(const QString& name);
};

template <>
inline constexpr bool state::kEqualityByIdentity<RecoveredClip> = true;

inline size_t qHash(const RecoveredClip& clip, size_t seed = 0) { return qHash(clip.id, seed); }

// A random-access iterator over a list that reads clips by position.
template <typename Rows>
class ClipRowIterator {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = RecoveredClip;
    using difference_type = qsizetype;
    using pointer = const RecoveredClip*;
    using reference = const RecoveredClip&;

    ClipRowIterator() = default;
    ClipRowIterator(const Rows* rows, qsizetype at) : _rows(rows), _at(at) {}
    reference operator*() const { return (*_rows)[_at]; }
    pointer operator->() const { return &(*_rows)[_at]; }
    reference operator[](difference_type n) const { return (*_rows)[_at + n]; }
    ClipRowIterator& operator++() { return ++_at, *this; }
    ClipRowIterator operator++(int) { return {_rows, _at++}; }
    ClipRowIterator& operator--() { return --_at, *this; }
    ClipRowIterator operator--(int) { return {_rows, _at--}; }
    ClipRowIterator& operator+=(difference_type n) { return _at += n, *this; }
    ClipRowIterator& operator-=(difference_type n) { return _at -= n, *this; }
    friend ClipRowIterator operator+(ClipRowIterator i, difference_type n) { return i += n; }
    friend ClipRowIterator operator+(difference_type n, ClipRowIterator i) { return i += n; }
    friend ClipRowIterator operator-(ClipRowIterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const ClipRowIterator& a, const ClipRowIterator& b) {
        return a._at - b._at;
    }
    friend bool operator==(const ClipRowIterator& a, const ClipRowIterator& b) { return a._at == b._at; }
    friend auto operator<=>(const ClipRowIterator& a, const ClipRowIterator& b) { return a._at <=> b._at; }

  private:
    const Rows* _rows = nullptr;
    qsizetype _at = 0;
};

// The state's clips as shared, read-only rows. A copy of the list shares every clip, and replacing a
// row copies that clip alone: a thumbnail chunk for 24 of 40,000 clips copies 40,000 pointers, not
// 40,000 clips. Rows made from a QList point into that list (kept whole while any of them lives), so
// making the rows copies no clip. Reads are those of a const QList; toList() gives a real copy.
class ClipList {
    using Row = std::shared_ptr<const RecoveredClip>;

  public:
    using const_iterator = ClipRowIterator<ClipList>;
    using iterator = const_iterator;
    using value_type = RecoveredClip;
    using size_type = qsizetype;

    ClipList() = default;
    ClipList(QList<RecoveredClip> clips);
    ClipList(std::initializer_list<RecoveredClip> clips) : ClipList(QList<RecoveredClip>(clips)) {}

    qsizetype size() const { return _rows.size(); }
    qsizetype count() const { return _rows.size(); }
    bool isEmpty() const { return _rows.isEmpty(); }
    const RecoveredClip& operator[](qsizetype i) const { return *_rows[i]; }
    const RecoveredClip& at(qsizetype i) const { return *_rows[i]; }
    const RecoveredClip& first() const { return *_rows.first(); }
    const RecoveredClip& last() const { return *_rows.last(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const_iterator constBegin() const { return begin(); }
    const_iterator constEnd() const { return end(); }

    void reserve(qsizetype n) { _rows.reserve(n); }
    void append(RecoveredClip clip) { _rows.append(std::make_shared<const RecoveredClip>(std::move(clip))); }
    // Appends the other list's row itself, shared.
    void appendRowOf(const ClipList& other, qsizetype row) { _rows.append(other._rows[row]); }
    // Puts a new clip in one row; every other row stays shared with the lists this one was copied from.
    void replace(qsizetype row, RecoveredClip clip) {
        _rows[row] = std::make_shared<const RecoveredClip>(std::move(clip));
    }
    QList<RecoveredClip> toList() const { return QList<RecoveredClip>(begin(), end()); }

    // The very same list (copies of one another with no row replaced since).
    bool isSharedWith(const ClipList& other) const { return _rows.isSharedWith(other._rows); }

  private:
    void appendRowsOf(std::shared_ptr<const QList<RecoveredClip>> block);

    QList<Row> _rows;
};

template <>
inline constexpr bool state::kSharedList<ClipList> = true;

// The current clips, each replaced by its fresh twin (same id) while keeping the thumbnail it already
// has; a clip with no fresh twin keeps its shared row.
ClipList withFreshFacts(const ClipList& current, const QList<RecoveredClip>& fresh);

// Some rows of a clip list, sharing the list instead of copying its clips: filtered and grouped views
// of 40,000 clips cost an index each. Slices share the indices too, so the events of a grouping hold
// one index list between them.
class ClipRows {
  public:
    using const_iterator = ClipRowIterator<ClipRows>;
    using value_type = RecoveredClip;
    using size_type = qsizetype;

    ClipRows() = default;
    // Every row of the list, in its order.
    ClipRows(ClipList all);
    ClipRows(const QList<RecoveredClip>& all) : ClipRows(ClipList(all)) {}
    // These rows of the list (indices into it), in this order.
    ClipRows(ClipList all, QList<qsizetype> rows);
    ClipRows(std::initializer_list<RecoveredClip> clips) : ClipRows(ClipList(clips)) {}

    qsizetype size() const { return _count; }
    bool isEmpty() const { return _count == 0; }
    const RecoveredClip& operator[](qsizetype i) const { return _shared->all[_shared->rows[_from + i]]; }
    const RecoveredClip& at(qsizetype i) const { return (*this)[i]; }
    const RecoveredClip& first() const { return (*this)[0]; }
    const RecoveredClip& last() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // The shared list and where the i-th clip sits in it.
    const ClipList& source() const;
    qsizetype sourceRow(qsizetype i) const { return _shared->rows[_from + i]; }
    // Some of these rows, by position in this view, sharing the same list.
    ClipRows subset(QList<qsizetype> positions) const;
    // The rows from one position on, sharing the list and the indices.
    ClipRows sliced(qsizetype from, qsizetype count) const;
    // The same rows of another list that holds as many rows (fresh facts for the same clips).
    ClipRows over(ClipList list) const;
    // Of other, the slice this view is of its own index list (both views slices of one index list).
    ClipRows sameSliceOf(const ClipRows& other) const;
    // Whether both are slices of one list's one index list.
    bool slicesTheSameRows(const ClipRows& other) const { return _shared == other._shared; }
    QList<RecoveredClip> toList() const;

    // The same shared rows (not merely equal clips).
    bool isSameAs(const ClipRows& other) const {
        return source().isSharedWith(other.source()) && firstIndex() == other.firstIndex() &&
               _count == other._count;
    }

  private:
    // The list and the indices live apart from the view: a copy or a slice costs one shared count.
    struct Shared {
        ClipList all;
        QList<qsizetype> rows;
    };

    const qsizetype* firstIndex() const { return _shared ? _shared->rows.constData() + _from : nullptr; }

    std::shared_ptr<const Shared> _shared;
    qsizetype _from = 0;
    qsizetype _count = 0;
};

// The clips that may be exported, in their order.
ClipRows recoverableResults(const ClipList& clips);

struct ClipEvent {
    QString key;
    std::optional<QDateTime> timestamp;
    QString timeBasis;
    ClipRows clips;

    qint64 totalSize() const;
    QString formattedTotalSize() const;
    int cameraCount() const;
    QString formattedTimestamp() const;
};

extern const QString kUnknownTimeText;
