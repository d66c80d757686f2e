/*
 * Runs the core's English reason lines through reasonTone and localizedReason and compares tone
 * and wording with a fixed table, then checks how such lines pull down the score a clip shows. The
 * first test gives each row to catalogues in three languages. The second builds a
 * RecoveryConfidence from a raw score and a list of lines and reads back the shown score and the
 * level. Both depend on the literal text of the lines, so a change in the core's wording has to be
 * followed in these rows. Each row is checked on its own, and the tests share no state.
 */
#include "models/clip_reasons.h"

#include <gtest/gtest.h>

#include <memory>

#include "app_localizations.h"
#include "models/recovered_clip.h"
#include "qt_printers.h"

namespace {

// Hands the caller sole ownership of the catalogue, which has to outlive the references passed to
// localizedReason. The test dereferences the pointer directly, so a tag given here must be one the
// lookup has a catalogue for.
std::unique_ptr<AppLocalizations> catalogue(const QString& locale) {
    return lookupAppLocalizations(AppLocale::fromTag(locale));
}

// The core's reason lines as it words them, what each says, and a catalogue's words for them with the
// figures carried over.
TEST(ClipReasons, EachCoreLineHasItsToneAndItsWordsInEveryLanguage) {
    // English and German are compared word for word with the table. Chinese has no column there;
    // the loop only asks whether its words differ from the core's.
    const auto en = catalogue("en");
    const auto de = catalogue("de");
    const auto zh = catalogue("zh");
    using enum ReasonTone;
    // The rows fill this struct by position, so a field added in the middle shifts the values of
    // every row. Where a catalogue leaves the core's line alone, the row repeats the line in full,
    // and the Chinese check in the loop depends on that repetition.
    struct Case {
        // Has to match the core's output character for character, with its grouping commas and its
        // singular and plural forms. Counts arrive as 1,800 and leave as 1800 in both languages,
        // and a bare byte count changes its unit word: 512 bytes becomes 512 B. A picture size
        // such as 16000x8000 passes through as it is.
        QString line;
        // The opening words alone do not settle the tone. "Frames not all decoded" is a note when
        // the check was stopped, but a problem when the decoder cannot open the clip. A framing
        // line that would otherwise pass becomes a note once it ends with "content not proven".
        // Among the lines without a translation, "The read failed at sector 7" and "moov atom
        // MISSING" are problems, while "mdat partly missing" passes.
        ReasonTone tone;
        // Often not a copy of the line, because the English catalogue rewords it too. Framing
        // lines that speak of "the others" give two separate counts, which are summed: 19 parsed
        // and 4 others make 23, and 1 parsed with the other one makes 2. Lines with "of them"
        // already state the total, so 40 stays 40 beside 39 parsed and 1 decoded. When only one
        // kind occurs, as with 64 parsed out of 64, the text says "all" instead of giving a
        // breakdown.
        QString english;
        // Sizes get a decimal comma, so 12.3 MB becomes 12,3 MB. Translation can stop partway: in
        // "Not proven: something new" the prefix is known and becomes "Nicht bewiesen", while the
        // unknown rest stays in English behind it. Lines that are not known at all keep their
        // English text as a whole.
        QString german;
    } cases[] = {
        {"Live file in the drive's folders (SentryClips)", passed,
         "Live file in the drive's folders (SentryClips)",
         "Vorhandene Datei in den Ordnern des Laufwerks (SentryClips)"},
        {"32 KiB at 12.3 MB cannot be read from the drive", problem,
         "32 KiB at 12.3 MB cannot be read from the drive",
         "32 KiB bei 12,3 MB können nicht vom Laufwerk gelesen werden"},
        {"1.5 MiB in 3 places from 700 kB on cannot be read from the drive", problem,
         "1.5 MiB in 3 places from 700 kB on cannot be read from the drive",
         "1,5 MiB an 3 Stellen ab 700 kB können nicht vom Laufwerk gelesen werden"},
        {"Frames not all decoded: the check was stopped before it finished this clip", note,
         "Not proven: the check was stopped before it finished this clip",
         "Nicht bewiesen: Die Prüfung wurde angehalten, bevor sie diesen Clip abgeschlossen hatte"},
        {"Not proven: decoding was cancelled after 3 of 1,800 frames", problem,
         "Not proven: decoding was cancelled after 3 of 1800 frames",
         "Nicht bewiesen: das Dekodieren wurde nach 3 von 1800 Bildern abgebrochen"},
        {"Not proven: something new", problem, "Not proven: something new", "Nicht bewiesen: something new"},
        // Counts that add up: the frames at risk are those walked and those decoded.
        {"Framing of all 1,080 frames read; the 19 frames that could hide a cluster of other data parsed to "
         "the "
         "end of their slices, the 4 others decoded without error",
         passed,
         "Framing of all frames read (1080); frames that could hide other data: 23, of which 19 parsed to "
         "the "
         "end of their slices and 4 decoded without error",
         "Rahmung aller Bilder gelesen (1080); Bilder, die andere Daten verbergen könnten: 23, davon 19 bis "
         "zum "
         "Ende ihrer Slices geparst und 4 fehlerfrei dekodiert"},
        {"Framing of all 108 frames read; the 1 frames that could hide a cluster of other data parsed to the "
         "end of their slices, the other one decoded without error",
         passed,
         "Framing of all frames read (108); frames that could hide other data: 2, of which 1 parsed to the "
         "end "
         "of their slices and 1 decoded without error",
         "Rahmung aller Bilder gelesen (108); Bilder, die andere Daten verbergen könnten: 2, davon 1 bis zum "
         "Ende ihrer Slices geparst und 1 fehlerfrei dekodiert"},
        // The card's word for a clip put back together.
        {"Reassembled from 3 runs of free clusters around other data; its movie index places every frame",
         note,
         "Repaired by reassembly from free-cluster runs around other data (runs: 3); its movie index places "
         "every frame",
         "Durch Zusammensetzen repariert aus freien Cluster-Abschnitten um andere Daten (Abschnitte: 3); "
         "sein "
         "Filmindex ordnet jedes Bild zu"},
        {"Taken from 2 runs of free clusters whose join is not proven", problem,
         "Taken from free-cluster runs (runs: 2) whose join is not proven",
         "Aus freien Cluster-Abschnitten entnommen (Abschnitte: 2), deren Verbindung nicht bewiesen ist"},
        {"The rest of the clip was not found: frames in the runs found after it do not decode", problem,
         "The rest of the clip was not found: frames in the runs found after it do not decode",
         "Der Rest des Clips wurde nicht gefunden: Bilder in den danach gefundenen Abschnitten lassen sich "
         "nicht "
         "dekodieren"},
        // A live clip: its first frames decoded, the framing of a spread of them read.
        {"First 4 of 2,160 frames decoded without error; video units of 96 of 2,160 frames checked", passed,
         "First 4 frames decoded without error; video units checked in 96 of 2160 frames",
         "Erste 4 Bilder fehlerfrei dekodiert; Videoeinheiten in 96 von 2160 Bildern geprüft"},
        {"Video units of 96 of 2,160 frames checked; frames not decoded", note,
         "Video units checked in 96 of 2160 frames; frames not decoded",
         "Videoeinheiten in 96 von 2160 Bildern geprüft; Bilder nicht dekodiert"},
        {"Found by its MP4 signature; no directory entry names it", note,
         "Found by its MP4 signature; no directory entry names it",
         "An seiner MP4-Signatur erkannt; kein Verzeichniseintrag nennt ihn"},
        // The frame check as the core words it now: the frames checked are those walked and those
        // decoded, one frame in the singular.
        {"Framing of all 40 frames read; 40 of them were checked for other data: 39 parsed to the end of "
         "their slices, 1 decoded without error",
         passed,
         "Framing of all frames read (40); frames that could hide other data: 40, of which 39 parsed to the "
         "end of their slices and 1 decoded without error",
         "Rahmung aller Bilder gelesen (40); Bilder, die andere Daten verbergen könnten: 40, davon 39 bis "
         "zum "
         "Ende ihrer Slices geparst und 1 fehlerfrei dekodiert"},
        {"Framing of all 40 frames read; 1 of them was checked for other data: 1 decoded without error",
         passed,
         "Framing of all frames read (40); frames that could hide other data: 1, all decoded without error",
         "Rahmung aller Bilder gelesen (40); Bilder, die andere Daten verbergen könnten: 1, alle fehlerfrei "
         "dekodiert"},
        {"Framing of all 2,160 frames read; 64 of them were checked for other data: 64 parsed to the end of "
         "their slices",
         passed,
         "Framing of all frames read (2160); frames that could hide other data: 64, all parsed to the end of "
         "their slices",
         "Rahmung aller Bilder gelesen (2160); Bilder, die andere Daten verbergen könnten: 64, alle bis zum "
         "Ende ihrer Slices geparst"},
        {"Framing of all 70 frames read; 70 of them were checked for other data: 70 decoded without error; "
         "content not proven: the 70 frames that could hide a cluster of other data decoded, but no walk of "
         "their slices proves their content",
         note,
         "Framing of all frames read (70); frames that could hide other data: 70, all decoded without error; "
         "content not proven: frames that could hide other data: 70, decoded, but no walk of their slices "
         "proves their content",
         "Rahmung aller Bilder gelesen (70); Bilder, die andere Daten verbergen könnten: 70, alle fehlerfrei "
         "dekodiert; Inhalt nicht bewiesen: Bilder, die andere Daten verbergen könnten: 70, dekodiert, aber "
         "kein Durchlauf ihrer Slices beweist ihren Inhalt"},
        {"Every frame decoded: the 1 frame without error", passed, "Every frame decoded without error (1)",
         "Jedes Bild fehlerfrei dekodiert (1)"},
        {"Video units of 1 of 1 frame checked; frames not decoded", note,
         "Video units checked in 1 of 1 frames; frames not decoded",
         "Videoeinheiten in 1 von 1 Bildern geprüft; Bilder nicht dekodiert"},
        // A check that did not finish proves nothing either way.
        {"Frames not yet proven: not checked: the check ran out of time", note,
         "Frames not yet proven: not checked: the check ran out of time",
         "Bilder noch nicht bewiesen: nicht geprüft: Der Prüfung ist die Zeit ausgegangen"},
        {"Frames not yet proven: the scan's budget of decoded pictures ran out after 0 of 10 frames", note,
         "Frames not yet proven: the scan's budget of decoded pictures ran out after 0 of 10 frames",
         "Bilder noch nicht bewiesen: das Budget des Scans für dekodierte Bilder war nach 0 von 10 Bildern "
         "aufgebraucht"},
        {"Frames not yet proven: the scan's budget of decoded pictures ran out before this clip", note,
         "Frames not yet proven: the scan's budget of decoded pictures ran out before this clip",
         "Bilder noch nicht bewiesen: das Budget des Scans für dekodierte Bilder war vor diesem Clip "
         "aufgebraucht"},
        {"Frames not yet proven: more than 4,096 units in a frame: not checked", note,
         "Frames not yet proven: more than 4096 units in a frame: not checked",
         "Bilder noch nicht bewiesen: mehr als 4096 Einheiten in einem Bild: nicht geprüft"},
        {"Frames checked: 3 of 40 play from the start", problem,
         "Frames checked: 3 of 40 play from the start", "Bilder geprüft: 3 von 40 spielen ab dem Anfang"},
        {"Frames not all decoded: the decoder cannot open it: the picture is too large: 16000x8000 (at most "
         "4096x4096)",
         problem,
         "Not proven: frames not all decoded: the decoder cannot open it: the picture is too large: "
         "16000x8000 (at most 4096x4096)",
         "Nicht bewiesen: nicht alle Bilder dekodiert: der Decoder kann es nicht öffnen: das Bild ist zu "
         "groß: 16000x8000 (höchstens 4096x4096)"},
        // A worn drive: what cannot be read is never a passed check.
        {"Deleted directory entry names the clip at its first cluster", note,
         "Deleted directory entry names the clip at its first cluster",
         "Gelöschter Verzeichniseintrag nennt den Clip an seinem ersten Cluster"},
        {"The clip's header cannot be read from the drive: its video cannot be checked", problem,
         "The clip's header cannot be read from the drive: its video cannot be checked",
         "Der Header des Clips kann nicht vom Laufwerk gelesen werden: Sein Video kann nicht geprüft werden"},
        {"The movie index cannot be read from the drive; 1,204 video units of media data found", problem,
         "The movie index cannot be read from the drive; video units of media data found: 1204",
         "Der Filmindex kann nicht vom Laufwerk gelesen werden; gefundene Videoeinheiten der Mediendaten: "
         "1204"},
        {"The file's cluster chain cannot be read from the drive; its clusters are taken as contiguous from "
         "where the chain could not be read",
         problem,
         "The file's cluster chain cannot be read from the drive; its clusters are taken as contiguous from "
         "where the chain could not be read",
         "Die Cluster-Kette der Datei kann nicht vom Laufwerk gelesen werden; ab der unlesbaren Stelle "
         "werden "
         "ihre Cluster als zusammenhängend angenommen"},
        {"6 KiB at 0 bytes cannot be read from the drive", problem,
         "6 KiB at 0 B cannot be read from the drive",
         "6 KiB bei 0 B können nicht vom Laufwerk gelesen werden"},
        {"1 KiB in 2 places from 512 bytes on cannot be read from the drive", problem,
         "1 KiB in 2 places from 512 B on cannot be read from the drive",
         "1 KiB an 2 Stellen ab 512 B können nicht vom Laufwerk gelesen werden"},
        // Hostile input: a limit is told as a limit.
        {"The movie index is not used: the index claims 8388609 samples, more than the 8388608 that are "
         "read; 0 video units of media data found",
         problem,
         "The movie index is not used: the index claims 8388609 samples, more than the 8388608 that are "
         "read; video units of media data found: 0",
         "Der Filmindex wird nicht verwendet: der Index nennt 8388609 Samples, mehr als die 8388608, die "
         "gelesen werden; gefundene Videoeinheiten der Mediendaten: 0"},
        {"The rest of the clip was not found: the scan's budget for searching free clusters ran out before "
         "it",
         problem,
         "The rest of the clip was not found: the scan's budget for searching free clusters ran out before "
         "it",
         "Der Rest des Clips wurde nicht gefunden: das Budget des Scans für die Suche in freien Clustern war "
         "vorher aufgebraucht"},
        // Lines the catalogue does not know stay as the core wrote them, and say by their words what they
        // are.
        {"The read failed at sector 7", problem, "The read failed at sector 7",
         "The read failed at sector 7"},
        {"moov atom MISSING", problem, "moov atom MISSING", "moov atom MISSING"},
        {"mdat partly missing", passed, "mdat partly missing", "mdat partly missing"},
        {"ftyp box present", passed, "ftyp box present", "ftyp box present"},
    };
    // The checks in the loop are EXPECTs, so a failing row does not hide the rows after it and one
    // run reports all the wording that has drifted.
    for (const Case& c : cases) {
        // A failed comparison prints only the values compared; the trace adds the core's line and
        // so tells which row it was.
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(reasonTone(c.line), c.tone);
        EXPECT_EQ(localizedReason(*en, c.line), c.english);
        EXPECT_EQ(localizedReason(*de, c.line), c.german);
        // An expected text that differs from the core's line proves that the line is known, so
        // Chinese must change it as well. One differing language is enough: for "The clip's header
        // cannot be read from the drive" the English equals the line and only the German differs.
        // Rows such as "moov atom MISSING" have equal texts throughout and are skipped. The
        // Chinese wording itself is not compared, only that it is no longer the input.
        if (c.english != c.line || c.german != c.line) {
            EXPECT_NE(localizedReason(*zh, c.line), c.line);
        }
    }
}

// A problem among the reasons caps the score shown at what the core gives a partial clip; the core's own
// lower score stays.
TEST(ClipReasons, AProblemCapsTheShownScore) {
    struct Case {
        // The core's own figure, before any cap. The cap works as a minimum with 60: 97 and 90
        // come down to 60, while 30 is already below it and stays 30.
        int score;
        // Tone alone does not decide the cap. In the first test the lines about a stopped check, a
        // check out of time and content not proven are notes, yet each brings 90 down to 60 here.
        // The reassembly line is a note too and leaves 80 as it is. One capping line is enough
        // even beside a passed one: the live file with a read error goes from 97 to 60.
        QStringList reasons;
        int shown;
        // Follows from the shown score, not the raw one. A capped 97 shows 60, which lies in the
        // low band from 40 to 64, although 97 by itself is high.
        ConfidenceLevel level;
    } cases[] = {
        {97, {"Live file in the drive's folders"}, 97, ConfidenceLevel::high},
        {97,
         {"Live file in the drive's folders", "32 KiB at 12.3 MB cannot be read from the drive"},
         60,
         ConfidenceLevel::low},
        {90,
         {"Frames not all decoded: the check was stopped before it finished this clip"},
         60,
         ConfidenceLevel::low},
        {90, {"Frames not yet proven: not checked: the check ran out of time"}, 60, ConfidenceLevel::low},
        {90,
         {"Framing of all 70 frames read; 70 of them were checked for other data: 70 decoded without error; "
          "content not proven: the 70 frames that could hide a cluster of other data decoded, but no walk of "
          "their slices proves their content"},
         60,
         ConfidenceLevel::low},
        {97,
         {"Framing of all 40 frames read; 1 of them was checked for other data: 1 decoded without error"},
         97,
         ConfidenceLevel::high},
        {30, {"Video partly damaged: 3 of 40 frames playable from the start"}, 30, ConfidenceLevel::veryLow},
        {80,
         {"Reassembled from 3 runs of free clusters around other data; its movie index places every frame"},
         80,
         ConfidenceLevel::medium},
    };
    for (const Case& c : cases) {
        const RecoveryConfidence confidence{c.score, c.reasons};
        EXPECT_EQ(confidence.shownScore(), c.shown) << c.reasons.join(" | ").toStdString();
        EXPECT_EQ(confidence.level(), c.level) << c.reasons.join(" | ").toStdString();
        // Read after both calls to show that the cap affects only what is displayed: the core's 97
        // is still 97 when 60 was shown.
        EXPECT_EQ(confidence.score, c.score);
    }
}

}  // namespace
