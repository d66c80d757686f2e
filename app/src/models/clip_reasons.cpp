#include "models/clip_reasons.h"

#include <QRegularExpression>
#include <functional>
#include <vector>

#include "app_localizations.h"
#include "utils/format.h"

namespace {

using Match = QRegularExpressionMatch;
using Words = std::function<QString(const AppLocalizations&, const Match&)>;

struct Pattern {
    QRegularExpression expression;
    ReasonTone tone;
    Words words;
};

// The core groups thousands with commas: "1,234".
qint64 count(const Match& m, int group) { return m.captured(group).remove(QLatin1Char(',')).toLongLong(); }

// A size or position as the core writes it ("32 KiB", "12.3 MB", "512 bytes"), as the catalogue's language
// writes it; a count of bytes takes the unit's sign, as every other size does.
QString figure(const AppLocalizations& l, const Match& m, int group) {
    static const QRegularExpression bytes(QStringLiteral("^([\\d,]+) bytes?$"));
    QString text = m.captured(group);
    text.replace(bytes, QStringLiteral("\\1 B"));
    return localizedNumbers(text, l.localeName());
}

QString localizedPart(const AppLocalizations& l, const QString& part);

// Free text the core appends (a decoder's message, a detail of the search): translated where it is known.
QString detail(const AppLocalizations& l, const Match& m, int group) {
    return localizedPart(l, m.captured(group));
}

Pattern line(const char* expression, ReasonTone tone, Words words) {
    return {QRegularExpression(QStringLiteral("^") + QString::fromLatin1(expression) + QStringLiteral("$")),
            tone, std::move(words)};
}

// "Framing of all 40 frames read; 3 of them were checked for other data: 2 parsed to the end of their
// slices, 1 decoded without error": the frames checked are those walked and those decoded.
QString framesChecked(const AppLocalizations& l, const Match& m) {
    const qint64 walked = count(m, 3);
    const qint64 decoded = count(m, 4);
    if (walked > 0 && decoded > 0) return l.clipReasonFramesWalked(count(m, 1), count(m, 2), walked, decoded);
    if (walked > 0) return l.clipReasonFramesAtRiskWalked(count(m, 1), count(m, 2));
    return l.clipReasonFramesAtRiskDecoded(count(m, 1), count(m, 2));
}

using enum ReasonTone;

// Whole reason lines, as the core words them.
const std::vector<Pattern>& reasonPatterns() {
    static const std::vector<Pattern> table = {
        line("Live file in the drive's folders", passed,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonLiveFile(); }),
        line("Live file in the drive's folders \\((.+)\\)", passed,
             [](const AppLocalizations& l, const Match& m) { return l.clipReasonLiveFileIn(m.captured(1)); }),
        line("Deleted directory entry matched to the clip data at its first cluster", passed,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonDeletedEntry(); }),
        line("Deleted directory entry names the clip at its first cluster", note,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonDeletedEntryNames(); }),
        line("Name read from an old directory record matched to the clip data", passed,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonOldRecord(); }),
        line("Found by its encrypted clip header; no directory entry names it", note,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonFoundByEncryptedHeader(); }),
        line("Found by its MP4 signature; no directory entry names it", note,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonFoundBySignature(); }),
        line("Reassembled from ([\\d,]+) runs of free clusters around other data; its movie index places "
             "every frame",
             note,
             [](const AppLocalizations& l, const Match& m) { return l.clipReasonReassembled(count(m, 1)); }),
        line(
            "Taken from ([\\d,]+) runs of free clusters whose join is not proven", problem,
            [](const AppLocalizations& l, const Match& m) { return l.clipReasonJoinNotProven(count(m, 1)); }),
        line("Cluster chain read from the allocation table", passed,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonChainFromTable(); }),
        line("Clusters contiguous from the first cluster", passed,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonContiguous(); }),
        line("The file's cluster chain is damaged", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonChainDamaged(); }),
        line("The file's cluster chain cannot be read from the drive; its clusters are taken as contiguous "
             "from where the chain could not be read",
             problem, [](const AppLocalizations& l, const Match&) { return l.clipReasonChainUnreadable(); }),
        line("Directory entry size and the file's own structure disagree", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonSizeDisagrees(); }),
        line("Part of its clusters now belong to live files", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonClustersNowLive(); }),
        line("The rest of the clip was not found: (.+)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonRestNotFound(detail(l, m, 1));
             }),
        line("Encrypted clip; its content can be checked once its key is available", note,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonEncryptedPending(); }),
        line("Encrypted clip header is not valid", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonEncryptedHeaderInvalid(); }),
        line("Video structure verified: (.+)", passed,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonStructureVerified(figure(l, m, 1));
             }),
        line(
            "Not proven: (.+)", problem,
            [](const AppLocalizations& l, const Match& m) { return l.clipReasonNotProven(detail(l, m, 1)); }),
        // How the frames were checked; a check that decoded them but proved nothing of their content says so.
        line("Framing of all ([\\d,]+) frames? read; ([\\d,]+) of them (?:was|were) checked for other data: "
             "(?:([\\d,]+) parsed to the end of their slices)?(?:, )?(?:([\\d,]+) decoded without error)?",
             passed, framesChecked),
        line("Framing of all ([\\d,]+) frames? read; ([\\d,]+) of them (?:was|were) checked for other data: "
             "(?:([\\d,]+) parsed to the end of their slices)?(?:, )?(?:([\\d,]+) decoded without error)?; "
             "content not proven: (.+)",
             note,
             [](const AppLocalizations& l, const Match& m) {
                 return framesChecked(l, m) + QStringLiteral("; ") +
                        l.clipReasonContentNotProven(detail(l, m, 5));
             }),
        // Lines from earlier versions of the core, still in stored projects.
        line("Framing of all ([\\d,]+) frames read; the ([\\d,]+) frames that could hide a cluster of other "
             "data parsed to the end of their slices, the other one decoded without error",
             passed,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesWalked(count(m, 1), count(m, 2) + 1, count(m, 2), 1);
             }),
        line("Framing of all ([\\d,]+) frames read; the ([\\d,]+) frames that could hide a cluster of other "
             "data parsed to the end of their slices, the ([\\d,]+) others decoded without error",
             passed,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesWalked(count(m, 1), count(m, 2) + count(m, 3), count(m, 2),
                                                 count(m, 3));
             }),
        line("Framing of all ([\\d,]+) frames read; the ([\\d,]+) frames that could hide a cluster of other "
             "data decoded without error",
             passed,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesAtRiskDecoded(count(m, 1), count(m, 2));
             }),
        line("Every frame decoded: the 1 frame without error", passed,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonEveryFrameDecoded(1); }),
        line("Frames not yet proven: (.+)", note,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesNotYetProven(detail(l, m, 1));
             }),
        line("Every frame decoded: all ([\\d,]+) without error", passed,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonEveryFrameDecoded(count(m, 1));
             }),
        line("First ([\\d,]+) of ([\\d,]+) frames? decoded without error; video units of ([\\d,]+) of "
             "[\\d,]+ frames? checked",
             passed,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFirstFramesDecoded(count(m, 1), count(m, 2), count(m, 3));
             }),
        line("Video units of ([\\d,]+) of ([\\d,]+) frames? checked; frames not decoded", note,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonUnitsChecked(count(m, 1), count(m, 2));
             }),
        line("Frames not all decoded: the check was stopped before it finished this clip", note,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonCheckStopped(); }),
        line("Frames not all decoded", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonFramesNotAllDecoded(); }),
        line("Frames not all decoded: (.+)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesNotAllDecodedWith(detail(l, m, 1));
             }),
        line("Frames decoded: ([\\d,]+) of ([\\d,]+) play from the start", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesPlayFromStart(count(m, 1), count(m, 2));
             }),
        line("Frames decoded: ([\\d,]+) of ([\\d,]+) play from the start; (.+)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesPlayFromStart(count(m, 1), count(m, 2)) + QStringLiteral("; ") +
                        detail(l, m, 3);
             }),
        line("Frames checked: ([\\d,]+) of ([\\d,]+) play from the start", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesCheckedPlayFromStart(count(m, 1), count(m, 2));
             }),
        line("Frames checked: ([\\d,]+) of ([\\d,]+) play from the start; (.+)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesCheckedPlayFromStart(count(m, 1), count(m, 2)) +
                        QStringLiteral("; ") + detail(l, m, 3);
             }),
        line("Every frame checked: ([\\d,]+) of ([\\d,]+) playable from the start", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramesCheckedPlayable(count(m, 1), count(m, 2));
             }),
        line("A full check found the video unreadable", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonFullCheckUnreadable(); }),
        line("A full check found the video unreadable: (.+)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFullCheckUnreadableWith(detail(l, m, 1));
             }),
        line("Every checked frame is intact, but (.+)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonCheckedFramesIntactBut(detail(l, m, 1));
             }),
        line("Video partly damaged: ([\\d,]+) of ([\\d,]+) frames? playable from the start", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonPartlyDamagedPlayable(count(m, 1), count(m, 2));
             }),
        line("Video partly damaged: ([\\d,]+) of ([\\d,]+) checked frames damaged", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonPartlyDamagedFrames(count(m, 1), count(m, 2));
             }),
        line("Only ([\\d,]+) of ([\\d,]+) clusters still hold its data; the rest now holds other data",
             problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonClustersLeft(count(m, 1), count(m, 2));
             }),
        line("No movie index in the clusters found; ([\\d,]+) video units of media data found", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonNoIndexInClusters(count(m, 1));
             }),
        line("No movie index: the recording was interrupted; ([\\d,]+) video units of media data found",
             problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonNoIndexInterrupted(count(m, 1));
             }),
        line("The movie index cannot be read from the drive; ([\\d,]+) video units of media data found",
             problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonIndexUnreadable(count(m, 1));
             }),
        line("The movie index is not used: (.+); ([\\d,]+) video units of media data found", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonIndexUnused(detail(l, m, 1), count(m, 2));
             }),
        line("The clip's header cannot be read from the drive: its video cannot be checked", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonHeaderUnreadable(); }),
        line("The data does not hold a readable video", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonNoVideo(); }),
        line("The data does not hold a readable video: (.+)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonNoVideoWith(detail(l, m, 1));
             }),
        line("(.+) in ([\\d,]+) places from (.+) on cannot be read from the drive", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonUnreadableIn(figure(l, m, 1), count(m, 2), figure(l, m, 3));
             }),
        line("(.+) at (.+) cannot be read from the drive", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonUnreadableAt(figure(l, m, 1), figure(l, m, 2));
             }),
    };
    return table;
}

