#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QWheelEvent>
#include <cmath>

#include "app_localizations.h"
#include "async/shared_future.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/locale_provider.h"
#include "providers/visit_cancellation.h"
#include "qt_printers.h"
#include "screens/clips_grid_screen.h"
#include "screens/shell/main_window.h"
#include "screens/shell/quintrel_app.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "test_images.h"
#include "theme/app_theme.h"
#include "utils/date_format.h"
#include "utils/format.h"
#include "widgets/clips/clip_card_delegate.h"
#include "widgets/clips/clip_grid_model.h"
#include "widgets/clips/clip_pictures.h"
#include "widgets/clips/clips_insights_views.h"
#include "widgets/common/busy_button.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/drives/raw_preparing_dialog.h"
#include "workflows/clips/grid_actions.h"

using testing_support::drainEvents;

static void initGridAssets() { Q_INIT_RESOURCE(assets); }

namespace {

QByteArray jpeg(QColor color) { return testing_support::solidJpeg(color, QSize(64, 36)); }

QColor colourOf(int n) { return QColor::fromHsv((n * 47) % 360, 255, 230); }

// Clips a minute apart in two events; every third is a rear camera.
RecoveredClip clip(int n, int minute, const QString& origin = QStringLiteral("deleted")) {
    RecoveredClip c;
    c.id = QStringLiteral("c%1").arg(n);
    c.filename = QStringLiteral("2024-05-01_10-%1-00-front.mp4").arg(minute, 2, 10, QLatin1Char('0'));
    c.size = 30'000'000;
    c.origin = origin;
    c.resultDisposition = QStringLiteral("recoverable");
    c.cameraPosition = n % 3 == 0 ? CameraPosition::back : CameraPosition::front;
    c.factTime = QDateTime(QDate(2024, 5, 1), QTime(10, minute), Qt::UTC);
    c.timeBasis = QStringLiteral("utc");
    c.confidence = RecoveryConfidence{90, {}};
    c.thumbnailData = jpeg(n % 2 ? Qt::darkCyan : Qt::darkGray);
    return c;
}

class GridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        initGridAssets();
        AppLocalizations::setCurrentLocale(QStringLiteral("en"));
        scope = std::make_unique<state::ProviderScope>(
            std::vector<state::Override>{visitCancellationProvider.overrideWithValue(
                VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}})});
    }
    void TearDown() override {
        screen.reset();
        drainEvents();
        scope.reset();
    }

    AppStateNotifier& appState() { return state::notifierOf(scope->container(), appStateProvider); }
    ClipsViewOptionsNotifier& options() {
        return state::notifierOf(scope->container(), clipsViewOptionsProvider);
    }

    ClipsGridScreen& show(const QList<RecoveredClip>& clips, ProjectSource source = ProjectSource::image,
                          const QString& id = QStringLiteral("p1"),
                          std::optional<PreviewAvailability> availability = std::nullopt) {
        appState().openProject(
            Project::create(id, QStringLiteral("Drive"), QStringLiteral("/images/drive.img"), source));
        appState().setRecoveredClips(clips, availability);
        appState().finishProcessing();
        screen = std::make_unique<ClipsGridScreen>();
        screen->resize(1100, 800);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        drainEvents();
        return *screen;
    }

    // A flat grid shown without letting the event loop run, so no picture is decoded yet.
    ClipsGridScreen& showUnsettled(const QList<RecoveredClip>& clips) {
        appState().openProject(Project::create(QStringLiteral("p1"), QStringLiteral("Drive"),
                                               QStringLiteral("/images/drive.img"), ProjectSource::image));
        appState().setRecoveredClips(clips);
        appState().finishProcessing();
        options().setGroupByEvent(false);
        screen = std::make_unique<ClipsGridScreen>();
        screen->resize(1100, 800);
        screen->show();
        return *screen;
    }

    void clickRow(int row, Qt::KeyboardModifiers modifiers = {}) {
        QListView* view = screen->view();
        const QRect r = view->visualRect(screen->model()->index(row));
        ASSERT_TRUE(view->viewport()->rect().intersects(r)) << "row " << row << " is on screen";
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, r.center());
        // A card's click lands once no double click can follow it.
        while (screen->tapPending()) QTest::qWait(10);
        drainEvents();
    }

    // Presses an event header's select control at its right end.
    void clickHeaderMark(int row) {
        QListView* view = screen->view();
        const QRect mark = ClipCardDelegate::headerMarkRect(view->visualRect(screen->model()->index(row)));
        ASSERT_TRUE(view->viewport()->rect().contains(mark.center())) << "header " << row << " is on screen";
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, mark.center());
        drainEvents();
    }

    QSet<QString> selection() { return appState().state().selectedClipIds; }

    std::unique_ptr<state::ProviderScope> scope;
    std::unique_ptr<ClipsGridScreen> screen;
};

QList<RecoveredClip> twoEvents() {
    QList<RecoveredClip> clips;
    for (int i = 0; i < 4; ++i) clips.append(clip(i, 1));
    for (int i = 4; i < 7; ++i) clips.append(clip(i, 30));
    return clips;
}

// Clips whose thumbnails each have a colour of their own, so a card shows whose picture it paints.
QList<RecoveredClip> colouredClips(int count, int firstId = 0) {
    QList<RecoveredClip> clips;
    for (int i = 0; i < count; ++i) {
        RecoveredClip c = clip(firstId + i, 1);
        c.thumbnailData = testing_support::solidJpeg(colourOf(firstId + i), QSize(64, 36));
        clips.append(c);
    }
    return clips;
}

}  // namespace

TEST(GridColumns, FollowTheWidth) {
    const struct {
        int width, flat, grouped;
    } cases[] = {{300, 1, 1},  {507, 1, 1},  {508, 1, 2},  {559, 1, 2}, {560, 2, 2},
                 {1491, 5, 5}, {1492, 5, 6}, {1680, 6, 6}, {4000, 6, 6}};
    for (const auto& c : cases) {
        EXPECT_EQ(ClipsGridScreen::flatColumns(c.width), c.flat) << c.width;
        EXPECT_EQ(ClipsGridScreen::groupedColumns(c.width), c.grouped) << c.width;
    }
}

TEST_F(GridTest, ClicksShiftAndCtrlASelect) {
    QList<RecoveredClip> clips = twoEvents();
    clips[5].resultDisposition = QStringLiteral("unrecoverable");
    clips[5].origin = QStringLiteral("deleted");
    auto& grid = show(clips);
    const QSignalSpy toggled(&grid, &QObject::destroyed);
    QCheckBox* group = grid.groupSwitch();
    ASSERT_TRUE(group->isChecked()) << "grouped by event by default";
    QTest::mouseClick(group, Qt::LeftButton);
    drainEvents();
    ASSERT_FALSE(options().state().groupByEvent);
    ASSERT_EQ(grid.model()->rowCount(), 6) << "the unrecoverable clip is not shown";

    clickRow(1);
    EXPECT_EQ(selection(), QSet<QString>{QStringLiteral("c1")});
    EXPECT_TRUE(grid.exportButton()->isVisible());
    EXPECT_EQ(grid.exportButton()->text(), QStringLiteral("Recover 1"));
    clickRow(4, Qt::ShiftModifier);
    EXPECT_EQ(selection(), (QSet<QString>{QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3"),
                                          QStringLiteral("c4")}));
    clickRow(2, Qt::ControlModifier);
    EXPECT_FALSE(selection().contains(QStringLiteral("c2"))) << "Ctrl+click toggles one card";
    clickRow(2);
    clickRow(2);
    EXPECT_FALSE(selection().contains(QStringLiteral("c2"))) << "a click toggles";

    grid.view()->setFocus();
    QTest::keyClick(grid.view(), Qt::Key_A, Qt::ControlModifier);
    drainEvents();
    EXPECT_EQ(selection().size(), 6) << "every visible clip, never the unrecoverable one";
    EXPECT_EQ(grid.selectAllButton()->text(), QStringLiteral("Deselect All"));
    QTest::keyClick(grid.view(), Qt::Key_A, Qt::ControlModifier);
    drainEvents();
    EXPECT_TRUE(selection().isEmpty());
    EXPECT_FALSE(grid.exportButton()->isVisible());
    QTest::mouseClick(grid.selectAllButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(selection().size(), 6);
}

TEST_F(GridTest, GroupedViewHeadersSelectTheirEvent) {
    auto& grid = show(twoEvents());
    ClipGridModel* model = grid.model();
    ASSERT_EQ(model->rowCount(), 9) << "two header rows and seven clips";
    ASSERT_TRUE(model->isHeader(0));
    EXPECT_EQ(model->eventAt(0)->clips.size(), 3) << "newest event first";
    ASSERT_TRUE(model->isHeader(4));
    const QRect header = grid.view()->visualRect(model->index(0));
    const QRect firstCard = grid.view()->visualRect(model->index(1));
    EXPECT_GT(header.width(), 3 * firstCard.width()) << "a header spans the row";
    EXPECT_GT(firstCard.top(), header.bottom()) << "cards start below their header";
    EXPECT_EQ(firstCard.height(), 190);

    clickRow(0);
    EXPECT_TRUE(selection().isEmpty()) << "the header's text is no select control";
    clickHeaderMark(0);
    EXPECT_EQ(selection(), (QSet<QString>{QStringLiteral("c4"), QStringLiteral("c5"), QStringLiteral("c6")}));
    clickRow(5);
    clickHeaderMark(4);
    EXPECT_EQ(selection().size(), 7) << "a partly selected event joins whole";
    clickHeaderMark(4);
    EXPECT_EQ(selection().size(), 3) << "a fully selected event leaves whole";
}

// Cards stand 16 px from the sides and from each other, an event ends 36 px above the next header.
TEST_F(GridTest, GroupedViewKeepsItsMarginsAndTheGapAfterAnEvent) {
    auto& grid = show(twoEvents());
    QListView* view = grid.view();
    ClipGridModel* model = grid.model();
    auto inView = [&](int row) {
        const QRect r = view->visualRect(model->index(row));
        return QRect(view->viewport()->mapTo(view, r.topLeft()), r.size());
    };
    const QRect header = inView(0);
    const QRect first = inView(1);
    const QRect second = inView(2);
    EXPECT_EQ(first.left(), 16);
    EXPECT_EQ(header.left(), 16) << "the header lines up with its cards";
    EXPECT_EQ(second.left() - first.right() - 1, 16);
    EXPECT_EQ(first.top() - header.bottom() - 1, 16);
    const QRect lastOfRow = view->visualRect(model->index(model->eventAt(1)->clips.size()));
    EXPECT_GE(view->viewport()->width() - lastOfRow.right() - 1, 16) << "the right margin";
    const QRect lastOfFirstEvent = inView(3);
    const QRect nextHeader = inView(4);
    EXPECT_EQ(nextHeader.top() + ClipCardDelegate::kEventGap - lastOfFirstEvent.bottom() - 1, 36);
    EXPECT_EQ(nextHeader.height(), ClipCardDelegate::kHeaderHeight + ClipCardDelegate::kEventGap);
    EXPECT_EQ(header.height(), ClipCardDelegate::kHeaderHeight) << "no gap above the first event";
}

// A wheel notch moves the grid by about one row of cards and no further once the wheel stops.
TEST_F(GridTest, AWheelNotchScrollsAboutOneRow) {
    auto& grid = show(colouredClips(120));
    QListView* view = grid.view();
    QScrollBar* bar = view->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 2000);
    const int row = view->visualRect(grid.model()->index(1)).height() + 16;
    const QPoint at = view->viewport()->rect().center();
    for (int notches = 1; notches <= 3; ++notches) {
        const int before = bar->value();
        QWheelEvent wheel(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120 * notches),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(view->viewport(), &wheel);
        const int moved = bar->value() - before;
        EXPECT_GE(moved, notches * row * 3 / 4) << notches;
        EXPECT_LE(moved, notches * row * 5 / 4) << notches;
        const int settled = bar->value();
        QTest::qWait(50);
        drainEvents();
        EXPECT_EQ(bar->value(), settled) << "nothing moves after the wheel stops";
    }
    const int before = bar->value();
    QWheelEvent up(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view->viewport(), &up);
    EXPECT_LT(bar->value(), before);
}

