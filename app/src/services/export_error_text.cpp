/*
 * Turns a core error text into a localized message by trying rules in a fixed order: codes that
 * must stand alone, phrases found anywhere, the refused hold with its holder, the sidecar case,
 * and last a table of plain codes. The first match wins, and a text that matches nothing is
 * returned unchanged.
 */
#include "services/export_error_text.h"

#include <QRegularExpression>

#include "app_localizations.h"

QString exportErrorText(const AppLocalizations& m, const QString& text, qint64 savedCount) {
    // The groups on both sides demand a boundary: an end of the text, white space, a colon or a
    // parenthesis. "(scoped_raw_database_busy)" matches, but the code as part of a longer word
    // does not.
    static const QRegularExpression databaseBusy(
        QStringLiteral("(^|[\\s:(])scoped_raw_database_busy($|[\\s:)])"));
    static const QRegularExpression holdUnavailable(
        QStringLiteral("(^|[\\s:(])scoped_raw_hold_unavailable($|[\\s:)])"));
    // Different wordings that all lead to the one message about a changed source; each may stand
    // anywhere in the text.
    static const char* const sourceChanged[] = {
        "scoped source ownership changed",         "scoped_raw_stale_visit",
        "scoped raw source session changed",       "scoped project source identity is unproven",
        "scoped preview source or result changed", "scoped preview result no longer matches current source"};
    static const QString holdRefused = QStringLiteral("scoped_raw_hold_refused:");

    auto has = [&](const char* code) { return text.contains(QLatin1String(code)); };
    if (databaseBusy.match(text).hasMatch()) return m.rawProjectDatabaseBusy();
    if (has("scoped_raw_fresh_selection_required")) return m.rawFreshSelectionRequired();
    if (has("scoped_raw_selection_unavailable")) return m.rawSelectionUnavailable();
    if (has("scoped_raw_source_mismatch")) return m.rawOriginalSourceRequired();
    if (holdUnavailable.match(text).hasMatch()) return m.rawHoldUnavailable();
    for (const char* phrase : sourceChanged) {
        if (has(phrase)) return m.scanSourceChangedDuringRun();
    }
    if (text.startsWith(holdRefused)) {
        // Everything after the colon is the holder and is compared whole, with case:
        // "scoped_raw_hold_refused:windows" selects the Windows message, and any unlisted holder
        // the general one.
        const QString holder = text.mid(holdRefused.size());
        if (holder == QLatin1String("macOs")) return m.rawHoldBusySystem();
        if (holder == QLatin1String("otherApp")) return m.rawHoldBusyApp();
        if (holder == QLatin1String("windows")) return m.rawHoldBusyWindows();
        return m.rawHoldUnavailable();
    }
    // Needs an exact match apart from outer white space, and at least one saved clip, because the
    // message speaks of saved clips.
    if (savedCount > 0 && text.trimmed() == QLatin1String("selected scoped sidecar parent is unproven")) {
        return m.exportSavedEventDetailsUnmatched();
    }
    // Each code is written with its closing colon, so the bare word without one does not match.
    // Entries are tried from the top, which settles a text holding two codes.
    const std::pair<const char*, QString (AppLocalizations::*)() const> codes[] = {
        {"unsupported_output_filesystem:", &AppLocalizations::exportDriveFormatUnsupported},
        {"known_unrecoverable:", &AppLocalizations::exportKnownUnrecoverable},
        {"source_recheck_required:", &AppLocalizations::exportSourceRecheckRequired},
        {"different_source_volume:", &AppLocalizations::exportDifferentSourceVolume},
        {"source_in_use:", &AppLocalizations::exportSourceInUse},
        {"source_busy_system:", &AppLocalizations::exportSourceInUseSystem},
        {"source_busy_windows:", &AppLocalizations::exportSourceInUseWindows},
        {"source_hold_failed:", &AppLocalizations::exportSourceHoldFailed},
        {"unresolved_layout:", &AppLocalizations::exportUnresolvedLayout},
        {"destination_on_source:", &AppLocalizations::exportDestinationOnSourceDrive},
        {"staging_on_source:", &AppLocalizations::exportStagingOnSourceDrive},
    };
    for (const auto& [code, message] : codes) {
        if (has(code)) return (m.*message)();
    }
    return text;
}