// Parts of a line: why a check was not proven, what broke a continuation.
const std::vector<Pattern>& partPatterns() {
    static const std::vector<Pattern> table = {
        line("frames in the runs found after it do not decode", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonRunsDoNotDecode(); }),
        line("frames in the runs found after it do not check out", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonRunsDoNotCheckOut(); }),
        line("the free clusters after the live files do not continue it", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonLiveFilesDoNotContinue(); }),
        line("the framing check was cancelled after ([\\d,]+) of ([\\d,]+) frames?", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonFramingCancelled(count(m, 1), count(m, 2));
             }),
        line("decoding was cancelled after ([\\d,]+) of ([\\d,]+) frames?", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonDecodingCancelled(count(m, 1), count(m, 2));
             }),
        line("decoding stopped at its time limit after ([\\d,]+) of ([\\d,]+) frames", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonDecodingTimeLimit(count(m, 1), count(m, 2));
             }),
        line("the scan's time for decoding ran out after ([\\d,]+) of ([\\d,]+) frames", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonScanTimeRanOut(count(m, 1), count(m, 2));
             }),
        line("the scan's budget of decoded pictures ran out after ([\\d,]+) of ([\\d,]+) frames?", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonPictureBudgetRanOut(count(m, 1), count(m, 2));
             }),
        line("the scan's budget of decoded pictures ran out before this clip", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonPictureBudgetBefore(); }),
        line("the scan's budget for searching free clusters ran out before it", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonJoinBudgetBefore(); }),
        line("not checked: the check ran out of time", problem,
             [](const AppLocalizations& l, const Match&) { return l.clipReasonOutOfTime(); }),
        line("the ([\\d,]+) frames that could hide a cluster of other data decoded, but no walk of their "
             "slices proves their content",
             problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonAtRiskNotWalked(count(m, 1));
             }),
        line("the 1 frame that could hide a cluster of other data decoded, but no walk of its slices proves "
             "its content",
             problem, [](const AppLocalizations& l, const Match&) { return l.clipReasonAtRiskNotWalked(1); }),
        line("the index claims ([\\d,]+) samples, more than the ([\\d,]+) that are read", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonIndexClaimsMore(count(m, 1), count(m, 2));
             }),
        line("more than ([\\d,]+) units in a frame: not checked", problem,
             [](const AppLocalizations& l, const Match& m) { return l.clipReasonTooManyUnits(count(m, 1)); }),
        line("the picture is too large: (\\d+x\\d+) \\(at most (\\d+x\\d+)\\)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonPictureTooLarge(m.captured(1), m.captured(2));
             }),
        line("the decoder cannot open it: (.+)", problem,
             [](const AppLocalizations& l, const Match& m) {
                 return l.clipReasonDecoderCannotOpen(detail(l, m, 1));
             }),
    };
    return table;
}