TEST_F(GridTest, OriginChipsAndCameraFilterChooseTheClips) {
    QList<RecoveredClip> clips = twoEvents();
    clips[0].origin = QStringLiteral("live");
    clips[1].origin = QStringLiteral("live");
    auto& grid = show(clips);
    auto* found = grid.findChild<QPushButton*>(QStringLiteral("origin-foundByScan"));
    auto* existing = grid.findChild<QPushButton*>(QStringLiteral("origin-live"));
    auto* all = grid.findChild<QPushButton*>(QStringLiteral("origin-all"));
    ASSERT_TRUE(found && existing && all);
    EXPECT_EQ(found->text(), QStringLiteral("Found by scan (5)"));
    EXPECT_EQ(existing->text(), QStringLiteral("Existing clips (2)"));
    EXPECT_EQ(all->text(), QStringLiteral("All clips (7)"));
    EXPECT_TRUE(found->isChecked());
    EXPECT_EQ(grid.countLabel()->text(), QStringLiteral("5 clips found"));
    EXPECT_EQ(grid.findChild<QWidget*>(QStringLiteral("folder-all")), nullptr) << "no folder row for a scan";

    QTest::mouseClick(grid.findChild<QPushButton*>(QStringLiteral("origin-all")), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(grid.countLabel()->text(), QStringLiteral("7 clips found"));
    EXPECT_TRUE(grid.findChild<QPushButton*>(QStringLiteral("origin-all"))->isChecked());

    QComboBox* camera = grid.cameraFilter();
    ASSERT_TRUE(camera->isVisible());
    ASSERT_EQ(camera->count(), 3);
    EXPECT_EQ(camera->itemText(2), QStringLiteral("Rear"));
    camera->setFocus();
    QTest::keyClick(camera, Qt::Key_Down);
    QTest::keyClick(camera, Qt::Key_Down);
    drainEvents();
    EXPECT_EQ(grid.countLabel()->text(), QStringLiteral("3 clips found")) << "c0, c3 and c6 are rear";
    EXPECT_EQ(grid.findChild<QPushButton*>(QStringLiteral("origin-all"))->text(),
              QStringLiteral("All clips (3)"))
        << "the chosen chip counts what the list shows";
    EXPECT_EQ(grid.findChild<QPushButton*>(QStringLiteral("origin-foundByScan"))->text(),
              QStringLiteral("Found by scan (2)"));
    EXPECT_EQ(grid.findChild<QPushButton*>(QStringLiteral("origin-live"))->text(),
              QStringLiteral("Existing clips (1)"));
    QTest::mouseClick(grid.findChild<QPushButton*>(QStringLiteral("origin-foundByScan")), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(grid.countLabel()->text(), QStringLiteral("2 clips found")) << "as its chip said";
    ASSERT_EQ(camera->count(), 3) << "every camera stays offered";
}

TEST_F(GridTest, FolderChipsForALiveSource) {
    QList<RecoveredClip> clips = twoEvents();
    for (int i = 0; i < clips.size(); ++i)
        clips[i].folder = i < 4 ? QStringLiteral("SentryClips") : QStringLiteral("RecentClips");
    for (auto& c : clips) c.origin = QStringLiteral("live");
    auto& grid = show(clips, ProjectSource::mountedDrive);
    EXPECT_EQ(grid.findChild<QWidget*>(QStringLiteral("folder-other")), nullptr)
        << "every clip has a known folder";
    auto* sentry = grid.findChild<QPushButton*>(QStringLiteral("folder-sentry"));
    ASSERT_NE(sentry, nullptr);
    EXPECT_EQ(sentry->text(), QStringLiteral("Sentry (4)"));
    QTest::mouseClick(sentry, Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(options().state().folder, ClipFolderFilter::sentry);
    EXPECT_EQ(grid.countLabel()->text(), QStringLiteral("4 clips found"));
    appState().toggleClipSelection(QStringLiteral("c0"));
    drainEvents();
    EXPECT_EQ(grid.exportButton()->text(), QStringLiteral("Decrypt 1"));
}

// The grouped grid as laid out: each header's event with the cards shown under it, by clip id.
QList<QStringList> shownEvents(ClipGridModel* model) {
    QList<QStringList> events;
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->isHeader(row)) {
            QStringList event;
            for (const RecoveredClip& c : model->eventAt(row)->clips) event << c.id;
            events.append({event.join(QLatin1Char(','))});
            continue;
        }
        events.last().append(model->clipAt(row)->id);
    }
    return events;
}

// Opens the camera drop-down with a click and takes an entry with the arrow keys and Enter.
void chooseCamera(QComboBox* camera, const QString& text) {
    QTest::mouseClick(camera, Qt::LeftButton);
    drainEvents();
    QAbstractItemView* list = camera->view();
    ASSERT_TRUE(list->isVisible()) << "the drop-down opened";
    const int row = camera->findText(text);
    ASSERT_GE(row, 0) << text.toStdString();
    while (list->currentIndex().row() < row) QTest::keyClick(list, Qt::Key_Down);
    while (list->currentIndex().row() > row) QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
    drainEvents();
    ASSERT_FALSE(list->isVisible()) << "the drop-down closed";
}

// With Group on, each chip and camera regroups exactly the clips it shows, whatever was chosen before.
TEST_F(GridTest, GroupedViewShowsExactlyTheFilteredClips) {
    QList<RecoveredClip> clips = twoEvents();
    clips[0].origin = QStringLiteral("live");
    clips[1].origin = QStringLiteral("live");
    auto& grid = show(clips);
    ASSERT_TRUE(options().state().groupByEvent);
    auto chipNamed = [&](const char* name) {
        return grid.findChild<QPushButton*>(QString::fromLatin1(name));
    };
    // Within an event: front before rear, then by id; the newer event first. Each event's header line
    // names the cards below it.
    auto event = [](const QStringList& ids) { return QStringList{ids.join(QLatin1Char(','))} + ids; };
    const struct {
        const char* chip;    // clicked first, or none
        const char* camera;  // chosen next, or none
        QList<QStringList> shown;
    } steps[] = {
        {nullptr, nullptr, {event({"c4", "c5", "c6"}), event({"c2", "c3"})}},
        {"origin-live", nullptr, {event({"c1", "c0"})}},
        {nullptr, "Rear", {event({"c0"})}},
        {"origin-all", nullptr, {event({"c6"}), event({"c0", "c3"})}},
        {nullptr, "Front", {event({"c4", "c5"}), event({"c1", "c2"})}},
        {"origin-foundByScan", nullptr, {event({"c4", "c5"}), event({"c2"})}},
        {nullptr, "All cameras", {event({"c4", "c5", "c6"}), event({"c2", "c3"})}},
        {"origin-all", nullptr, {event({"c4", "c5", "c6"}), event({"c1", "c2", "c0", "c3"})}},
        {"origin-live", "Front", {event({"c1"})}},
    };
    for (const auto& step : steps) {
        const QString what =
            QStringLiteral("%1 / %2").arg(QString::fromLatin1(step.chip ? step.chip : "-"),
                                          QString::fromLatin1(step.camera ? step.camera : "-"));
        if (step.chip) {
            QPushButton* chip = chipNamed(step.chip);
            ASSERT_NE(chip, nullptr) << what.toStdString();
            QTest::mouseClick(chip, Qt::LeftButton);
            drainEvents();
        }
        if (step.camera) chooseCamera(grid.cameraFilter(), QString::fromLatin1(step.camera));
        EXPECT_EQ(shownEvents(grid.model()), step.shown) << what.toStdString();
        qsizetype cards = 0;
        for (const QStringList& e : step.shown) cards += e.size() - 1;
        EXPECT_EQ(grid.countLabel()->text(), QStringLiteral("%1 clips found").arg(cards))
            << what.toStdString();
    }
}

// Every change of folder, origin or camera regroups exactly the clips it shows, whatever came before:
// the cards the grid's own listener puts up, for every combination reached from the one before.
TEST_F(GridTest, EveryFilterCombinationRegroupsTheShownClips) {
    auto make = [](int n, int minute, const QString& folder, const QString& origin, CameraPosition camera) {
        RecoveredClip c = clip(n, minute, origin);
        c.folder = folder;
        c.sourcePath = QStringLiteral("TeslaCam/") + folder;
        c.cameraPosition = camera;
        return c;
    };
    // Same counts under different filters (two live, two found; two front, two rear), so that a grouping
    // kept for a list of the same length would show.
    const QList<RecoveredClip> clips = {
        make(0, 15, QStringLiteral("SentryClips"), QStringLiteral("live"), CameraPosition::front),
        make(1, 15, QStringLiteral("SentryClips"), QStringLiteral("deleted"), CameraPosition::back),
        make(2, 40, QStringLiteral("RecentClips"), QStringLiteral("live"), CameraPosition::back),
        make(3, 50, QStringLiteral("SavedClips"), QStringLiteral("deleted"), CameraPosition::front),
        make(4, 50, QString(), QStringLiteral("deleted"), CameraPosition::leftRepeater)};
    auto& grid = show(clips);
    ASSERT_TRUE(options().state().groupByEvent);
    const ClipFolderFilter folders[] = {ClipFolderFilter::all, ClipFolderFilter::recent,
                                        ClipFolderFilter::saved, ClipFolderFilter::sentry,
                                        ClipFolderFilter::other};
    const ClipOriginView origins[] = {ClipOriginView::all, ClipOriginView::foundByScan, ClipOriginView::live};
    const std::optional<CameraPosition> cameras[] = {std::nullopt, CameraPosition::front,
                                                     CameraPosition::back, CameraPosition::leftRepeater};
    int combinations = 0;
    for (const ClipFolderFilter folder : folders) {
        options().setFolder(folder);
        for (const ClipOriginView origin : origins) {
            options().setOrigin(origin);
            for (const auto& camera : cameras) {
                options().setCamera(camera);
                drainEvents();
                QList<RecoveredClip> expected;
                for (const RecoveredClip& c : clips)
                    if (options().state().matches(c)) expected.append(c);
                QList<QStringList> events;
                for (const ClipEvent& event : groupClipsByEvent(expected)) {
                    QStringList ids;
                    for (const RecoveredClip& c : event.clips) ids << c.id;
                    events.append(QStringList{ids.join(QLatin1Char(','))} + ids);
                }
                const QString what = QStringLiteral("folder %1, origin %2, camera %3")
                                         .arg(int(ClipFolderFilter::Value(folder)))
                                         .arg(int(ClipOriginView::Value(origin)))
                                         .arg(camera ? int(CameraPosition::Value(*camera)) : -1);
                EXPECT_EQ(shownEvents(grid.model()), events) << what.toStdString();
                ++combinations;
            }
        }
    }
    EXPECT_EQ(combinations, 60);
}

// The camera box's pop-up lists every entry at once, the chosen one marked, in both themes.
TEST_F(GridTest, TheCameraPopUpShowsEveryEntryAndMarksTheChosenOne) {
    QList<RecoveredClip> clips;
    const CameraPosition cameras[] = {CameraPosition::front, CameraPosition::back,
                                      CameraPosition::leftRepeater, CameraPosition::rightRepeater};
    for (int i = 0; i < 8; ++i) {
        clips.append(clip(i, 1 + i / 4));
        clips.last().cameraPosition = cameras[i % 4];
    }
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        AppTheme::setCurrent(AppTheme::forBrightness(brightness));
        qApp->setPalette(AppTheme::current().palette());
        qApp->setStyleSheet(AppTheme::current().styleSheet());
        auto& grid = show(clips);
        grid.resize(743, 700);
        drainEvents();
        QComboBox* camera = grid.cameraFilter();
        ASSERT_EQ(camera->count(), 5);
        chooseCamera(camera, QStringLiteral("Rear"));
        ASSERT_EQ(options().state().camera, std::optional<CameraPosition>(CameraPosition::back));
        camera = grid.cameraFilter();
        QTest::mouseClick(camera, Qt::LeftButton);
        drainEvents();
        QAbstractItemView* list = camera->view();
        ASSERT_TRUE(list->isVisible());
        QWidget* popup = list->window();
        for (int row = 0; row < camera->count(); ++row) {
            const QRect r = list->visualRect(camera->model()->index(row, 0));
            EXPECT_TRUE(list->viewport()->rect().contains(r)) << camera->itemText(row).toStdString();
            EXPECT_TRUE(popup->rect().contains(QRect(list->viewport()->mapTo(popup, r.topLeft()), r.size())))
                << camera->itemText(row).toStdString() << " is whole in the pop-up";
        }
        for (QWidget* child : popup->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            EXPECT_FALSE(child->isVisible() &&
                         QByteArray(child->metaObject()->className()).contains("Scroller"))
                << "no scroll arrows";
        // Only the chosen entry carries the mark before its text.
        const QImage shown = list->viewport()->grab().toImage();
        const QColor mark = AppTheme::current().scheme().primary;
        auto marked = [&](int row) {
            const QRect r = list->visualRect(camera->model()->index(row, 0));
            for (int y = r.top() + 2; y < r.bottom() - 1; ++y)
                for (int x = r.left(); x < r.left() + 32; ++x) {
                    const QColor c = shown.pixelColor(x * shown.width() / list->viewport()->width(),
                                                      y * shown.height() / list->viewport()->height());
                    if (std::abs(c.red() - mark.red()) + std::abs(c.green() - mark.green()) +
                            std::abs(c.blue() - mark.blue()) <
                        40)
                        return true;
                }
            return false;
        };
        for (int row = 0; row < camera->count(); ++row)
            EXPECT_EQ(marked(row), row == camera->currentIndex()) << camera->itemText(row).toStdString();
        QTest::keyClick(list, Qt::Key_Escape);
        drainEvents();
        screen.reset();
    }
    AppTheme::setCurrent(AppTheme::forBrightness(Brightness::light));
    qApp->setPalette(AppTheme::current().palette());
    qApp->setStyleSheet(QString());
}

// A filter that changes the list shows the new list from its top, grouped or flat.
TEST_F(GridTest, AListWhoseFilterChangesStartsAtItsTop) {
    QList<RecoveredClip> clips;
    for (int i = 0; i < 60; ++i) {
        clips.append(clip(i, i / 6));
        if (i % 2) clips.last().origin = QStringLiteral("live");
    }
    auto& grid = show(clips);
    for (const bool grouped : {true, false}) {
        SCOPED_TRACE(grouped ? "grouped" : "flat");
        options().setGroupByEvent(grouped);
        drainEvents();
        QScrollBar* bar = grid.view()->verticalScrollBar();
        const struct {
            const char* chip;
            const char* camera;
        } steps[] = {
            {"origin-all", nullptr}, {nullptr, "Rear"}, {"origin-live", nullptr}, {nullptr, "All cameras"}};
        for (const auto& step : steps) {
            ASSERT_GT(bar->maximum(), 0);
            bar->setValue(bar->maximum());
            drainEvents();
            if (step.chip) {
                QTest::mouseClick(grid.findChild<QPushButton*>(QLatin1String(step.chip)), Qt::LeftButton);
                drainEvents();
            }
            if (step.camera) chooseCamera(grid.cameraFilter(), QString::fromLatin1(step.camera));
            EXPECT_EQ(bar->value(), 0) << (step.chip ? step.chip : step.camera);
            const QModelIndex first = grid.model()->index(0);
            EXPECT_TRUE(grid.view()->viewport()->rect().intersects(grid.view()->visualRect(first)))
                << "the first row is in sight";
        }
    }
}

TEST_F(GridTest, AThumbnailUpdateRepaintsOnlyItsRow) {
    QList<RecoveredClip> clips = twoEvents();
    clips[2].thumbnailData.reset();
    auto& grid = show(clips);
    QSignalSpy reset(grid.model(), &QAbstractItemModel::modelReset);
    QSignalSpy changed(grid.model(), &QAbstractItemModel::dataChanged);
    const int row = grid.model()->rowOfClip(QStringLiteral("c2"));
    appState().updateClipThumbnails({{QStringLiteral("c2"), jpeg(Qt::red)}});
    drainEvents();
    EXPECT_EQ(reset.count(), 0);
    // Pictures decoded meanwhile repaint the rows showing them; the update itself repaints one row.
    QList<QList<QVariant>> updates;
    for (const auto& signal : changed)
        if (!signal[2].value<QList<int>>().contains(ClipGridModel::ThumbnailRole)) updates.append(signal);
    ASSERT_EQ(updates.count(), 1);
    EXPECT_EQ(updates[0][0].value<QModelIndex>().row(), row);
    EXPECT_EQ(updates[0][1].value<QModelIndex>().row(), row);
    EXPECT_FALSE(clipThumbnail(*grid.model()->clipAt(row)).isNull());
    EXPECT_EQ(clipThumbnail(*grid.model()->clipAt(row)).size(), QSize(320, 180));
}

// A point inside a card's thumbnail clear of its badges and placeholder icon.
QPoint pictureSpot(QListView* view, int row) {
    const QRect cell = view->visualRect(view->model()->index(row, 0));
    const QRect thumb = cell.adjusted(0, 0, 0, -ClipCardDelegate::kTextHeight);
    return {thumb.left() + thumb.width() / 4, thumb.center().y()};
}

bool shows(const QImage& frame, QPoint at, QColor colour) {
    const QColor seen = frame.pixelColor(at);
    return std::abs(seen.red() - colour.red()) < 40 && std::abs(seen.green() - colour.green()) < 40 &&
           std::abs(seen.blue() - colour.blue()) < 40;
}

// The first paint shows the placeholder and asks for the decode; the picture reaches the card through the
// event loop, and only the rows showing it are repainted.
TEST_F(GridTest, APictureDecodedOffTheLoopReachesItsCard) {
    auto& grid = showUnsettled(colouredClips(3));
    QListView* view = grid.view();
    const int row = grid.model()->rowOfClip(QStringLiteral("c1"));
    ASSERT_GE(row, 0);
    const QImage first = view->viewport()->grab().toImage();
    EXPECT_FALSE(shows(first, pictureSpot(view, row), colourOf(1))) << "no picture before its decode";
    QSignalSpy changed(grid.model(), &QAbstractItemModel::dataChanged);
    auto allShown = [&] {
        const QImage frame = view->viewport()->grab().toImage();
        for (int r = 0; r < grid.model()->rowCount(); ++r)
            if (!shows(frame, pictureSpot(view, r), colourOf(grid.model()->clipAt(r)->id.mid(1).toInt())))
                return false;
        return true;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return allShown(); }, 5000));
    QSet<int> repainted;
    for (const auto& signal : changed) {
        EXPECT_EQ(signal[0].value<QModelIndex>(), signal[1].value<QModelIndex>());
        repainted.insert(signal[0].value<QModelIndex>().row());
    }
    EXPECT_EQ(repainted, (QSet<int>{0, 1, 2}));
    EXPECT_EQ(grid.model()->pictures()->started(), 3);
}

