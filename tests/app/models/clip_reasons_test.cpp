#include "models/clip_reasons.h"

#include <gtest/gtest.h>

#include <memory>

#include "app_localizations.h"
#include "models/recovered_clip.h"
#include "qt_printers.h"

namespace {

std::unique_ptr<AppLocalizations> catalogue(const QString& locale) {
    return lookupAppLocalizations(AppLocale::fromTag(locale));
}

// The core's reason lines as it words them, what each says, and a catalogue's words for them with the
// figures carried over.
TEST(ClipReasons, EachCoreLineHasItsToneAndItsWordsInEveryLanguage) {
    const auto en = catalogue("en");
    const auto de = catalogue("de");
    const auto zh = catalogue("zh");
    using enum ReasonTone;
    struct Case {
        QString line;
        ReasonTone tone;
        QString english;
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
        {"Frames not all decoded: the check was stopped before it finished this clip", problem,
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
        {"Video units of 96 of 2,160 frames checked; frames not decoded", note,
         "Video units checked in 96 of 2160 frames; frames not decoded",
         "Videoeinheiten in 96 von 2160 Bildern geprüft; Bilder nicht dekodiert"},
        {"Found by its MP4 signature; no directory entry names it", note,
         "Found by its MP4 signature; no directory entry names it",
         "An seiner MP4-Signatur erkannt; kein Verzeichniseintrag nennt ihn"},
        // Lines the catalogue does not know stay as the core wrote them, and say by their words what they
        // are.
        {"The read failed at sector 7", problem, "The read failed at sector 7",
         "The read failed at sector 7"},
        {"moov atom MISSING", problem, "moov atom MISSING", "moov atom MISSING"},
        {"mdat partly missing", passed, "mdat partly missing", "mdat partly missing"},
        {"ftyp box present", passed, "ftyp box present", "ftyp box present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        EXPECT_EQ(reasonTone(c.line), c.tone);
        EXPECT_EQ(localizedReason(*en, c.line), c.english);
        EXPECT_EQ(localizedReason(*de, c.line), c.german);
        if (c.english != c.line || c.german != c.line) {
            EXPECT_NE(localizedReason(*zh, c.line), c.line);
        }
    }
}

// A problem among the reasons caps the score shown at what the core gives a partial clip; the core's own
// lower score stays.
TEST(ClipReasons, AProblemCapsTheShownScore) {
    struct Case {
        int score;
        QStringList reasons;
        int shown;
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
        EXPECT_EQ(confidence.score, c.score);
    }
}

}  // namespace