const Pattern* matching(const std::vector<Pattern>& table, const QString& text, Match& match) {
    for (const Pattern& p : table) {
        match = p.expression.match(text);
        if (match.hasMatch()) return &p;
    }
    return nullptr;
}

QString localizedPart(const AppLocalizations& l, const QString& part) {
    Match match;
    if (const Pattern* p = matching(partPatterns(), part, match)) return p->words(l, match);
    // A part made of parts: "decoding was cancelled after 3 of 9 frames; no frame decodes".
    const qsizetype split = part.indexOf(QStringLiteral("; "));
    if (split > 0) {
        const QString head = part.left(split);
        if (matching(partPatterns(), head, match))
            return localizedPart(l, head) + QStringLiteral("; ") + localizedPart(l, part.mid(split + 2));
    }
    return part;
}

// Words that say a check failed or did not finish, for lines the table does not know.
bool soundsLikeAProblem(const QString& reason) {
    static const QRegularExpression words(
        QStringLiteral("MISSING|cannot be read|could not be read|can't be read|unreadable|\\bfail|not proven|"
                       "Not proven|\\bstopped\\b|cancelled|damaged|corrupt|not found|not valid|invalid|"
                       "do(es)? not decode|not all decoded|ran out|disagree"));
    return words.match(reason).hasMatch();
}

}  // namespace

