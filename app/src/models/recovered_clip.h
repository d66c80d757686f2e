#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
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

    ConfidenceLevel level() const { return ConfidenceLevel::ofScore(score); }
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
    bool hasRepair() const;
    // Whether the evidence (a JSON list of tags) holds the tag; false for anything that is not such a list.
    bool hasEvidenceTag(const QString& tag) const;

    ConfidenceLevel confidenceLevel() const;

    std::optional<QDateTime> displayTime() const;
    std::optional<QDateTime> sortTime() const;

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

// The clips that may be exported, in their order.
QList<RecoveredClip> recoverableResults(const QList<RecoveredClip>& clips);

// The current clips, each replaced by its fresh twin (same id) while keeping the thumbnail it already has.
QList<RecoveredClip> withFreshFacts(const QList<RecoveredClip>& current, const QList<RecoveredClip>& fresh);

struct ClipEvent {
    QString key;
    std::optional<QDateTime> timestamp;
    QString timeBasis;
    QList<RecoveredClip> clips;

    qint64 totalSize() const;
    QString formattedTotalSize() const;
    int cameraCount() const;
    QString formattedTimestamp() const;
};

extern const QString kUnknownTimeText;
