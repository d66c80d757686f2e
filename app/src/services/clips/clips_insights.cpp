/*
 * Derives figures and short texts about a recovery from its clips and from the core's report on
 * file-system metadata. Apart from MetadataTrustDismissal, these are plain functions of their
 * arguments and keep nothing between calls. MetadataTrustDismissal remembers the last report it
 * was given, so its update must see the reports in order for a closed banner to come back at the
 * right time.
 */
#include "services/clips/clips_insights.h"

#include <QSet>
#include <QStringList>
#include <algorithm>

#include "app_localizations.h"
#include "velmora_version.h"

std::optional<BadNewsKind> badNewsKindFor(const ClipList& clips) {
    // Must come first: all_of is true for an empty list, which would otherwise be reported as
    // allUnrecoverable.
    if (clips.isEmpty()) return BadNewsKind::nothingFound;
    if (std::all_of(clips.begin(), clips.end(), [](const RecoveredClip& c) { return c.isUnrecoverable(); }))
        return BadNewsKind::allUnrecoverable;
    return std::nullopt;
}

QString buildDiagnosticSummary(qint64 clipsFound, const QString& projectId, qint64 unrecoverable) {
    const QStringList lines = {QStringLiteral("Velmora diagnostic summary"),
                               QStringLiteral("app version:   %1 (%2)")
                                   .arg(QLatin1String(velmora::kVersion))
                                   .arg(velmora::kBuildNumber),
                               QStringLiteral("project id:    ") + projectId,
                               QStringLiteral("clips found:   ") + QString::number(clipsFound),
                               QStringLiteral("unrecoverable: ") + QString::number(unrecoverable)};
    QString text;
    for (const QString& line : lines) text += line + QLatin1Char('\n');
    while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
    return text;
}

std::optional<QString> metadataTrustMessage(const AppLocalizations& m,
                                            const std::optional<core_bridge::ProjectMetadataTrust>& trust) {
    if (!trust) return std::nullopt;
    using State = core_bridge::MetadataTrustState;
    switch (trust->state) {
        case State::dirtyOnly:
            return m.metadataTrustBannerDirty();
        case State::degraded:
            // Only the degraded state has two texts, chosen by whether live clips are affected
            // too.
            return trust->liveClipsAffected ? m.metadataTrustBannerDamagedLive()
                                            : m.metadataTrustBannerDamaged();
        case State::differentVolume:
            return m.metadataTrustBannerDifferentDrive();
        case State::unknown:
        case State::complete:
            break;
    }
    return std::nullopt;
}

void MetadataTrustDismissal::update(const std::optional<core_bridge::ProjectMetadataTrust>& trust) {
    std::optional<std::pair<core_bridge::MetadataTrustState, bool>> key;
    if (trust) key = std::pair{trust->state, trust->liveClipsAffected};
    // Compares state and live flag together: after a dismissal at degraded without live clips,
    // degraded with live clips shows the banner again. A report that disappears or first appears
    // later is a change too. The first update never resets, as there is nothing to compare it
    // with.
    if (_seen && key != _key) _dismissed = false;
    _seen = true;
    _key = key;
}

std::pair<qint64, qint64> encryptedBreakdown(const ClipRows& clips) {
    const qint64 encrypted =
        std::count_if(clips.begin(), clips.end(), [](const RecoveredClip& c) { return c.encrypted; });
    return {encrypted, clips.size() - encrypted};
}

// One pass over the clips. The name, camera, repair and encryption counts are independent of each
// other, so one clip can add to several of them.
RecoveryStats RecoveryStats::from(const QList<RecoveredClip>& clips) {
    RecoveryStats s;
    QSet<QString> events;
    for (const RecoveredClip& c : clips) {
        ++s.clipCount;
        s.totalBytes += c.size;
        if (c.originalFilename && !c.originalFilename->isEmpty()) {
            // An "ml_" prefix on the name's source puts the clip under aiNamed; any other source,
            // an empty one included, counts as filesystemNamed.
            if (c.nameSource.startsWith(QLatin1String("ml_")))
                ++s.aiNamed;
            else
                ++s.filesystemNamed;
        }
        if (c.cameraPosition == CameraPosition::unknown) {
            if (c.thumbnailData)
                ++s.unknownWithThumbnail;
            else
                ++s.unknownWithoutThumbnail;
        }
        // Events are distinct source paths: three clips from two paths give two events, and clips
        // without a path add none.
        if (c.sourcePath && !c.sourcePath->isEmpty()) events.insert(*c.sourcePath);
        if (c.hasRepair()) ++s.repairedCount;
        if (c.encrypted) ++s.encryptedCount;
    }
    // With 10 clips, 4 named by the file system and 3 by "ml_" sources, 3 are left without a name.
    s.withoutFilename = std::max<qint64>(0, s.clipCount - s.filesystemNamed - s.aiNamed);
    s.eventCount = events.size();
    return s;
}

QString formatGroupedInt(qint64 value) {
    const bool negative = value < 0;
    const QString digits = QString::number(negative ? -value : value);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits from there to the end are a multiple of
        // three. 1234567 gets one at index 1 (6 left) and at index 4 (3 left), giving 1,234,567; i
        // > 0 prevents a leading comma in 123456. The sign is added afterwards so that it does not
        // count as a digit.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += QLatin1Char(',');
        out += digits[i];
    }
    return negative ? QLatin1Char('-') + out : out;
}