ReasonTone reasonTone(const QString& reason) {
    // The catalogue's rule stays: MISSING in capitals is a missing part, whatever else the line says.
    if (reason.contains(QLatin1String("MISSING"))) return problem;
    Match match;
    if (const Pattern* p = matching(reasonPatterns(), reason, match)) return p->tone;
    return soundsLikeAProblem(reason) ? problem : passed;
}

bool anyProblemReason(const QStringList& reasons) {
    for (const QString& reason : reasons)
        if (reasonTone(reason) == problem) return true;
    return false;
}

bool leavesClipUnproven(const QString& reason) {
    return reason.startsWith(QLatin1String("Frames not yet proven: ")) ||
           reason ==
               QLatin1String("Frames not all decoded: the check was stopped before it finished this clip") ||
           (reason.startsWith(QLatin1String("Framing of all ")) &&
            reason.contains(QLatin1String("; content not proven: ")));
}

bool anyProblemOrUnprovenReason(const QStringList& reasons) {
    for (const QString& reason : reasons)
        if (reasonTone(reason) == problem || leavesClipUnproven(reason)) return true;
    return false;
}

QString localizedReason(const AppLocalizations& messages, const QString& reason) {
    Match match;
    if (const Pattern* p = matching(reasonPatterns(), reason, match)) return p->words(messages, match);
    return reason;
}
