// The clips grid with 40,000 clips: opening it, Ctrl+A, applying one chunk of thumbnails, scrolling and
// the peak memory.
// A frame is timed the way the event loop paints it: from the input until the grid's viewport has been
// painted through the loop. Idle time between inputs is run pass by pass and its longest pass printed,
// so work moved there is still measured.
// Prints milliseconds; run with QT_QPA_PLATFORM=offscreen.
#include <sys/resource.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QPainter>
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

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

// Counts the paints of the grid's viewport.
class PaintCounter : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Runs the event loop until the viewport has painted once more than `before`; the time since `started`.
double untilPainted(const PaintCounter& counter, int before, const QElapsedTimer& started) {
    while (counter.paints == before && started.elapsed() < 5000) QCoreApplication::processEvents();
    return msSince(started);
}

struct Idle {
    double longestPass = 0;
    int paints = 0;
};

// Runs the event loop for a while, one pass at a time, as it runs between a user's inputs.
Idle idle(const PaintCounter& counter, int ms) {
    Idle out;
    const int before = counter.paints;
    QElapsedTimer total;
    total.start();
    while (total.elapsed() < ms) {
        QElapsedTimer pass;
        pass.start();
        QCoreApplication::processEvents();
        out.longestPass = std::max(out.longestPass, msSince(pass));
    }
    out.paints = counter.paints - before;
    return out;
}

struct Frames {
    double worst = 0, total = 0, longestIdlePass = 0;
    int count = 0;
    void add(double ms) {
        worst = std::max(worst, ms);
        total += ms;
        ++count;
    }
    double mean() const { return count ? total / count : 0; }
};

// A page of scrolling at a time; with idle time between the steps, or none as in a fling.
Frames scroll(QScrollBar* bar, const PaintCounter& counter, int steps, int idleMs) {
    Frames frames;
    for (int i = 0; i < steps; ++i) {
        QElapsedTimer step;
        step.start();
        const int before = counter.paints;
        bar->setValue(bar->value() + bar->pageStep());
        frames.add(untilPainted(counter, before, step));
        if (idleMs > 0)
            frames.longestIdlePass = std::max(frames.longestIdlePass, idle(counter, idleMs).longestPass);
    }
    return frames;
}

QByteArray picture(int n) {
    QImage image(320, 180, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, 320, 180);
    gradient.setColorAt(0, QColor::fromHsv((n * 37) % 360, 160, 200));
    gradient.setColorAt(1, QColor::fromHsv((n * 37 + 120) % 360, 200, 60));
    p.fillRect(image.rect(), gradient);
    p.setPen(Qt::white);
    p.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("camera %1").arg(n));
    p.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return jpeg;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    state::ProviderScope scope({visitCancellationProvider.overrideWithValue(
        VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}})});
    auto& notifier = state::notifierOf(scope.container(), appStateProvider);
    constexpr int kClips = 40'000;
    constexpr int kChunk = 24;
    // Thumbnails as the thumbnail pass leaves them: every clip but the newest chunk (the grid shows the
    // newest first) has one, out of a set of distinct pictures.
    QList<QByteArray> pictures;
    for (int i = 0; i < 64; ++i) pictures.append(picture(i));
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
        if (i < kClips - kChunk) c.thumbnailData = pictures[i % pictures.size()];
        clips.append(c);
    }

    notifier.openProject(Project::create(QStringLiteral("bench"), QStringLiteral("Bench"),
                                         QStringLiteral("/images/bench.img"), ProjectSource::image));
    QElapsedTimer timer;
    timer.start();
    notifier.setRecoveredClips(clips);
    notifier.finishProcessing();
    ClipsGridScreen screen;
    PaintCounter counter;
    screen.view()->viewport()->installEventFilter(&counter);
    screen.resize(1280, 800);
    screen.show();
    const double openMs = untilPainted(counter, 0, timer);
    const Idle afterOpen = idle(counter, 300);

    screen.view()->setFocus();
    timer.restart();
    int before = counter.paints;
    QTest::keyClick(screen.view(), Qt::Key_A, Qt::ControlModifier);
    const double selectMs = msSince(timer);
    timer.restart();
    const double selectFrameMs = untilPainted(counter, before, timer);
    idle(counter, 100);

    // A chunk as the thumbnail pass delivers it, for cards on screen; then the time until their pictures
    // are decoded and painted, and the longest pass of the loop meanwhile.
    QHash<QString, std::optional<QByteArray>> chunk;
    for (int i = kClips - kChunk; i < kClips; ++i) chunk.insert(std::as_const(clips)[i].id, picture(i));
    timer.restart();
    before = counter.paints;
    notifier.updateClipThumbnails(chunk);
    const double chunkMs = msSince(timer);
    timer.restart();
    const double chunkFrameMs = untilPainted(counter, before, timer);
    const Idle decoding = idle(counter, 300);

    QScrollBar* bar = screen.view()->verticalScrollBar();
    constexpr int kSteps = 40;
    const Frames paced = scroll(bar, counter, kSteps, 50);
    // A fling over cards never painted before, far from the ones above.
    bar->setValue(bar->maximum() / 2);
    idle(counter, 100);
    const Frames fling = scroll(bar, counter, kSteps, 0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("clips: %d selected: %lld\n", kClips, qlonglong(notifier.state().selectedClipIds.size()));
    std::printf(
        "open grid (first frame painted): %.0f ms (target < 2000 ms), longest pass after it %.1f ms\n",
        openMs, afterOpen.longestPass);
    std::printf("Ctrl+A: %.1f ms (target < 50 ms), its frame %.1f ms\n", selectMs, selectFrameMs);
    std::printf(
        "a chunk of %d thumbnails applied: %.1f ms (target < 16 ms), its frame %.1f ms; "
        "the longest pass while its pictures are decoded and painted %.1f ms (%d paints)\n",
        kChunk, chunkMs, chunkFrameMs, decoding.longestPass, decoding.paints);
    std::printf(
        "scrolling a page every 50 ms: worst frame %.1f ms, mean %.1f ms (target < 16 ms), longest pass "
        "between steps %.1f ms\n",
        paced.worst, paced.mean(), paced.longestIdlePass);
    std::printf("flinging a page per frame: worst frame %.1f ms, mean %.1f ms\n", fling.worst, fling.mean());
    std::printf("peak memory: %.0f MB (target < 1500 MB)\n", double(usage.ru_maxrss) / 1024.0);
    return 0;
}