// Decodes asked for by rows scrolled away before their turn are dropped; results for rows that now hold
// other clips, or for a screen closed meanwhile, change nothing.
TEST_F(GridTest, PicturesOfRowsScrolledAwayOrOfAClosedProjectDoNoHarm) {
    auto& grid = showUnsettled(colouredClips(300));
    QListView* view = grid.view();
    view->viewport()->grab();
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    const int last = grid.model()->rowCount() - 1;
    const QString lastId = grid.model()->clipAt(last)->id;
    const int lastN = lastId.mid(1).toInt();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shows(view->viewport()->grab().toImage(), pictureSpot(view, last), colourOf(lastN)); },
        5000));
    drainEvents();
    // The rows shown at the top at first, past the two decoded at once, were never decoded.
    const QRect viewport = view->viewport()->rect();
    const QRect near = viewport.adjusted(0, -viewport.height(), 0, viewport.height());
    int nearRows = 0;
    for (int row = 0; row <= last; ++row)
        if (view->visualRect(grid.model()->index(row, 0)).intersects(near)) ++nearRows;
    EXPECT_LE(grid.model()->pictures()->started(), nearRows + 2);

    // New clips in the same rows while their old pictures are being decoded: each card shows its own.
    view->verticalScrollBar()->setValue(0);
    view->viewport()->grab();
    appState().setRecoveredClips(colouredClips(300, 1000));
    const QString topId = grid.model()->clipAt(0)->id;
    ASSERT_GE(topId.mid(1).toInt(), 1000);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return shows(view->viewport()->grab().toImage(), pictureSpot(view, 0),
                         colourOf(topId.mid(1).toInt()));
        },
        5000));

    // Closed while decodes are on the workers: nothing arrives at the screen that is gone.
    appState().setRecoveredClips(colouredClips(300, 2000));
    view->viewport()->grab();
    screen.reset();
    appState().closeProject();
    QTest::qWait(100);
    drainEvents();
    EXPECT_FALSE(appState().state().selectedProject.has_value());
}

