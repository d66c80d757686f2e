#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app_localizations.h"
#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "providers/visit_cancellation.h"
#include "qt_printers.h"
#include "screens/clips_grid_screen.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "test_images.h"
#include "theme/app_theme.h"
#include "utils/date_format.h"
#include "widgets/clip_card_delegate.h"
#include "widgets/clip_grid_model.h"

using testing_support::drainEvents;

namespace {

QByteArray jpeg(QColor color) { return testing_support::solidJpeg(color, QSize(64, 36)); }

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

    ClipsGridScreen& show(const QList<RecoveredClip>& clips, ProjectSource source = ProjectSource::image) {
        appState().openProject(Project::create(QStringLiteral("p1"), QStringLiteral("Drive"),
                                               QStringLiteral("/images/drive.img"), source));
        appState().setRecoveredClips(clips);
        appState().finishProcessing();
        screen = std::make_unique<ClipsGridScreen>();
        screen->resize(1100, 800);
        screen->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(screen.get()));
        drainEvents();
        return *screen;
    }

    void clickRow(int row, Qt::KeyboardModifiers modifiers = {}) {
        QListView* view = screen->view();
        const QRect r = view->visualRect(screen->model()->index(row));
        ASSERT_TRUE(view->viewport()->rect().intersects(r)) << "row " << row << " is on screen";
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, r.center());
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
    EXPECT_EQ(selection(), (QSet<QString>{QStringLiteral("c4"), QStringLiteral("c5"), QStringLiteral("c6")}));
    clickRow(5);
    clickRow(4);
    EXPECT_EQ(selection().size(), 7) << "a partly selected event joins whole";
    clickRow(4);
    EXPECT_EQ(selection().size(), 3) << "a fully selected event leaves whole";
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
              QStringLiteral("All clips (7)"))
        << "chip counts ignore the camera";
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
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), row);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), row);
    EXPECT_FALSE(clipThumbnail(*grid.model()->clipAt(row)).isNull());
    EXPECT_EQ(clipThumbnail(*grid.model()->clipAt(row)).size(), QSize(320, 180));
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

TEST_F(GridTest, Screenshots) {
    const QByteArray dir = qgetenv("VELMORA_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "set VELMORA_SCREENSHOT_DIR to save screenshots";
    QList<RecoveredClip> clips = twoEvents();
    clips[1].nameSource = QStringLiteral("deleted_directory_match");
    clips[2].assessment = QStringLiteral("limited");
    clips[3].thumbnailData.reset();
    clips[4].encrypted = true;
    for (const QString& locale : {QStringLiteral("en"), QStringLiteral("de")}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            AppLocalizations::setCurrentLocale(locale);
            date_format::setFormattingLocale(locale);
            AppTheme::setCurrent(AppTheme::forBrightness(b));
            qApp->setPalette(AppTheme::current().palette());
            qApp->setStyleSheet(AppTheme::current().styleSheet());
            auto& grid = show(clips);
            appState().toggleClipSelection(QStringLiteral("c1"));
            drainEvents();
            grid.grab().save(
                QString::fromUtf8(dir) +
                QStringLiteral("/grid_%1_%2.png").arg(locale, b == Brightness::dark ? "dark" : "light"));
            screen.reset();
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    date_format::setFormattingLocale(QStringLiteral("en"));
}
