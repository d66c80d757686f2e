// Prints how long the application's logic takes with a large project; no core needed.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "services/native_bridge/native_bridge.h"
#include "state/provider_container.h"

namespace {

// Also the modulus for the thumbnail ids below; ids run from clip-0 to clip-39999.
constexpr int kClips = 40000;

// Builds the same records on every run, six cameras to a minute. Clip 13 falls in minute 2, so its
// stamp is 2024-01-01_00-02-00; it gets camera 1, the folder SavedClips and the offset
// 520,000,000. The six clips of a minute are spread over the three folders, two in each.
QList<core_bridge::RecoveredClip> coreClips() {
    static const char* folders[] = {"RecentClips", "SavedClips", "SentryClips"};
    QList<core_bridge::RecoveredClip> clips;
    clips.reserve(kClips);
    for (int i = 0; i < kClips; ++i) {
        core_bridge::RecoveredClip c;
        c.id = QStringLiteral("clip-%1").arg(i);
        c.diskOffset = quint64(i) * 40'000'000ULL;
        // The largest size, 38,039,999, stays below the 40,000,000 step between offsets, so no two
        // clips overlap.
        c.size = 38'000'000ULL + i;
        c.cameraPosition = core_bridge::CameraPosition(i % 6);
        const int minute = i / 6;
        const QString stamp = QDateTime(QDate(2024, 1, 1), QTime(0, 0))
                                  .addSecs(qint64(minute) * 60)
                                  .toString("yyyy-MM-dd_HH-mm-ss");
        c.filename = stamp + QStringLiteral("-front.mp4");
        c.folder = QString::fromLatin1(folders[i % 3]);
        c.sourcePath = QStringLiteral("TeslaCam/") + *c.folder + QLatin1Char('/') + stamp;
        c.confidence = core_bridge::RecoveryConfidence{90, {QStringLiteral("intact moov")}};
        // Every fourth clip is deleted and every tenth carries evidence, so clip 20 has both and
        // clip 13 neither.
        c.facts.origin = i % 4 ? QStringLiteral("live") : QStringLiteral("deleted");
        c.facts.assessment = QStringLiteral("intact");
        c.facts.evidence = i % 10 ? QStringLiteral("[]") : QStringLiteral("[\"fat_chain_reassembly\"]");
        c.facts.nameSource = QStringLiteral("directory_entry");
        c.facts.timestampText = stamp;
        c.facts.timeBasis = QStringLiteral("local_wall");
        clips.append(c);
    }
    return clips;
}

double ms(const QElapsedTimer& t) { return double(t.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const auto records = coreClips();
    QList<core_bridge::ClipResultDisposition> dispositions;
    for (const auto& c : records) dispositions.append({c.id, QStringLiteral("recoverable")});

    state::ProviderContainer container;
    auto& appState = state::notifierOf(container, appStateProvider);
    appState.openProject(Project::create(QStringLiteral("@scope-v1-bench"), QStringLiteral("Bench"),
                                         QStringLiteral("/images/bench.img")));
    // Started after the records and dispositions exist, so the load time covers only the
    // conversion and the hand-over to the state.
    QElapsedTimer t;
    t.start();
    const auto clips = convertCoreClipsWithDispositions(records, dispositions);
    appState.setRecoveredClips(clips);
    const double load = ms(t);

    // The grid's views listen while the pictures arrive, as they do on screen.
    auto visible = container.listen(visibleClipsProvider, [](const SameClipList*, const SameClipList&) {});
    // The callbacks are empty and add no work of their own to the timings.
    auto events =
        container.listen(groupedClipEventsProvider, [](const QList<ClipEvent>*, const QList<ClipEvent>&) {});
    // One 12 KiB buffer serves all thumbnails; QByteArray shares its data, so inserting it does
    // not copy the bytes.
    const QByteArray jpeg(12 * 1024, '\xff');
    // The first chunk after a list arrives is timed apart: it is the one that meets fresh memory.
    double firstChunk = 0, worstChunk = 0, totalChunks = 0;
    const int chunks = 50;
    for (int n = 0; n < chunks; ++n) {
        // Ids step by 31 to scatter the updates over the list: chunk 0 covers 0, 31 and so on to
        // 713. The last index is 1199 * 31 = 37169, below 40000, so no clip comes twice. The chunk
        // is filled before the timer restarts and its making is not counted.
        ThumbnailResults chunk;
        for (int i = 0; i < 24; ++i)
            chunk.insert(QStringLiteral("clip-%1").arg((n * 24 + i) * 31 % kClips), jpeg);
        t.restart();
        appState.updateClipThumbnails(chunk);
        const double one = ms(t);
        // Kept out of both the worst value and the total, which is why the mean divides by chunks
        // - 1, here 49.
        if (n == 0) {
            firstChunk = one;
            continue;
        }
        worstChunk = std::max(worstChunk, one);
        totalChunks += one;
    }
    t.restart();
    // clips is the list as first loaded, before a picture arrived, so the merge has the thumbnails
    // held in the state to carry over.
    const auto fresh = withFreshFacts(appState.state().recoveredClips, clips);
    const double merge = ms(t);
    t.restart();
    appState.setRecoveredClips(fresh);
    // Both reads belong inside the timed stretch: they make sure the derived views are up to date
    // before the clock is read.
    const auto shown = container.read(visibleClipsProvider).clips.size();
    const auto grouped = container.read(groupedClipEventsProvider).size();
    const double views = ms(t);
    t.restart();
    auto& options = state::notifierOf(container, clipsViewOptionsProvider);
    options.setFolder(ClipFolderFilter::sentry);
    const auto sentryEvents = container.read(groupedClipEventsProvider).size();
    const double filtered = ms(t);

    // New times for every clip (a minute later): nothing of the earlier grouping can be kept.
    options.setFolder(ClipFolderFilter::all);
    // The edits go to a separate list and are finished before the timer restarts, so they are not
    // part of the measured time.
    QList<RecoveredClip> later = appState.state().recoveredClips.toList();
    for (RecoveredClip& clip : later) {
        // Dereferenced directly, which relies on each clip having a readable time; coreClips gives
        // them all a full stamp. QDateTime carries a 23:59 clip over into the next day.
        const auto wall = clip.wallReading();
        const QDateTime next = QDateTime(wall->first, wall->second, Qt::UTC).addSecs(60);
        clip.timestampText = next.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
        clip.sourcePath = *clip.sourcePath + QStringLiteral("+1");
    }
    const ClipList laterRows(std::move(later));
    t.restart();
    appState.setRecoveredClips(laterRows);
    const auto regrouped = container.read(groupedClipEventsProvider).size();
    const double retimed = ms(t);

    std::printf("clips: %d (visible %lld, events %lld, sentry events %lld)\n", kClips, qlonglong(shown),
                qlonglong(grouped), qlonglong(sentryEvents));
    std::printf("convert + load into the state: %.1f ms (target < 1000 ms)\n", load);
    std::printf("first thumbnail chunk of 24 after the list arrived: %.2f ms (target < 16 ms)\n", firstChunk);
    std::printf("each later chunk of 24 applied: worst %.2f ms, mean %.2f ms (target < 16 ms)\n", worstChunk,
                totalChunks / (chunks - 1));
    std::printf("fresh facts merged with the thumbnails held: %.1f ms\n", merge);
    std::printf(
        "derived views after new clip facts: %.1f ms; after a folder filter: %.1f ms (target < 50 ms)\n",
        views, filtered);
    std::printf(
        "derived views after new times for every clip (grouped anew, %lld events): %.1f ms (target < 50 "
        "ms)\n",
        qlonglong(regrouped), retimed);
    // The targets are printed beside the timings and not compared with them, so a slow run exits
    // with 0 as well.
    return 0;
}
