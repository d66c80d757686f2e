#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <utility>

#include "core_records.h"
#include "models/recovered_clip.h"

class AppLocalizations;

enum class BadNewsKind { nothingFound, allUnrecoverable };

// Nothing found, or only clips that cannot be recovered; none when something can be.
std::optional<BadNewsKind> badNewsKindFor(const ClipList& clips);
// Five lines for support, without a final line feed.
QString buildDiagnosticSummary(qint64 clipsFound, const QString& projectId, qint64 unrecoverable);

// The banner's text for the core's verdict on the drive's file-system data, or none.
std::optional<QString> metadataTrustMessage(const AppLocalizations& messages,
                                            const std::optional<core_bridge::ProjectMetadataTrust>& trust);

// Whether the user closed the banner; a new kind of report brings it back.
class MetadataTrustDismissal {
  public:
    void dismiss() { _dismissed = true; }
    void update(const std::optional<core_bridge::ProjectMetadataTrust>& trust);
    bool dismissed() const { return _dismissed; }

  private:
    bool _dismissed = false;
    bool _seen = false;
    std::optional<std::pair<core_bridge::MetadataTrustState, bool>> _key;
};

// How many of the clips are encrypted, and how many are not.
std::pair<qint64, qint64> encryptedBreakdown(const ClipRows& clips);

struct RecoveryStats {
    qint64 clipCount = 0;
    qint64 totalBytes = 0;
    qint64 filesystemNamed = 0;
    qint64 aiNamed = 0;
    qint64 unknownWithThumbnail = 0;
    qint64 unknownWithoutThumbnail = 0;
    qint64 withoutFilename = 0;
    qint64 eventCount = 0;
    qint64 repairedCount = 0;
    qint64 encryptedCount = 0;

    static RecoveryStats from(const QList<RecoveredClip>& clips);
};

// Digits grouped by "," in threes from the right, in every language.
QString formatGroupedInt(qint64 value);
