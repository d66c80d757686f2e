/*
 * Maps error texts from the core to localized messages. exportErrorText tries its rules from top
 * to bottom and the first match wins, so the order of the checks is part of the behaviour. Codes
 * that carry details, such as a holder, a device or file names, are taken apart before the table
 * of plain codes is searched. The two small helpers answer narrower questions about the same kind
 * of texts.
 */
#include "services/export/export_error_text.h"

#include <QRegularExpression>

#include "app_localizations.h"

namespace {

constexpr const char* kKeyServiceUnreachableCode = "key_service_unreachable:";

}  // namespace

bool isKeyServiceUnreachable(const QString& text) {
    return text.contains(QLatin1String(kKeyServiceUnreachableCode));
}

// "mounted at /media/usb" gives "/media/usb". Another beginning, or the prefix with nothing after
// it, gives none.
std::optional<QString> mountPointOfHoldDetail(const QString& detail) {
    static const QString prefix = QStringLiteral("mounted at ");
    if (!detail.startsWith(prefix) || detail.size() == prefix.size()) return std::nullopt;
    return detail.mid(prefix.size());
}

QString exportErrorText(const AppLocalizations& m, const QString& text, qint64 savedCount,
                        HostPlatform platform) {
    // The code must stand alone, bounded by the text's ends, white space, a colon or a
    // parenthesis. "error: scoped_raw_database_busy" matches, while
    // "scoped_raw_database_busy_retry" does not. The static expressions are built once, on first
    // use.
    static const QRegularExpression databaseBusy(
        QStringLiteral("(^|[\\s:(])scoped_raw_database_busy($|[\\s:)])"));
    static const QRegularExpression holdUnavailable(
        QStringLiteral("(^|[\\s:(])scoped_raw_hold_unavailable($|[\\s:)])"));
    static const char* const sourceChanged[] = {
        "scoped source ownership changed",         "scoped_raw_stale_visit",
        "scoped raw source session changed",       "scoped project source identity is unproven",
        "scoped preview source or result changed", "scoped preview result no longer matches current source"};
    static const QString holdRefused = QStringLiteral("scoped_raw_hold_refused:");

    // Finds a code at any position, so wrapping text around it does no harm; the checks with
    // startsWith below need it at the very beginning.
    auto has = [&](const char* code) { return text.contains(QLatin1String(code)); };
    if (databaseBusy.match(text).hasMatch()) return m.rawProjectDatabaseBusy();
    if (has("scoped_raw_fresh_selection_required")) return m.rawFreshSelectionRequired();
    if (has("scoped_raw_selection_unavailable")) return m.rawSelectionUnavailable();
    if (has("scoped_raw_source_mismatch")) return m.rawOriginalSourceRequired();
    if (holdUnavailable.match(text).hasMatch()) return m.rawHoldUnavailable();
    for (const char* phrase : sourceChanged) {
        if (has(phrase)) return m.scanSourceChangedDuringRun();
    }
    if (text.startsWith(QLatin1String(kRawReleaseFailedCode))) {
        const QString rest = text.mid(qsizetype(qstrlen(kRawReleaseFailedCode)));
        // Keeps what stands between the code and the first space:
        // "scoped_raw_release_failed:/dev/sdb busy" passes on "/dev/sdb".
        return m.rawHoldReleaseFailed(rest.section(QLatin1Char(' '), 0, 0));
    }
    if (text.startsWith(holdRefused)) {
        QString holder = text.mid(holdRefused.size());
        // "otherApp (mounted at /media/user/TESLA)": the system's own mount of the drive.
        const qsizetype open = holder.indexOf(QLatin1String(" ("));
        if (open > 0 && holder.endsWith(QLatin1Char(')'))) {
            // For the example above, open is 8 and the size is 39, so mid(10, 28) yields "mounted
            // at /media/user/TESLA". The 3 taken off are the space and both parentheses.
            const auto mountPoint = mountPointOfHoldDetail(holder.mid(open + 2, holder.size() - open - 3));
            // The detail is cut off before the platform is looked at, so that where the mount
            // message does not apply the bare "otherApp" still matches below.
            holder.truncate(open);
            if (mountPoint && platform == HostPlatform::linuxOs) return m.rawHoldMounted(*mountPoint);
        }
        if (holder == QLatin1String("macOs")) return m.rawHoldBusySystem();
        if (holder == QLatin1String("otherApp")) return m.rawHoldBusyApp();
        if (holder == QLatin1String("windows")) return m.rawHoldBusyWindows();
        // An unknown holder gets the general message instead of showing the raw code.
        return m.rawHoldUnavailable();
    }
    // "event details not copied: a-event.json: why; b-event.json: why": the why is the core's own.
    static const QString notCopied = QStringLiteral("event details not copied: ");
    if (text.startsWith(notCopied)) {
        QStringList files;
        // Only the part before the first ": " of each problem is kept, so the example above yields
        // "a-event.json, b-event.json" and the reasons are dropped.
        for (const QString& problem : text.mid(notCopied.size()).split(QStringLiteral("; ")))
            files.append(problem.section(QStringLiteral(": "), 0, 0));
        return m.exportEventDetailsNotCopied(files.join(QStringLiteral(", ")));
    }
    // This wording tells the user that clips were saved, so it needs a count above zero. With zero
    // saved the same text falls through and is returned as it came.
    if (savedCount > 0 && text.trimmed() == QLatin1String("selected scoped sidecar parent is unproven")) {
        return m.exportSavedEventDetailsUnmatched();
    }
    // Pairs each code with a member function, so only the message that is picked gets built. When
    // a text holds several codes, the earliest entry in this table wins, not the earliest in the
    // text.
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
        {kKeyServiceUnreachableCode, &AppLocalizations::keyServiceUnreachable},
        {"destination_on_source:", &AppLocalizations::exportDestinationOnSourceDrive},
        {"staging_on_source:", &AppLocalizations::exportStagingOnSourceDrive},
    };
    for (const auto& [code, message] : codes) {
        if (has(code)) return (m.*message)();
    }
    return text;
}