// Frames painted while scrolling over cards whose pictures are still being decoded: each visible card shows
// its own picture or its placeholder, never another clip's picture.
TEST_F(GridTest, WhileScrollingEachCardShowsItsOwnPictureOrItsPlaceholder) {
    auto& grid = showUnsettled(colouredClips(300));
    QListView* view = grid.view();
    const QColor placeholder = AppTheme::current().scheme().surfaceContainerHighest;
    QScrollBar* bar = view->verticalScrollBar();
    int pictures = 0, placeholders = 0;
    // Checks one painted frame; true when every visible card shows its picture.
    auto frameIsSound = [&](int step) {
        const QImage frame = view->viewport()->grab().toImage();
        bool all = true;
        for (int row = 0; row < grid.model()->rowCount(); ++row) {
            const QPoint spot = pictureSpot(view, row);
            if (!view->viewport()->rect().contains(spot)) continue;
            const QColor own = colourOf(grid.model()->clipAt(row)->id.mid(1).toInt());
            if (shows(frame, spot, own)) {
                ++pictures;
            } else if (shows(frame, spot, placeholder)) {
                ++placeholders;
                all = false;
            } else {
                ADD_FAILURE() << "row " << row << " at step " << step << " shows "
                              << frame.pixelColor(spot).name().toStdString();
            }
        }
        return all;
    };
    for (int step = 0; step < 16; ++step) {
        bar->setValue(bar->value() + bar->pageStep() / 2);
        QCoreApplication::processEvents();
        frameIsSound(step);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return frameIsSound(16); }, 5000));
    EXPECT_GT(pictures, 0);
    EXPECT_GT(placeholders, 0) << "cards scrolled to wait for their decode";
}

TEST_F(GridTest, EmptyViewsSayWhy) {
    QList<RecoveredClip> clips = twoEvents();
    for (auto& c : clips) c.origin = QStringLiteral("live");
    auto& grid = show(clips);
    EXPECT_TRUE(grid.emptyLabel()->isVisible());
    EXPECT_EQ(grid.emptyLabel()->text(), AppLocalizations::of().clipsOriginEmpty());
    for (auto& c : clips) c.resultDisposition = QStringLiteral("pending");
    appState().setRecoveredClips(clips);
    drainEvents();
    EXPECT_EQ(grid.emptyLabel()->text(), AppLocalizations::of().resultsPending());
    EXPECT_TRUE(grid.findChild<QLabel*>(QStringLiteral("clipsGridPending"))->isVisible());
}

TEST_F(GridTest, ThumbnailAreaSaysWhatItShows) {
    show({clip(0, 1)});
    ClipCardDelegate delegate(screen->model());
    auto with = [](std::function<void(RecoveredClip&)> change) {
        RecoveredClip c = clip(1, 1);
        change(c);
        return c;
    };
    const struct {
        RecoveredClip clip;
        QString text;
    } cases[] = {
        {with([](RecoveredClip& c) {
             c.thumbnailData.reset();
             c.confidence = RecoveryConfidence{50, {}};
         }),
         QStringLiteral("No preview")},
        {with([](RecoveredClip& c) {
             c.thumbnailData.reset();
             c.confidence = RecoveryConfidence{51, {}};
         }),
         QStringLiteral("Loading...")},
        {with([](RecoveredClip& c) {
             c.thumbnailData.reset();
             c.confidence.reset();
         }),
         QStringLiteral("No preview")},
        {with([](RecoveredClip& c) { c.encrypted = true; }), QStringLiteral("Encrypted — pending")},
        {with([](RecoveredClip& c) {
             c.encrypted = true;
             c.assessment = QStringLiteral("key_unavailable");
         }),
         QStringLiteral("Key unavailable")},
        {with([](RecoveredClip& c) { c.assessment = QStringLiteral("content_failure"); }),
         QStringLiteral("Unrecoverable")},
        {with([](RecoveredClip& c) { c.thumbnailData = QByteArray("not a picture"); }),
         QStringLiteral("N/A")},
        {with([](RecoveredClip&) {}), QString()},
    };
    for (const auto& c : cases) EXPECT_EQ(delegate.thumbnailText(c.clip), c.text) << c.text.toStdString();
}

TEST_F(GridTest, BadgesCarryCodesAndTooltips) {
    show({clip(0, 1)});
    ClipCardDelegate delegate(screen->model());
    RecoveredClip c = clip(3, 1);
    c.nameSource = QStringLiteral("ml_camera");
    c.assessment = QStringLiteral("limited");
    const QList<CardBadge> badges = delegate.badges(c, QRect(0, 0, 246, 190));
    QStringList texts;
    for (const CardBadge& b : badges) texts << b.text;
    EXPECT_EQ(texts, (QStringList{QStringLiteral("B-AI"), QStringLiteral("90%"), QStringLiteral("Limited")}));
    EXPECT_EQ(badges[2].tooltip, AppLocalizations::of().clipLimitedTooltip());
    for (const CardBadge& b : badges)
        EXPECT_TRUE(QRect(0, 0, 246, 190 - ClipCardDelegate::kTextHeight).contains(b.rect));
    c.cameraPosition = CameraPosition::unknown;
    EXPECT_EQ(delegate.badges(c, QRect(0, 0, 246, 190)).first().text, QStringLiteral("90%"))
        << "an unknown camera has no badge";
}

// Shown, the grid holds the keyboard focus: Ctrl+A selects without a click into it.
TEST_F(GridTest, TheGridTakesTheKeysWhenShown) {
    auto& grid = show(twoEvents());
    EXPECT_EQ(QApplication::focusWidget(), grid.view());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    drainEvents();
    EXPECT_EQ(selection().size(), 7);
}

