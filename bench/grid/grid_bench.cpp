// The clips grid with 40,000 clips: opening it, Ctrl+A, and applying one chunk of fifty thumbnails.
// Prints milliseconds; run with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QTest>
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
    screen.grab();
    const qint64 selectMs = timer.restart();

    QHash<QString, std::optional<QByteArray>> chunk;
    for (int i = 0; i < 50; ++i) chunk.insert(clips[i].id, jpeg);
    notifier.updateClipThumbnails(chunk);
    settle();
    screen.grab();
    const qint64 chunkMs = timer.elapsed();

    std::printf("clips: %d selected: %lld\n", kClips, qlonglong(notifier.state().selectedClipIds.size()));
    std::printf("open grid: %lld ms\nCtrl+A: %lld ms\napply 50 thumbnails: %lld ms\n", openMs, selectMs,
                chunkMs);
    return 0;
}
