// The clips grid with 40,000 clips: opening it, Ctrl+A, applying one chunk of thumbnails, scrolling and
// the peak memory.
// Prints milliseconds; run with QT_QPA_PLATFORM=offscreen.
#include <sys/resource.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <cstdio>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/visit_cancellation.h"
#include "screens/clips_grid_screen.h"
#include "state/provider_scope.h"

namespace {

void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    state::ProviderScope scope({visitCancellationProvider.overrideWithValue(
        VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}})});
    auto& notifier = state::notifierOf(scope.container(), appStateProvider);
    constexpr int kClips = 40'000;
    QList<RecoveredClip> clips;
    clips.reserve(kClips);
    const QDateTime start(QDate(2024, 5, 1), QTime(0, 0), Qt::UTC);
    for (int i = 0; i < kClips; ++i) {
        RecoveredClip c;
        c.id = QStringLiteral("clip-%1").arg(i);
        c.filename = QStringLiteral("clip-%1.mp4").arg(i);
        c.size = 30'000'000;
        c.origin = QStringLiteral("deleted");
        c.resultDisposition = QStringLiteral("recoverable");
        c.cameraPosition = CameraPosition::Value(i % 4);
        c.factTime = start.addSecs(60 * (i / 4));
        c.timeBasis = QStringLiteral("utc");
        c.confidence = RecoveryConfidence{80, {}};
        clips.append(c);
    }
    QImage image(320, 180, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");

    notifier.openProject(Project::create(QStringLiteral("bench"), QStringLiteral("Bench"),
                                         QStringLiteral("/images/bench.img"), ProjectSource::image));
    QElapsedTimer timer;
    timer.start();
    notifier.setRecoveredClips(clips);
    notifier.finishProcessing();
    ClipsGridScreen screen;
    screen.resize(1280, 800);
    screen.show();
    settle();
    screen.grab();
    const qint64 openMs = timer.restart();

    screen.view()->setFocus();
    QTest::keyClick(screen.view(), Qt::Key_A, Qt::ControlModifier);
    settle();
    const qint64 selectMs = timer.restart();
    screen.grab();
    const qint64 selectFrameMs = timer.restart();

    // A chunk as the thumbnail pass delivers it, for cards on screen; the first frame after it
    // decodes those pictures.
    QHash<QString, std::optional<QByteArray>> chunk;
    for (int i = 0; i < 24; ++i) chunk.insert(std::as_const(clips)[i].id, jpeg);
    timer.restart();
    notifier.updateClipThumbnails(chunk);
    settle();
    const qint64 chunkMs = timer.restart();
    screen.grab();
    const qint64 chunkFrameMs = timer.restart();

    // Scrolling a page at a time: each step's event-loop time, its frame painted included.
    QScrollBar* bar = screen.view()->verticalScrollBar();
    double worstScroll = 0, totalScroll = 0;
    constexpr int kSteps = 40;
    QElapsedTimer step;
    for (int i = 0; i < kSteps; ++i) {
        step.start();
        bar->setValue(bar->value() + bar->pageStep());
        settle();
        screen.grab();
        const double ms = double(step.nsecsElapsed()) / 1e6;
        worstScroll = std::max(worstScroll, ms);
        totalScroll += ms;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("clips: %d selected: %lld\n", kClips, qlonglong(notifier.state().selectedClipIds.size()));
    std::printf("open grid (first frame painted): %lld ms (target < 2000 ms)\n", openMs);
    std::printf("Ctrl+A: %lld ms, its frame %lld ms (target < 50 ms)\n", selectMs, selectFrameMs);
    std::printf(
        "a chunk of 24 thumbnails applied: %lld ms (target < 16 ms), its frame decoding them %lld ms\n",
        chunkMs, chunkFrameMs);
    std::printf("scrolling a page: worst frame %.1f ms, mean %.1f ms (target < 16 ms)\n", worstScroll,
                totalScroll / kSteps);
    std::printf("peak memory: %.0f MB (target < 1500 MB)\n", double(usage.ru_maxrss) / 1024.0);
    return 0;
}