// The toolbar counts the encrypted clips in view against the others, only when there are any.
TEST_F(GridTest, TheToolbarBreaksDownEncryptedClips) {
    QList<RecoveredClip> clips = twoEvents();
    for (int i : {1, 5}) clips[i].encrypted = true;
    auto& grid = show(clips);
    ASSERT_NE(grid.encryptedBreakdownLabel(), nullptr);
    EXPECT_EQ(grid.encryptedBreakdownLabel()->objectName(), QStringLiteral("clipsGridEncryptedBreakdown"));
    EXPECT_TRUE(grid.encryptedBreakdownLabel()->isVisible());
    EXPECT_EQ(grid.encryptedBreakdownLabel()->text(), QStringLiteral("2 encrypted / 5 unencrypted"));
    options().setCamera(CameraPosition::back);
    drainEvents();
    EXPECT_FALSE(grid.encryptedBreakdownLabel()->isVisible()) << "no encrypted clip among the rear cameras";
}

QCoro::Task<std::optional<core_bridge::ProjectMetadataTrust>> trustOf(
    core_bridge::MetadataTrustState verdict) {
    co_return core_bridge::ProjectMetadataTrust{verdict, {}, false, true};
}

// A drive that was only not safely ejected says so in the "Limited" badge's tooltip; other verdicts don't.
TEST_F(GridTest, LimitedBadgesTellOfADriveNotSafelyEjected) {
    for (const auto verdict :
         {core_bridge::MetadataTrustState::dirtyOnly, core_bridge::MetadataTrustState::degraded}) {
        screen.reset();
        drainEvents();
        scope.reset();
        scope = std::make_unique<state::ProviderScope>(
            std::vector<state::Override>{visitCancellationProvider.overrideWithValue(VisitCancellation{
                                             [] {}, [](const QString&) {}, [](const QString&) {}}),
                                         projectMetadataTrustProvider.overrideWith(
                                             [verdict](state::Ref, QString) { return trustOf(verdict); })});
        RecoveredClip limited = clip(0, 1);
        limited.assessment = QStringLiteral("limited");
        auto& grid = show({limited});
        const bool dirty = verdict == core_bridge::MetadataTrustState::dirtyOnly;
        EXPECT_EQ(grid.model()->driveNotSafelyEjected(), dirty);
        ClipCardDelegate delegate(grid.model());
        const QList<CardBadge> badges = delegate.badges(limited, QRect(0, 0, 246, 190));
        ASSERT_FALSE(badges.isEmpty());
        EXPECT_EQ(badges.last().tooltip, dirty ? AppLocalizations::of().clipLimitedTooltipDirty()
                                               : AppLocalizations::of().clipLimitedTooltip());
    }
}

// Saved results of a USB drive not checked in this visit: reconnect and the cached-results label show, and
// neither export nor recheck may run.
TEST_F(GridTest, UncheckedUsbResultsOfferOnlyTheReconnect) {
    const AppLocalizations& m = AppLocalizations::of();
    struct Case {
        const char* name;
        QString id;
        ProjectSource source;
        PreviewAvailability availability;
        bool unchecked;
    };
    const Case cases[] = {
        {"unchecked USB", "@scope-v1-usb", ProjectSource::rawDevice, PreviewAvailability::historicalUnchecked,
         true},
        {"checked USB", "@scope-v1-usb", ProjectSource::rawDevice, PreviewAvailability::available, false},
        {"image", "p1", ProjectSource::image, PreviewAvailability::available, false},
    };
    for (const Case& c : cases) {
        auto& grid = show(twoEvents(), c.source, c.id, c.availability);
        appState().toggleClipSelection(QStringLiteral("c1"));
        drainEvents();
        EXPECT_EQ(grid.reconnectButton()->isVisible(), c.unchecked) << c.name;
        EXPECT_EQ(grid.reconnectButton()->text(), m.rawReconnectAndCheck());
        EXPECT_EQ(grid.cachedResultsLabel()->isVisible(), c.unchecked) << c.name;
        EXPECT_EQ(grid.cachedResultsLabel()->toolTip(), m.rawCachedResultsNotice());
        EXPECT_TRUE(grid.recheckButton()->isVisible()) << c.name;
        EXPECT_EQ(grid.recheckButton()->text(), m.clipsGridRecheckResults());
        EXPECT_EQ(grid.recheckButton()->isEnabled(), !c.unchecked) << c.name;
        EXPECT_TRUE(grid.exportButton()->isVisible()) << c.name;
        EXPECT_EQ(grid.exportButton()->isEnabled(), !c.unchecked) << c.name;
        screen.reset();
        drainEvents();
    }
}

// The recheck button is disabled while its run waits for the core and the reloaded clips show after it.
TEST_F(GridTest, RecheckReloadsTheClipsAndIsDisabledWhileItRuns) {
    async::Completer<void> gate;
    QList<RecoveredClip> fresh = twoEvents();
    fresh.append(clip(7, 31));
    RecheckServices fake;
    fake.assess = [](QString, std::function<bool()>, qint64) -> QCoro::Task<OpenResultAssessment> {
        co_return OpenResultAssessment::completed;
    };
    fake.loadFromDatabase = [&](QString) -> QCoro::Task<QList<RecoveredClip>> {
        auto waiting = gate.future();
        co_await waiting;
        co_return fresh;
    };
    scope.reset();
    scope = std::make_unique<state::ProviderScope>(std::vector<state::Override>{
        visitCancellationProvider.overrideWithValue(
            VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}}),
        recheckServicesProvider.overrideWithValue(std::optional<RecheckServices>(fake))});
    auto& grid = show(twoEvents());
    auto* snacks = new SnackBarHost(&grid);
    QTest::mouseClick(grid.recheckButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_FALSE(grid.recheckButton()->isEnabled());
    EXPECT_TRUE(busy_button::isBusy(grid.recheckButton())) << "a spinner shows that the recheck runs";
    auto* spinner = grid.recheckButton()->findChild<CircularSpinner*>();
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->isSpinning());
    gate.complete();
    drainEvents();
    EXPECT_TRUE(grid.recheckButton()->isEnabled());
    EXPECT_FALSE(busy_button::isBusy(grid.recheckButton()));
    EXPECT_EQ(grid.recheckButton()->findChild<CircularSpinner*>(), nullptr);
    // The outcome is said: what the recheck found.
    EXPECT_EQ(snacks->currentMessage(), AppLocalizations::of().clipsGridClipsFoundCount(8));
    EXPECT_GE(grid.model()->rowOfClip(QStringLiteral("c7")), 0);
    EXPECT_EQ(grid.countLabel()->text(), AppLocalizations::of().clipsGridClipsFoundCount(8));
}

// A recheck can find what the first check did not (bytes the drive cannot read in clips still on it): the
// banner then says what the core now records of the drive.
TEST_F(GridTest, RecheckRefreshesTheTrustBanner) {
    RecheckServices fake;
    fake.assess = [](QString, std::function<bool()>, qint64) -> QCoro::Task<OpenResultAssessment> {
        co_return OpenResultAssessment::completed;
    };
    fake.loadFromDatabase = [](QString) -> QCoro::Task<QList<RecoveredClip>> { co_return twoEvents(); };
    auto liveAffected = std::make_shared<bool>(false);
    scope.reset();
    scope = std::make_unique<state::ProviderScope>(std::vector<state::Override>{
        visitCancellationProvider.overrideWithValue(
            VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}}),
        recheckServicesProvider.overrideWithValue(std::optional<RecheckServices>(fake)),
        projectMetadataTrustProvider.overrideWith(
            [liveAffected](state::Ref,
                           QString) -> QCoro::Task<std::optional<core_bridge::ProjectMetadataTrust>> {
                co_return core_bridge::ProjectMetadataTrust{
                    core_bridge::MetadataTrustState::degraded, {}, false, *liveAffected};
            })});
    auto& grid = show(twoEvents());
    const AppLocalizations& m = AppLocalizations::of();
    auto* banner = grid.findChild<MetadataTrustBanner*>();
    ASSERT_NE(banner, nullptr);
    auto shown = [&] {
        QStringList texts;
        for (auto* label : banner->findChildren<QLabel*>()) texts << label->text();
        return texts;
    };
    EXPECT_TRUE(shown().contains(m.metadataTrustBannerDamaged()));
    *liveAffected = true;
    QTest::mouseClick(grid.recheckButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown().contains(m.metadataTrustBannerDamagedLive()); }))
        << shown().join(" | ").toStdString();
}

// The preparing dialog: no count without a total, the count and the bar's value with one; Escape and a
// click beside it leave it open; Cancel only asks, the raw action closes it.
TEST_F(GridTest, PreparingDialogShowsTheProofCountAndOnlyTheActionClosesIt) {
    const AppLocalizations& m = AppLocalizations::of();
    QWidget window;
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    int cancels = 0;
    auto preparation = std::make_shared<RawPreparation>([&] { ++cancels; });
    testing_support::runToEnd(RawPreparingDialog::show(&window, preparation));
    auto* dialog = window.findChild<RawPreparingDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->titleLabel()->text(), m.rawPreparingSource());
    struct Step {
        std::optional<std::pair<qint64, qint64>> progress;
        int maximum;
        int value;
        bool countShown;
    };
    const Step steps[] = {{std::nullopt, 0, 0, false},
                          {std::make_pair(0, 0), 0, 0, false},
                          {std::make_pair(3, 10), 100, 30, true}};
    for (const Step& s : steps) {
        preparation->setProgress(s.progress);
        drainEvents();
        EXPECT_EQ(dialog->bar()->maximum(), s.maximum);
        if (s.maximum) {
            EXPECT_EQ(dialog->bar()->value(), s.value);
        }
        EXPECT_EQ(dialog->countLine()->isVisible(), s.countShown);
    }
    EXPECT_EQ(dialog->countLine()->text(), m.processingSalvageProgress(3, 10));
    QTest::keyClick(dialog, Qt::Key_Escape);
    QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    drainEvents();
    EXPECT_FALSE(dialog->isClosed());
    EXPECT_EQ(dialog->cancelButton()->text(), m.commonCancel());
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(dialog->isClosed()) << "Cancel asks; the action closes the dialog";
    QPointer<RawPreparingDialog> open(dialog);
    preparation->close();
    drainEvents();
    EXPECT_TRUE(open.isNull() || open->isClosed());
}

// In every language, at the main area's width in a 1024 px window and in a wider one, the toolbar and the
// filter rows wrap so that every control gets its whole size and stays inside the screen.
TEST_F(GridTest, ToolbarAndFiltersWrapSoThatNothingIsCut) {
    const char* locales[] = {"de", "en", "fr", "zh", "zh_TW"};
    QList<RecoveredClip> clips = twoEvents();
    clips[0].origin = QStringLiteral("live");
    clips[1].repaired = true;
    clips[2].cameraPosition = CameraPosition::leftRepeater;
    for (const char* locale : locales) {
        AppLocalizations::setCurrentLocale(QString::fromLatin1(locale));
        for (int width : {743, 1000}) {
            // Unchecked USB results show every item the toolbar has.
            show(clips, ProjectSource::rawDevice, QStringLiteral("@scope-v1-usb"),
                 PreviewAvailability::historicalUnchecked);
            appState().toggleClipSelection(QStringLiteral("c1"));
            screen->resize(width, 700);
            drainEvents();
            QWidget* toolbar = screen->findChild<QWidget*>(QStringLiteral("clipsGridToolbar"));
            ASSERT_NE(toolbar, nullptr);
            int shown = 0;
            for (QWidget* row :
                 {toolbar, screen->findChild<QPushButton*>(QStringLiteral("origin-all"))->parentWidget()}) {
                for (QWidget* item : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                    if (!item->isVisible()) continue;
                    ++shown;
                    const QString name = item->objectName() + QStringLiteral(" in ") +
                                         QString::fromLatin1(locale) + QStringLiteral(" at ") +
                                         QString::number(width);
                    EXPECT_GE(item->width(), item->sizeHint().width()) << name.toStdString();
                    EXPECT_GE(item->height(), item->sizeHint().height()) << name.toStdString();
                    const QRect inScreen(item->mapTo(screen.get(), QPoint(0, 0)), item->size());
                    EXPECT_TRUE(screen->rect().contains(inScreen)) << name.toStdString();
                    for (QWidget* other : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                        if (other == item || !other->isVisible()) continue;
                        EXPECT_FALSE(other->geometry().intersects(item->geometry()))
                            << name.toStdString() << " overlaps " << other->objectName().toStdString();
                    }
                }
            }
            EXPECT_GE(shown, 12) << locale;
            QComboBox* camera = screen->cameraFilter();
            ASSERT_TRUE(camera->isVisible());
            EXPECT_GE(camera->width(), camera->sizeHint().width()) << locale;
            EXPECT_TRUE(
                screen->rect().contains(QRect(camera->mapTo(screen.get(), QPoint(0, 0)), camera->size())))
                << "the camera box stays inside in " << locale;
            EXPECT_TRUE(screen->exportButton()->isVisible());
            EXPECT_TRUE(screen->reconnectButton()->isVisible());
            screen.reset();
            drainEvents();
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
}

// The German toolbar in a 1024 px window: every button shows its whole text.
TEST_F(GridTest, GermanToolbarAt1024ShowsEveryButtonWhole) {
    AppLocalizations::setCurrentLocale(QStringLiteral("de"));
    QList<RecoveredClip> clips = twoEvents();
    clips[1].repaired = true;
    show(clips);
    appState().toggleClipSelection(QStringLiteral("c1"));
    screen->resize(1024 - 281, 700);
    drainEvents();
    QWidget* toolbar = screen->findChild<QWidget*>(QStringLiteral("clipsGridToolbar"));
    const QList<QAbstractButton*> buttons = toolbar->findChildren<QAbstractButton*>();
    ASSERT_GE(buttons.size(), 5);
    for (QAbstractButton* button : buttons) {
        if (!button->isVisible()) continue;
        EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
        EXPECT_LE(button->geometry().right(), toolbar->width() - 1) << button->text().toStdString();
    }
    EXPECT_EQ(screen->selectAllButton()->text(), QStringLiteral("Alle auswählen"));
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
}

// The toolbar's items by line, top to bottom, as the flow placed them.
QList<QList<QWidget*>> toolbarLines(QWidget* toolbar) {
    QList<QWidget*> items;
    for (QWidget* item : toolbar->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (item->isVisible()) items.append(item);
    std::sort(items.begin(), items.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    QList<QList<QWidget*>> lines;
    int bottom = -1;
    for (QWidget* item : items) {
        if (lines.isEmpty() || item->y() >= bottom) lines.append(QList<QWidget*>());
        lines.last().append(item);
        bottom = std::max(bottom, item->geometry().bottom());
    }
    return lines;
}

// In every language, in the main area of a 1024 x 700 and of a 1280 x 800 window, the toolbar takes two
// lines at most, whatever the selection, the encrypted clips and the repaired ones add, and the statistics
// button never stands alone on a line.
TEST_F(GridTest, TheToolbarTakesTwoLinesInEveryLanguage) {
    qApp->setStyleSheet(AppTheme::current().styleSheet());
    const struct {
        bool selected, encrypted, repaired;
    } states[] = {{false, false, false}, {true, false, true}, {true, true, true}, {false, true, false}};
    for (const char* locale : {"en", "de", "fr", "zh", "zh_TW"}) {
        AppLocalizations::setCurrentLocale(QString::fromLatin1(locale));
        for (const auto& state : states) {
            QList<RecoveredClip> clips = twoEvents();
            clips[0].origin = QStringLiteral("live");
            clips[1].repaired = state.repaired;
            clips[4].encrypted = state.encrypted;
            for (const int width : {743, 999}) {
                show(clips);
                if (state.selected) appState().toggleClipSelection(QStringLiteral("c1"));
                screen->resize(width, 700);
                drainEvents();
                const auto lines =
                    toolbarLines(screen->findChild<QWidget*>(QStringLiteral("clipsGridToolbar")));
                QStringList shown;
                for (const auto& line : lines) {
                    QStringList names;
                    for (QWidget* item : line) names << item->objectName();
                    shown << names.join(QLatin1Char(' '));
                }
                const std::string what =
                    QStringLiteral("%1 at %2 (selected %3, encrypted %4, repaired %5): %6")
                        .arg(QString::fromLatin1(locale))
                        .arg(width)
                        .arg(state.selected)
                        .arg(state.encrypted)
                        .arg(state.repaired)
                        .arg(shown.join(QStringLiteral(" | ")))
                        .toStdString();
                EXPECT_LE(lines.size(), 2) << what;
                for (const auto& line : lines) {
                    int controls = 0;
                    bool stats = false;
                    for (QWidget* item : line) {
                        const auto buttons = item->findChildren<QAbstractButton*>();
                        stats = stats || item->objectName() == QLatin1String("mlProgressBadge") ||
                                item->findChild<QWidget*>(QStringLiteral("mlProgressBadge")) != nullptr;
                        controls += int(buttons.size()) + (qobject_cast<QAbstractButton*>(item) ? 1 : 0);
                        controls += qobject_cast<QLabel*>(item) ? 1 : 0;
                        controls += item->findChildren<QLabel*>().size() > 0 && buttons.isEmpty() ? 1 : 0;
                    }
                    EXPECT_TRUE(!stats || controls > 1) << "the statistics button is not alone: " << what;
                }
                screen.reset();
            }
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    qApp->setStyleSheet(QString());
}

// A focused button keeps its size: focus changes the frame's colour, not the room of its label.
TEST_F(GridTest, FocusDoesNotShrinkAButtonsLabel) {
    qApp->setStyleSheet(AppTheme::current().styleSheet());
    auto& grid = show(twoEvents());
    for (QPushButton* button : {grid.selectAllButton(), grid.recheckButton()}) {
        const QSize before = button->sizeHint();
        button->setFocus(Qt::TabFocusReason);
        drainEvents();
        ASSERT_TRUE(button->hasFocus());
        button->style()->unpolish(button);
        button->style()->polish(button);
        EXPECT_EQ(button->sizeHint(), before) << button->text().toStdString();
        button->clearFocus();
    }
    qApp->setStyleSheet(QString());
}

// Without clips and without bad news the grid shows the icon, the title and the text of an empty view.
TEST_F(GridTest, TheGenericEmptyViewHasItsIconAndTitle) {
    auto& grid = show({}, ProjectSource::mountedDrive);
    auto* generic = grid.findChild<QWidget*>(QStringLiteral("clipsGridEmptyGeneric"));
    ASSERT_NE(generic, nullptr);
    EXPECT_TRUE(generic->isVisible());
    EXPECT_FALSE(grid.emptyLabel()->isVisible());
    EXPECT_EQ(generic->findChild<QLabel*>(QStringLiteral("clipsGridEmptyTitle"))->text(),
              AppLocalizations::of().clipsGridEmptyTitle());
    EXPECT_EQ(generic->findChild<QLabel*>(QStringLiteral("clipsGridEmptyBody"))->text(),
              AppLocalizations::of().clipsGridEmptyBody());
}

// The badges draw the icons of their kind; a badge cut by a narrow card says its whole text.
TEST_F(GridTest, BadgesDrawTheirIconsAndLongOnesSayTheirWholeText) {
    show({clip(0, 1)});
    ClipCardDelegate delegate(screen->model());
    auto with = [](std::function<void(RecoveredClip&)> change) {
        RecoveredClip c = clip(1, 1);
        c.cameraPosition = CameraPosition::unknown;
        change(c);
        return c;
    };
    const struct {
        const char* name;
        RecoveredClip clip;
        QList<std::optional<IconKind>> icons;
    } cases[] = {
        {"high",
         with([](RecoveredClip& c) {
             c.confidence = RecoveryConfidence{95, {}};
         }),
         {IconKind::checkCircleFilled}},
        {"very low",
         with([](RecoveredClip& c) {
             c.confidence = RecoveryConfidence{20, {}};
         }),
         {confidenceLevelIcon(RecoveryConfidence{20, {}}.level())}},
        {"limited",
         with([](RecoveredClip& c) { c.assessment = QStringLiteral("limited"); }),
         {IconKind::checkCircleFilled, IconKind::info}},
        {"repaired",
         with([](RecoveredClip& c) { c.repaired = true; }),
         {IconKind::checkCircleFilled, IconKind::build}},
        {"named",
         with([](RecoveredClip& c) { c.nameSource = QStringLiteral("deleted_directory_match"); }),
         {IconKind::checkCircleFilled, std::nullopt}},
    };
    for (const auto& c : cases) {
        QList<std::optional<IconKind>> icons;
        for (const CardBadge& b : delegate.badges(c.clip, QRect(0, 0, 246, 190))) icons << b.icon;
        EXPECT_EQ(icons, c.icons) << c.name;
    }
    const QList<IconKind> levels = {
        confidenceLevelIcon(ConfidenceLevel::high), confidenceLevelIcon(ConfidenceLevel::medium),
        confidenceLevelIcon(ConfidenceLevel::low), confidenceLevelIcon(ConfidenceLevel::veryLow),
        confidenceLevelIcon(ConfidenceLevel::unrecoverable)};
    EXPECT_EQ(QSet<IconKind>(levels.begin(), levels.end()).size(), 5) << "one icon per level";

    RecoveredClip named =
        with([](RecoveredClip& c) { c.nameSource = QStringLiteral("deleted_directory_match"); });
    const QList<CardBadge> wide = delegate.badges(named, QRect(0, 0, 400, 190));
    const QList<CardBadge> narrow = delegate.badges(named, QRect(0, 0, 90, 190));
    EXPECT_FALSE(wide.last().cut);
    EXPECT_TRUE(narrow.last().cut);
}

// A card's cut time line carries its whole text; one that fits does not.
TEST_F(GridTest, ACutTimeLineKeepsItsWholeText) {
    show({clip(0, 1)});
    ClipCardDelegate delegate(screen->model());
    RecoveredClip c = clip(1, 1);
    c.timeBasis = QStringLiteral("local_wall");
    const QFont font = screen->view()->font();
    EXPECT_TRUE(delegate.timeLineCut(c, font, 200));
    EXPECT_FALSE(delegate.timeLineCut(c, font, 2000));
    EXPECT_TRUE(delegate.timeLine(c).endsWith(AppLocalizations::of().clipsLocalTime()));
    EXPECT_TRUE(delegate.timeLine(c).startsWith(c.formattedDate()));
}

// In a grid at 1280 and 1024 pixels, in English, German and French, every card's time line fits its
// card, the local-time note shortened where the whole would be cut; its size is written as everywhere.
TEST_F(GridTest, EveryCardsTimeLineFitsAndItsSizeIsTheOneFormat) {
    for (const char* locale : {"en", "de", "fr"}) {
        AppLocalizations::setCurrentLocale(QString::fromLatin1(locale));
        date_format::setFormattingLocale(QString::fromLatin1(locale));
        QList<RecoveredClip> clips;
        for (int i = 0; i < 3; ++i) {
            RecoveredClip c = clip(i, i + 1);
            c.timeBasis = QStringList{"local_wall", "estimated", "unverified"}[i];
            c.size = 1572864 + i * 100LL * 1024 * 1024;
            clips << c;
        }
        show(clips);
        for (const auto& [width, grouped] : {std::pair(1280 - 280, false), std::pair(1024 - 280, false),
                                             std::pair(1280 - 280, true), std::pair(1024 - 280, true)}) {
            SCOPED_TRACE(std::string(locale) + " " + std::to_string(width) + (grouped ? " grouped" : ""));
            options().setGroupByEvent(grouped);
            screen->resize(width, 700);
            drainEvents();
            auto* delegate = qobject_cast<ClipCardDelegate*>(screen->view()->itemDelegate());
            ASSERT_NE(delegate, nullptr);
            const int cell = delegate->cellSize().width();
            const QFont font = screen->view()->font();
            QFont medium = font;
            medium.setWeight(QFont::Medium);
            for (const RecoveredClip& c : clips) {
                const QString rest = delegate->shownTimeRest(c, font, cell);
                const int room = cell - QFontMetrics(medium).horizontalAdvance(c.formattedDate()) - 4;
                EXPECT_LE(QFontMetrics(font).horizontalAdvance(rest), room) << rest.toStdString();
                EXPECT_FALSE(rest.contains(QChar(0x2026))) << "cut: " << rest.toStdString();
                EXPECT_TRUE(rest.startsWith(c.formattedTime()));
                if (c.timeBasis == QLatin1String("local_wall") &&
                    rest.endsWith(AppLocalizations::of().clipsLocalTimeShort())) {
                    EXPECT_TRUE(delegate->timeLineCut(c, font, cell))
                        << "the whole text stays in the tooltip";
                }
                EXPECT_EQ(ClipCardDelegate::sizeLine(c), formatBytes(c.size));
            }
        }
        EXPECT_EQ(ClipCardDelegate::sizeLine(clips[0]), QStringLiteral("1.5 MB"));
        EXPECT_EQ(ClipCardDelegate::sizeLine(clips[2]), QStringLiteral("202 MB"));
        screen.reset();
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    date_format::setFormattingLocale(QStringLiteral("en"));
}

double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The camera box stands among the filter chips at their height with a whole arrow; the "N selected"
// chip reads clearly in both themes, and the toolbar's controls stay where they are when it appears.
TEST_F(GridTest, TheCameraBoxAndTheSelectionChipFitTheToolbar) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        AppTheme::setCurrent(AppTheme::forBrightness(brightness));
        qApp->setPalette(AppTheme::current().palette());
        qApp->setStyleSheet(AppTheme::current().styleSheet());
        auto& grid = show({clip(0, 1, QStringLiteral("live")), clip(1, 2), clip(2, 3)});
        auto* camera = grid.findChild<QComboBox*>(QStringLiteral("camera-filter"));
        ASSERT_NE(camera, nullptr);
        ASSERT_TRUE(camera->isVisible());
        QPushButton* origin = nullptr;
        for (auto* b : grid.findChildren<QPushButton*>())
            if (b->objectName().startsWith(QLatin1String("origin-")) && b->isVisible()) origin = b;
        ASSERT_NE(origin, nullptr);
        EXPECT_LE(std::abs(camera->height() - origin->height()), 2)
            << camera->height() << " against " << origin->height();
        QStyleOptionComboBox option;
        option.initFrom(camera);
        option.subControls = QStyle::SC_All;
        option.currentText = camera->currentText();
        const QRect arrow =
            camera->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, camera);
        EXPECT_GE(arrow.width(), 20);
        EXPECT_GE(arrow.height(), 16);
        EXPECT_TRUE(camera->rect().contains(arrow));
        const QImage box = camera->grab().toImage();
        const QColor behind = box.pixelColor(arrow.left() + 1, arrow.top() + 1);
        double drawn = 1;
        for (int y = arrow.top(); y <= arrow.bottom(); ++y)
            for (int x = arrow.left(); x <= arrow.right(); ++x)
                drawn = std::max(drawn, contrast(box.pixelColor(x, y), behind));
        EXPECT_GE(drawn, 3.0) << "the arrow is drawn";

        auto* chip = grid.findChild<QLabel*>(QStringLiteral("clipsGridSelectedChip"));
        ASSERT_NE(chip, nullptr);
        EXPECT_FALSE(chip->isVisible());
        QList<std::pair<QWidget*, QRect>> placed;
        for (const char* name :
             {"clipsGridSelectAll", "clipsGridRecheck", "clipsGridRepaired", "clipsGridGroup"})
            if (auto* w = grid.findChild<QWidget*>(QLatin1String(name)); w && w->isVisible())
                placed.append({w, w->geometry()});
        ASSERT_FALSE(placed.isEmpty());
        appState().toggleClipSelection(QStringLiteral("c1"));
        drainEvents();
        ASSERT_TRUE(chip->isVisible());
        for (const auto& [w, before] : placed)
            EXPECT_EQ(w->geometry(), before) << w->objectName().toStdString();

        const QImage picture = chip->grab().toImage();
        const QColor fill = picture.pixelColor(4, picture.height() / 2);
        double strongest = 1;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                strongest = std::max(strongest, contrast(picture.pixelColor(x, y), fill));
        EXPECT_GE(strongest, 4.5) << "the count against its chip";
        const QImage around = grid.grab(chip->geometry()
                                            .adjusted(-6, 0, 0, 0)
                                            .translated(chip->parentWidget()->mapTo(&grid, QPoint())))
                                  .toImage();
        EXPECT_GE(contrast(fill, around.pixelColor(1, around.height() / 2)), 1.15)
            << "the chip against the toolbar";
        screen.reset();
    }
    AppTheme::setCurrent(AppTheme::forBrightness(Brightness::light));
    qApp->setPalette(AppTheme::current().palette());
    qApp->setStyleSheet(AppTheme::current().styleSheet());
}

// A card waiting for its picture shows the moving spinner, and it stops once the picture is there.
TEST_F(GridTest, ALoadingCardSpinsUntilItsPictureComes) {
    QList<RecoveredClip> clips = {clip(0, 1)};
    clips[0].thumbnailData.reset();
    clips[0].confidence = RecoveryConfidence{90, {}};
    auto& grid = show(clips);
    QListView* view = grid.view();
    const int row = grid.model()->rowOfClip(QStringLiteral("c0"));
    ASSERT_GE(row, 0);
    const QRect cell = view->visualRect(grid.model()->index(row));
    const QRect spinner(cell.center().x() - 16, cell.top(), 32,
                        cell.height() - ClipCardDelegate::kTextHeight);
    const QImage first = view->viewport()->grab(spinner).toImage();
    auto* delegate = static_cast<ClipCardDelegate*>(view->itemDelegate());
    EXPECT_TRUE(delegate->spinning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->viewport()->grab(spinner).toImage() != first; }))
        << "the spinner moves";
    clips[0].thumbnailData = jpeg(Qt::darkCyan);
    appState().setRecoveredClips(clips);
    drainEvents();
    view->viewport()->grab();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !delegate->spinning(); })) << "no spinner is left to move";
}

// A clip whose playback coverage is incomplete shows its picture with the words over it, as its details do.
TEST_F(GridTest, IncompleteCoverageShowsThePictureWithItsWords) {
    QList<RecoveredClip> clips = {clip(0, 1)};
    clips[0].thumbnailData = testing_support::solidJpeg(QColor(200, 30, 30), QSize(64, 36));
    clips[0].assessment = QStringLiteral("media_incomplete");
    auto& grid = show(clips);
    QListView* view = grid.view();
    const QRect cell = view->visualRect(grid.model()->index(grid.model()->rowOfClip(QStringLiteral("c0"))));
    const QRect thumb = cell.adjusted(0, 0, 0, -ClipCardDelegate::kTextHeight);
    const QPoint corner(thumb.left() + 12, thumb.bottom() - 12);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        const QImage frame = view->viewport()->grab().toImage();
        if (!qgetenv("VELMORA_SCREENSHOT_DIR").isEmpty())
            frame.save(QString::fromUtf8(qgetenv("VELMORA_SCREENSHOT_DIR")) +
                       QStringLiteral("/incomplete.png"));
        return shows(frame, corner, QColor(200, 30, 30));
    })) << "the picture shows";
    EXPECT_EQ(ClipCardDelegate(grid.model()).thumbnailText(clips[0]), QString()) << "the picture shows";
}

TEST_F(GridTest, Screenshots) {
    const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "set VELMORA_SCREENSHOT_DIR to save screenshots";
    QList<RecoveredClip> clips = twoEvents();
    clips[1].nameSource = QStringLiteral("deleted_directory_match");
    clips[2].assessment = QStringLiteral("limited");
    clips[3].thumbnailData.reset();
    clips[4].encrypted = true;
    {
        // A picture with a frame and a cross, to see it fills the card's rounded shape centred.
        QImage picture(320, 180, QImage::Format_RGB32);
        QPainter p(&picture);
        QLinearGradient gradient(0, 0, 320, 180);
        gradient.setColorAt(0, QColor(30, 90, 160));
        gradient.setColorAt(1, QColor(200, 120, 40));
        p.fillRect(picture.rect(), gradient);
        p.setPen(QPen(Qt::white, 6));
        p.drawRect(picture.rect().adjusted(3, 3, -3, -3));
        p.drawLine(160, 0, 160, 180);
        p.drawLine(0, 90, 320, 90);
        p.end();
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG");
        clips[5].thumbnailData = bytes;
    }
    clips[6].assessment = QStringLiteral("media_incomplete");
    clips[0].repaired = true;
    clips[0].timeBasis = QStringLiteral("local_wall");
    for (const QString& locale :
         {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("zh")}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            AppLocalizations::setCurrentLocale(locale);
            date_format::setFormattingLocale(locale);
            AppTheme::setCurrent(AppTheme::forBrightness(b));
            qApp->setPalette(AppTheme::current().palette());
            qApp->setStyleSheet(AppTheme::current().styleSheet());
            const QString suffix =
                QStringLiteral("%1_%2").arg(locale, b == Brightness::dark ? "dark" : "light");
            // The main area of a 1280 x 800 and of a 1024 x 700 window.
            for (const QSize size : {QSize(999, 800), QSize(743, 700)}) {
                auto& grid = show(clips);
                grid.resize(size);
                appState().toggleClipSelection(QStringLiteral("c1"));
                QTest::qWait(200);
                drainEvents();
                grid.grab().save(QString::fromUtf8(dir) + QStringLiteral("/grid_") + suffix +
                                 QStringLiteral("_%1.png").arg(size.width() > 900 ? 1280 : 1024));
                // Grouped and filtered: one camera's clips under their events.
                options().setCamera(CameraPosition::back);
                drainEvents();
                grid.grab().save(QString::fromUtf8(dir) + QStringLiteral("/grid_rear_") + suffix +
                                 QStringLiteral("_%1.png").arg(size.width() > 900 ? 1280 : 1024));
                options().setCamera(std::nullopt);
                options().setGroupByEvent(false);
                drainEvents();
                grid.grab().save(QString::fromUtf8(dir) + QStringLiteral("/grid_flat_") + suffix +
                                 QStringLiteral("_%1.png").arg(size.width() > 900 ? 1280 : 1024));
                options().setGroupByEvent(true);
                screen.reset();
                auto& empty = show({}, ProjectSource::mountedDrive);
                empty.resize(size);
                drainEvents();
                empty.grab().save(QString::fromUtf8(dir) + QStringLiteral("/grid_empty_") + suffix +
                                  QStringLiteral("_%1.png").arg(size.width() > 900 ? 1280 : 1024));
                screen.reset();
            }
            // Frames while scrolling over cards whose pictures are still being decoded, and once settled.
            auto& scrolled = showUnsettled(colouredClips(300));
            QScrollBar* bar = scrolled.view()->verticalScrollBar();
            for (int step = 1; step <= 3; ++step) {
                bar->setValue(bar->value() + bar->pageStep() / 2);
                QCoreApplication::processEvents();
                scrolled.grab().save(QString::fromUtf8(dir) + QStringLiteral("/grid_scroll%1_").arg(step) +
                                     suffix + ".png");
            }
            QTest::qWait(200);
            drainEvents();
            scrolled.grab().save(QString::fromUtf8(dir) + QStringLiteral("/grid_scroll_settled_") + suffix +
                                 ".png");
            screen.reset();
            options().setGroupByEvent(true);
            appState().setRecoveredClips(clips);
            auto& usb = show(clips, ProjectSource::rawDevice, QStringLiteral("@scope-v1-usb"),
                             PreviewAvailability::historicalUnchecked);
            usb.resize(743, 700);
            appState().toggleClipSelection(QStringLiteral("c1"));
            drainEvents();
            usb.grab().save(QString::fromUtf8(dir) + QStringLiteral("/grid_unchecked_") + suffix + ".png");
            auto preparation = std::make_shared<RawPreparation>([] {});
            testing_support::runToEnd(RawPreparingDialog::show(&usb, preparation));
            preparation->setProgress(std::make_pair(3, 10));
            drainEvents();
            usb.grab().save(QString::fromUtf8(dir) + QStringLiteral("/raw_preparing_") + suffix + ".png");
            preparation->close();
            drainEvents();
            screen.reset();
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    date_format::setFormattingLocale(QStringLiteral("en"));
}
// The grid in the whole window, with the sidebar and the consent card, at the two window sizes.
TEST_F(GridTest, WindowScreenshots) {
    const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "set VELMORA_SCREENSHOT_DIR to save screenshots";
    QList<RecoveredClip> clips = twoEvents();
    clips[0].origin = QStringLiteral("live");
    clips[1].repaired = true;
    clips[2].cameraPosition = CameraPosition::leftRepeater;
    clips[4].encrypted = true;
    for (const QString& locale :
         {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("zh")}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            AppLocalizations::setCurrentLocale(locale);
            date_format::setFormattingLocale(locale);
            testing_support::runToEnd(
                state::notifierOf(scope->container(), localeProvider).setLocale(QLocale(locale)));
            QuintrelApp app;
            app.applyBrightness(b, false);
            appState().openProject(Project::create(QStringLiteral("p1"), QStringLiteral("Drive"),
                                                   QStringLiteral("/images/drive.img"),
                                                   ProjectSource::image));
            appState().setRecoveredClips(clips);
            appState().finishProcessing();
            appState().toggleClipSelection(QStringLiteral("c1"));
            for (const QSize size : {QSize(1280, 800), QSize(1024, 700)}) {
                app.window()->resize(size);
                app.show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(app.window()));
                QTest::qWait(300);
                drainEvents();
                const QString tag = QStringLiteral("%1_%2_%3")
                                        .arg(locale, b == Brightness::dark ? "dark" : "light")
                                        .arg(size.width());
                app.window()->grab().save(QString::fromUtf8(dir) + QStringLiteral("/window_grid_") + tag +
                                          QStringLiteral(".png"));
                // The camera box open over the window.
                auto* camera = app.window()->findChild<QComboBox*>(QStringLiteral("camera-filter"));
                if (camera && camera->isVisible()) {
                    options().setCamera(CameraPosition::back);
                    drainEvents();
                    QTest::mouseClick(camera, Qt::LeftButton);
                    QTest::qWait(300);
                    drainEvents();
                    QImage shot = app.window()->grab().toImage();
                    QWidget* popup = camera->view()->window();
                    QPainter painter(&shot);
                    painter.drawPixmap(
                        popup->frameGeometry().topLeft() - app.window()->mapToGlobal(QPoint(0, 0)),
                        popup->grab());
                    painter.end();
                    shot.save(QString::fromUtf8(dir) + QStringLiteral("/window_camera_") + tag +
                              QStringLiteral(".png"));
                    QTest::keyClick(camera->view(), Qt::Key_Escape);
                    options().setCamera(std::nullopt);
                    drainEvents();
                }
            }
            appState().closeProject();
            drainEvents();
        }
    }
    testing_support::runToEnd(state::notifierOf(scope->container(), localeProvider).setLocale(std::nullopt));
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    date_format::setFormattingLocale(QStringLiteral("en"));
    AppTheme::setCurrent(AppTheme::forBrightness(Brightness::light));
    qApp->setPalette(AppTheme::current().palette());
    qApp->setStyleSheet(QString());
}
