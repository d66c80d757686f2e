#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "async/shared_future.h"
#include "dialog_host_fixture.h"
#include "providers/clock_provider.h"
#include "qt_printers.h"
#include "screens/shell/main_window.h"
#include "screens/shell/sidebar.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "theme/app_theme.h"
#include "widgets/common/busy_button.h"
#include "widgets/common/snack_bar_host.h"
#include "widgets/drives/create_image_dialog.h"
#include "widgets/drives/drive_access_dialogs.h"
#include "widgets/drives/usb_scan_dialogs.h"
#include "widgets/projects/recovery_goal_chooser.h"

using namespace std::chrono_literals;
using testing_support::drainEvents;

namespace {

ExternalPartition partition(const QString& drive, int number, std::optional<QString> label,
                            std::optional<QString> mount = {}, bool recommended = false) {
    ExternalPartition p;
    p.id = drive + QString::number(number);
    p.rawPath = drive + QString::number(number);
    p.number = number;
    p.label = std::move(label);
    p.mountPoint = std::move(mount);
    p.sizeBytes = 30LL << 30;
    p.isRecommended = recommended;
    p.selectionAuthority = QStringLiteral("authority-") + p.id;
    return p;
}

QList<ExternalDrive> twoDrives() {
    ExternalDrive tesla{.id = QStringLiteral("/dev/sdb"),
                        .name = QStringLiteral("SanDisk Ultra"),
                        .mountPoint = std::nullopt,
                        .sizeBytes = 64LL << 30,
                        .isTeslaDrive = true,
                        .selectionAuthority = QStringLiteral("authority-sdb"),
                        .partitions = {partition(QStringLiteral("/dev/sdb"), 1, QStringLiteral("TESLADRIVE"),
                                                 QStringLiteral("/media/me/TESLADRIVE"), true),
                                       partition(QStringLiteral("/dev/sdb"), 2, QString())}};
    ExternalDrive plain{.id = QStringLiteral("/dev/sdc"),
                        .name = QStringLiteral("Generic Flash"),
                        .mountPoint = QStringLiteral("/media/me/FLASH"),
                        .sizeBytes = 8LL << 30,
                        .isTeslaDrive = false,
                        .selectionAuthority = std::nullopt,
                        .partitions = {}};
    return {tesla, plain};
}

DirectUSBScanDialog::DriveLister listing(QList<ExternalDrive> drives, int* calls = nullptr) {
    return [drives, calls]() -> QCoro::Task<QList<ExternalDrive>> {
        if (calls) ++*calls;
        co_return drives;
    };
}

DirectUSBScanDialog::DriveLister failing(const char* text) {
    return [text]() -> QCoro::Task<QList<ExternalDrive>> {
        throw std::runtime_error(text);
        co_return {};
    };
}

template <typename T>
T* openDialog(QWidget* window) {
    drainEvents();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<T*>(w); d && d->isVisible()) return d;
    (void)window;
    return nullptr;
}

QStringList visibleTexts(QWidget* root) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root) && !label->text().isEmpty()) texts << label->text();
    return texts;
}

// A core that copies in virtual time: bytes grow by what the test says, the run ends when released.
struct ScriptedImageCore : ImageCreationBackend {
    explicit ScriptedImageCore(async::FakeClock& virtualClock) : clock(virtualClock) {}
    async::FakeClock& clock;
    bool released = false;
    std::optional<QString> failure;
    qint64 bytesNow = 0;
    bool onSource = false;
    QList<QPair<QString, QString>> runs;
    QList<quint32> cancelled;
    QCoro::Task<quint32> prepare() override { co_return 3u; }
    QCoro::Task<bool> run(quint32 id, QString source, QString destination) override {
        runs.append({source, destination});
        while (!released && !cancelled.contains(id)) co_await clock.sleep(100ms);
        if (failure) throw std::runtime_error(failure->toStdString());
        co_return !cancelled.contains(id);
    }
    QCoro::Task<qint64> bytes(quint32) override { co_return bytesNow; }
    QCoro::Task<void> cancel(quint32 id) override {
        cancelled << id;
        co_return;
    }
    QCoro::Task<bool> destinationOnSource(QString, QString) override { co_return onSource; }
};

class DrivesDialogsTest : public testing_support::DialogHostFixture {
  protected:
    DrivesDialogsTest()
        : DialogHostFixture(std::make_shared<async::FakeClock>(QDateTime(QDate(2025, 3, 7), QTime(9, 0)))) {}
    void advance(std::chrono::milliseconds by) {
        clock->advance(by);
        drainEvents();
    }
    CreateImageDialog* imageDialog(QList<ExternalDrive> drives = twoDrives(),
                                   HostPlatform platform = hostPlatform()) {
        auto* dialog = new CreateImageDialog(host.get(), listing(std::move(drives)), core, clock, platform);
        dialog->open();
        drainEvents();
        return dialog;
    }
    // Chooses a source with the keyboard and a folder in the folder picker.
    void chooseSourceAndFolder(CreateImageDialog* dialog, int index, const QString& folder) {
        dialog->sourceBox()->setFocus();
        for (int i = 0; i < 10 && dialog->sourceBox()->currentIndex() != index; ++i)
            QTest::keyClick(dialog->sourceBox(),
                            dialog->sourceBox()->currentIndex() < index ? Qt::Key_Down : Qt::Key_Up);
        drainEvents();
        QTest::mouseClick(dialog->chooseButton(), Qt::LeftButton);
        drainEvents();
        ASSERT_NE(dialog->folderDialog(), nullptr);
        EXPECT_EQ(dialog->folderDialog()->windowTitle(), AppLocalizations::of().createImageChooseFolder());
        emit dialog->folderDialog()->fileSelected(folder);
        dialog->folderDialog()->close();
        drainEvents();
    }

    std::shared_ptr<ScriptedImageCore> core = std::make_shared<ScriptedImageCore>(*clock);
    QTemporaryDir dir;
};

}  // namespace

TEST_F(DrivesDialogsTest, PickerListsDrivesWithPartitionsAndSelectsByClick) {
    int calls = 0;
    auto* picker = new DirectUSBScanDialog(host.get(), listing(twoDrives(), &calls),
                                           [] { return []() -> QCoro::Task<bool> { co_return false; }(); });
    picker->open();
    drainEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(picker->headline()->text(), QStringLiteral("Select USB Drive to Scan"));
    EXPECT_FALSE(picker->scanButton()->isEnabled());
    const QStringList texts = visibleTexts(picker);
    for (const char* expected : {"SanDisk Ultra", "64.0 GB • whole drive scan", "TESLADRIVE", "Partition 2",
                                 "Generic Flash (/media/me/FLASH)", "8.0 GB"})
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected << "\n"
                                                                 << texts.join('\n').toStdString();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const QString& t) {
        return t.contains(QStringLiteral("mounted at /media/me/TESLADRIVE"));
    }));
    auto stars = picker->findChildren<QLabel*>(QStringLiteral("recommendedStar"));
    ASSERT_EQ(stars.size(), 1);
    EXPECT_EQ(stars[0]->toolTip(),
              QStringLiteral("Recommended — this is the partition Tesla records Sentry clips to"));

    QRadioButton* second = picker->rowRadio(QStringLiteral("/dev/sdb"), QStringLiteral("/dev/sdb2"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->accessibleName(), QStringLiteral("Partition 2"));
    QTest::mouseClick(second, Qt::LeftButton);
    drainEvents();
    ASSERT_TRUE(picker->selectedPartition());
    EXPECT_EQ(picker->selectedPartition()->id, QStringLiteral("/dev/sdb2"));
    EXPECT_TRUE(picker->rowRadio(QStringLiteral("/dev/sdb"), QStringLiteral("/dev/sdb2"))->isChecked());
    EXPECT_TRUE(picker->scanButton()->isEnabled());

    QTest::mouseClick(picker->rowRadio(QStringLiteral("/dev/sdc")), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(picker->selectedDrive()->id, QStringLiteral("/dev/sdc"));
    EXPECT_FALSE(picker->selectedPartition());

    // The chip shown checked is the goal the scan takes, by click and by a screen reader's Toggle.
    RecoveryGoalChooser* goals = picker->goalChooser();
    EXPECT_EQ(picker->scanIntent(), QStringLiteral("deleted_files"));
    QTest::mouseClick(goals->chip(QStringLiteral("everything")), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(picker->scanIntent(), QStringLiteral("everything"));
    EXPECT_TRUE(goals->chip(QStringLiteral("everything"))->isChecked());
    EXPECT_FALSE(goals->chip(QStringLiteral("deleted_files"))->isChecked());
    QAccessibleInterface* damaged =
        QAccessible::queryAccessibleInterface(goals->chip("damaged_visible_files"));
    ASSERT_NE(damaged, nullptr);
    damaged->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    drainEvents();
    EXPECT_EQ(picker->scanIntent(), QStringLiteral("damaged_visible_files"));
    EXPECT_TRUE(goals->chip(QStringLiteral("damaged_visible_files"))->isChecked());
    EXPECT_FALSE(goals->chip(QStringLiteral("everything"))->isChecked());

    QTest::mouseClick(picker->refreshButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(picker->selectedDrive()) << "a refresh clears the selection";
    EXPECT_FALSE(picker->scanButton()->isEnabled());

    QTest::keyClick(picker, Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(openDialog<DirectUSBScanDialog>(host.get()), nullptr);
}

// In every language the footer shows the whole time of the last check and the whole of its buttons' texts.
TEST_F(DrivesDialogsTest, PickerFooterShowsItsWholeTextsInEveryLanguage) {
    // The buttons' padding comes from the theme's style sheet.
    const AppTheme theme = AppTheme::forBrightness(Brightness::light);
    AppTheme::setCurrent(theme);
    qApp->setStyleSheet(theme.styleSheet());
    for (const QString& locale :
         {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("zh")}) {
        SCOPED_TRACE(locale.toStdString());
        AppLocalizations::setCurrentLocale(locale);
        auto* picker = new DirectUSBScanDialog(host.get(), listing(twoDrives()), [] {
            return []() -> QCoro::Task<bool> { co_return false; }();
        });
        picker->open();
        drainEvents();
        QLabel* checked = picker->checkedAtLabel();
        ASSERT_FALSE(checked->text().isEmpty());
        // Every word of the label fits its width, and its lines fit its height.
        for (const QString& word : checked->text().split(QLatin1Char(' ')))
            EXPECT_LE(checked->fontMetrics().horizontalAdvance(word), checked->width()) << word.toStdString();
        EXPECT_LE(checked->minimumSizeHint().width(), checked->width()) << "the label is not cut";
        EXPECT_GE(checked->height(), checked->heightForWidth(checked->width()));
        for (QPushButton* button : {picker->cancelButton(), picker->scanButton()})
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
        picker->close();
        drainEvents();
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    qApp->setStyleSheet(QString());
}

TEST_F(DrivesDialogsTest, PickerShowsEmptyAndFailedListingsWithTheirButtons) {
    auto* empty = new DirectUSBScanDialog(host.get(), listing({}));
    empty->open();
    drainEvents();
    EXPECT_NE(empty->findChild<QWidget*>(QStringLiteral("usbEmptyView")), nullptr);
    EXPECT_TRUE(visibleTexts(empty).contains(QStringLiteral("No external drives detected")));
    EXPECT_NE(empty->findChild<QPushButton*>(QStringLiteral("usbEmptyRefresh")), nullptr);
    EXPECT_FALSE(empty->scanButton()->isEnabled());
    empty->reject();

    auto* failed = new DirectUSBScanDialog(host.get(), failing("sysfs unreadable"));
    failed->open();
    drainEvents();
    auto* text = failed->findChild<QLabel*>(QStringLiteral("usbErrorText"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("Failed to enumerate drives: sysfs unreadable"));
    auto* retry = failed->findChild<QPushButton*>(QStringLiteral("usbRetry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(retry->accessibleName(), AppLocalizations::of().commonRetry());
}

TEST_F(DrivesDialogsTest, PickerRefusesAStaleSelectionAndAsksForAdministratorRights) {
    bool admin = true;
    auto* picker = new DirectUSBScanDialog(host.get(), listing(twoDrives()), [&admin] {
        return [](bool needed) -> QCoro::Task<bool> { co_return needed; }(admin);
    });
    picker->open();
    drainEvents();
    QTest::mouseClick(picker->rowRadio(QStringLiteral("/dev/sdc")), Qt::LeftButton);
    drainEvents();
    QTest::mouseClick(picker->scanButton(), Qt::LeftButton);
    auto* adminDialog = openDialog<AdministratorRequiredDialog>(host.get());
    ASSERT_NE(adminDialog, nullptr);
    EXPECT_EQ(adminDialog->headline()->text(), defaultAdminTitle(hostPlatform()));
    EXPECT_TRUE(picker->isVisible()) << "the picker stays with its selection";
    EXPECT_TRUE(picker->selectedDrive());
    QTest::keyClick(adminDialog, Qt::Key_Escape);
    drainEvents();

    admin = false;
    QTest::mouseClick(picker->scanButton(), Qt::LeftButton);
    drainEvents();
    ASSERT_TRUE(picker->error());
    EXPECT_EQ(*picker->error(), AppLocalizations::of().rawFreshSelectionRequired());
    EXPECT_FALSE(picker->selectedDrive()) << "the drive without an authority must be picked again";
    EXPECT_TRUE(picker->isVisible());
}

TEST_F(DrivesDialogsTest, OnWindowsAPartitionWithoutMountPointOffersTheWholeDrive) {
    auto* picker = new DirectUSBScanDialog(host.get(), listing(twoDrives()), {}, HostPlatform::windows);
    picker->open();
    drainEvents();
    EXPECT_EQ(picker->size(), QSize(520, 500));
    EXPECT_EQ(picker->rowRadio(QStringLiteral("/dev/sdb"), QStringLiteral("/dev/sdb2")), nullptr);
    auto* whole = picker->findChild<QPushButton*>(QStringLiteral("selectWholeDrive"));
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(visibleTexts(picker).contains(AppLocalizations::of().windowsPartitionUnavailable()));
    QTest::mouseClick(whole, Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(picker->selectedDrive()->id, QStringLiteral("/dev/sdb"));
    EXPECT_FALSE(picker->selectedPartition());
}

TEST_F(DrivesDialogsTest, WarningLeadsToThePickerOrTheImageGate) {
    USBScanWarningDialog::show(host.get());
    auto* warning = openDialog<USBScanWarningDialog>(host.get());
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->accessibleName(), QStringLiteral("Direct USB Scanning Not Recommended"));
    for (QPushButton* b : {warning->importFirstButton(), warning->cancelButton(), warning->continueButton()})
        EXPECT_FALSE(b->accessibleName().isEmpty());
    QTest::mouseClick(warning->cancelButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(openDialog<USBScanWarningDialog>(host.get()), nullptr);

    ImageEntryGate::instance().setElevationQuery([]() -> QCoro::Task<core_bridge::ProcessElevation> {
        co_return core_bridge::ProcessElevation::notElevated;
    });
    USBScanWarningDialog::show(host.get());
    warning = openDialog<USBScanWarningDialog>(host.get());
    ASSERT_NE(warning, nullptr);
    QTest::keyClick(warning, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(openDialog<USBScanWarningDialog>(host.get()), nullptr);
    auto* admin = openDialog<AdministratorRequiredDialog>(host.get());
    ASSERT_NE(admin, nullptr) << "without raw access the gate asks for administrator rights";
    EXPECT_EQ(admin->headline()->text(), AppLocalizations::of().createImageAdminTitle());
    EXPECT_TRUE(ImageEntryGate::instance().isBusy());
    ImageEntryGate::instance().openFrom(host.get());
    drainEvents();
    int admins = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<AdministratorRequiredDialog*>(w) && w->isVisible()) ++admins;
    EXPECT_EQ(admins, 1) << "a second open while busy does nothing";
    admin->reject();
    drainEvents();
    EXPECT_FALSE(ImageEntryGate::instance().isBusy());

    USBScanWarningDialog::show(host.get());
    warning = openDialog<USBScanWarningDialog>(host.get());
    QTest::mouseClick(warning->continueButton(), Qt::LeftButton);
    EXPECT_NE(openDialog<DirectUSBScanDialog>(host.get()), nullptr);
    ImageEntryGate::instance().setElevationQuery({});
}

TEST_F(DrivesDialogsTest, AdministratorDialogShowsARefusalAndEndsTheAppOnSuccess) {
    int restarts = 0;
    int exits = 0;
    bool accept = false;
    auto* dialog = new AdministratorRequiredDialog(
        host.get(), QStringLiteral("Custom title"), QStringLiteral("Custom body"),
        [&]() -> QCoro::Task<bool> {
            ++restarts;
            co_await clock->sleep(1000ms);
            co_return accept;
        },
        [&] { ++exits; });
    dialog->open();
    drainEvents();
    EXPECT_EQ(dialog->headline()->text(), QStringLiteral("Custom title"));
    EXPECT_EQ(dialog->messageLabel()->text(), QStringLiteral("Custom body"));
    EXPECT_FALSE(dialog->declinedLabel()->isVisible());

    QTest::keyClick(dialog, Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(restarts, 1);
    EXPECT_FALSE(dialog->restartButton()->isEnabled());
    EXPECT_FALSE(dialog->cancelButton()->isEnabled());
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible()) << "a restart under way keeps the dialog";
    advance(1000ms);
    EXPECT_TRUE(dialog->declinedLabel()->isVisible());
    EXPECT_TRUE(dialog->restartButton()->isEnabled());
    EXPECT_EQ(exits, 0);

    accept = true;
    QTest::mouseClick(dialog->restartButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_FALSE(dialog->declinedLabel()->isVisible()) << "a second attempt hides the line while it runs";
    advance(1000ms);
    EXPECT_EQ(exits, 1);
    dialog->deleteLater();
}

TEST_F(DrivesDialogsTest, GrantDialogEndsInTheManualCommandWhereNothingCanBeGranted) {
    int relaunches = 0;
    auto* dialog = new GrantAccessDialog(host.get(), QStringLiteral("disk4"), [&] {
        ++relaunches;
        throw std::runtime_error("no bundle");
    });
    dialog->open();
    drainEvents();
    EXPECT_EQ(dialog->phase(), GrantAccessDialog::Phase::explain);
    EXPECT_EQ(dialog->headline()->text(), AppLocalizations::of().grantTitleExplain());
    auto button = [dialog](const QString& name) -> QPushButton* {
        for (QPushButton* b : dialog->visibleButtons())
            if (b->accessibleName() == name) return b;
        return nullptr;
    };
    EXPECT_EQ(dialog->visibleButtons().size(), 2);
    ASSERT_NE(button(AppLocalizations::of().commonCancel()), nullptr);
    ASSERT_NE(button(AppLocalizations::of().commonGrantAccess()), nullptr);
    QTest::mouseClick(button(AppLocalizations::of().commonGrantAccess()), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(dialog->phase(), GrantAccessDialog::Phase::failed);
    EXPECT_EQ(dialog->errorText(), AppLocalizations::of().grantUnknownError());
    auto* command = dialog->findChild<QLabel*>(QStringLiteral("manualCommand"));
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(
        command->text(),
        QStringLiteral(
            "sudo chown $USER /dev/disk4 /dev/rdisk4 && sudo dseditgroup -o edit -a $USER -t user operator"));
    EXPECT_EQ(dialog->headline()->text(), AppLocalizations::of().grantTitleNotGranted());
    dialog->_restartApp();
    EXPECT_EQ(relaunches, 1);
    ASSERT_TRUE(dialog->errorText());
    EXPECT_TRUE(dialog->errorText()->contains(QStringLiteral("no bundle")));
    ASSERT_NE(button(AppLocalizations::of().commonTryAgain()), nullptr);
    ASSERT_NE(button(AppLocalizations::of().commonClose()), nullptr);
    QTest::mouseClick(button(AppLocalizations::of().commonClose()), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(openDialog<GrantAccessDialog>(host.get()), nullptr);
}

TEST_F(DrivesDialogsTest, ImageDialogCopiesWithProgressAndEndsOnTheResult) {
    auto* dialog = imageDialog();
    ASSERT_EQ(dialog->sources().size(), 4);
    EXPECT_FALSE(dialog->createButton()->isEnabled());
    chooseSourceAndFolder(dialog, 2, dir.path());
    ASSERT_TRUE(dialog->selectedSource());
    EXPECT_EQ(dialog->selectedSource()->deviceId(), QStringLiteral("/dev/sdb2"));
    const QString expected = joinDestination(dir.path(), QStringLiteral("SanDisk Ultra_2025-03-07.img"));
    EXPECT_EQ(dialog->destination(), expected) << "named after the drive, not the partition";
    EXPECT_EQ(dialog->estimateLabel()->text(),
              QStringLiteral("Copying 30.0 GB at ~100 MB/s will take approximately 5 minutes"));
    ASSERT_TRUE(dialog->createButton()->isEnabled());

    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    drainEvents();
    ASSERT_EQ(core->runs.size(), 1);
    EXPECT_EQ(core->runs[0].first, QStringLiteral("/dev/sdb2"));
    EXPECT_EQ(core->runs[0].second, expected);
    EXPECT_TRUE(dialog->isRunning());
    EXPECT_EQ(dialog->currentBody()->objectName(), QStringLiteral("createImageProgress"));
    EXPECT_FALSE(dialog->closeButton()->isVisible());
    QTest::keyClick(dialog, Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(dialog->isVisible()) << "a running copy cannot be closed";

    core->bytesNow = 15LL << 30;
    advance(2000ms);
    EXPECT_EQ(dialog->ring()->percentText(), QStringLiteral("50%"));
    EXPECT_EQ(dialog->bytesLine()->text(), QStringLiteral("15.00 GB of 30.00 GB"));
    EXPECT_EQ(dialog->progressLine()->text(), QStringLiteral("Copying: 15.0 / 30.0 GB @ 7680 MB/s"));
    core->bytesNow = 31LL << 30;
    advance(500ms);
    EXPECT_EQ(dialog->ring()->percentText(), QStringLiteral("99%")) << "never 100 % before the core says so";

    core->released = true;
    advance(100ms);
    EXPECT_TRUE(dialog->hasSucceeded());
    EXPECT_EQ(dialog->currentBody()->objectName(), QStringLiteral("createImageSuccess"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("infoFile"))->text(),
              QStringLiteral("SanDisk Ultra_2025-03-07.img"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("infoSize"))->text(), QStringLiteral("30.00 GB"));
    EXPECT_EQ(dialog->focusWidget(), dialog->doneButton());
    QTest::keyClick(dialog->doneButton(), Qt::Key_Return);
    drainEvents();
    EXPECT_EQ(openDialog<CreateImageDialog>(host.get()), nullptr);
}

// A partition whose volume has an empty label still has a name in the source list, in every language.
// A click on the dimmed window behind the dialog lets the window manager activate that window: the dialog
// takes the keyboard back, and Tab and Escape go on working in it.
TEST_F(DrivesDialogsTest, ImageDialogKeepsTheKeyboardWhenTheWindowBehindIsActivated) {
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    auto* dialog = imageDialog();
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    dialog->sourceBox()->setFocus();
    drainEvents();
    host->activateWindow();
    QTest::mouseClick(host.get(), Qt::LeftButton, {}, QPoint(8, 8));
    drainEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }));
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    EXPECT_TRUE(dialog->isAncestorOf(focused)) << focused->objectName().toStdString();
    QTest::keyClick(focused, Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_NE(QApplication::focusWidget(), focused) << "Tab moves on";
    EXPECT_TRUE(dialog->isAncestorOf(QApplication::focusWidget())) << "and stays in the dialog";
    QPointer<CreateImageDialog> alive(dialog);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    drainEvents();
    EXPECT_TRUE(!alive || !alive->isVisible()) << "Escape closes it";
}

TEST_F(DrivesDialogsTest, ImageDialogNamesAPartitionWithAnEmptyLabel) {
    for (const char* locale : {"en", "de"}) {
        AppLocalizations::setCurrentLocale(QString::fromLatin1(locale));
        auto* dialog = imageDialog();
        QComboBox* box = dialog->sourceBox();
        ASSERT_EQ(box->count(), 4);
        const QString row = box->itemText(2).trimmed();
        EXPECT_EQ(row.section(QStringLiteral("  •  "), 0, 0), QStringLiteral("Partition 2"))
            << locale << ": " << row.toStdString();
        EXPECT_TRUE(row.startsWith(QStringLiteral("Partition 2  •  30")))
            << locale << ": " << row.toStdString();
        dialog->close();
        drainEvents();
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
}

// A USB project the core refuses to create ends in the red snack bar of failures.
TEST_F(DrivesDialogsTest, AFailedUsbProjectCreationShowsAnErrorSnackBar) {
    auto* snacks = new SnackBarHost(host.get());
    auto* picker = new DirectUSBScanDialog(host.get(), listing(twoDrives()),
                                           [] { return []() -> QCoro::Task<bool> { co_return false; }(); });
    picker->open();
    drainEvents();
    QTest::mouseClick(picker->rowRadio(QStringLiteral("/dev/sdb"), QStringLiteral("/dev/sdb1")),
                      Qt::LeftButton);
    drainEvents();
    ASSERT_TRUE(picker->scanButton()->isEnabled());
    QTest::mouseClick(picker->scanButton(), Qt::LeftButton);
    QDeadlineTimer deadline(20000);
    while (snacks->currentMessage().isEmpty() && !deadline.hasExpired()) drainEvents();
    EXPECT_TRUE(snacks->currentMessage().startsWith(QStringLiteral("Failed to start scan: ")))
        << snacks->currentMessage().toStdString();
    EXPECT_EQ(snacks->currentTone(), SnackBarHost::Tone::error);
    testing_support::settleDetachedWork();
}

TEST_F(DrivesDialogsTest, ImageDialogCancelsAndShowsCoreRefusalsOnTheForm) {
    auto* dialog = imageDialog();
    chooseSourceAndFolder(dialog, 1, dir.path());
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    drainEvents();
    QTest::mouseClick(dialog->progressCancelButton(), Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(dialog->progressLine()->text(), QStringLiteral("Cancelling… Please wait."));
    EXPECT_FALSE(dialog->progressCancelButton()->isEnabled());
    advance(100ms);
    EXPECT_EQ(core->cancelled, QList<quint32>{3});
    EXPECT_FALSE(dialog->isRunning());
    EXPECT_EQ(dialog->currentBody()->objectName(), QStringLiteral("createImageForm"));

    struct Case {
        const char* coreText;
        ImageErrorBox box;
        QString shown;
    };
    const AppLocalizations& m = AppLocalizations::of();
    const Case cases[] = {
        {"destination_on_source: /media", ImageErrorBox::plain, m.createImageDestinationOnSource()},
        {"image_too_large_for_fat: 30 GiB", ImageErrorBox::plain, m.createImageTooLargeForFat()},
        {"open /dev/sdb1: Permission denied", ImageErrorBox::rawSourceAccess, QString()},
    };
    for (const Case& c : cases) {
        core->failure = QString::fromLatin1(c.coreText);
        core->released = true;
        QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
        advance(100ms);
        EXPECT_EQ(dialog->errorBoxShown(), c.box) << c.coreText;
        if (c.box == ImageErrorBox::plain) {
            EXPECT_EQ(dialog->errorLabel()->text(), c.shown);
            EXPECT_TRUE(dialog->errorLabel()->isVisible());
        }
    }
    ASSERT_TRUE(dialog->errorActionButton()->isVisible());
    EXPECT_EQ(dialog->errorActionButton()->accessibleName(),
              hostPlatform() == HostPlatform::macOs ? m.commonGrantAccess() : m.adminRequiredRestart());
    QTest::mouseClick(dialog->errorActionButton(), Qt::LeftButton);
    drainEvents();
    if (hostPlatform() == HostPlatform::linuxOs) {
        auto* help = openDialog<AdministratorRequiredDialog>(host.get());
        ASSERT_NE(help, nullptr) << "Linux explains the disk group instead of the macOS grant";
        EXPECT_TRUE(help->messageLabel()->text().contains(QStringLiteral("disk group")));
        EXPECT_EQ(openDialog<GrantAccessDialog>(host.get()), nullptr);
        help->reject();
    }
}

TEST_F(DrivesDialogsTest, ImageDialogRefusesTheSourceAndAsksBeforeOverwriting) {
    auto* dialog = imageDialog();
    core->onSource = true;
    chooseSourceAndFolder(dialog, 1, dir.path());
    EXPECT_FALSE(dialog->destination()) << "a destination on the source is not kept";
    EXPECT_EQ(dialog->errorLabel()->text(), AppLocalizations::of().createImageDestinationOnSource());
    EXPECT_FALSE(dialog->createButton()->isEnabled());

    core->onSource = false;
    chooseSourceAndFolder(dialog, 1, dir.path());
    ASSERT_TRUE(dialog->destination());
    EXPECT_FALSE(dialog->error()) << "an accepted destination clears the refusal";
    QFile existing(*dialog->destination());
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();

    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    drainEvents();
    QMessageBox* question = dialog->overwriteQuestion();
    ASSERT_NE(question, nullptr);
    QTest::mouseClick(question->findChild<QPushButton*>(QStringLiteral("overwriteCancel")), Qt::LeftButton);
    drainEvents();
    EXPECT_TRUE(core->runs.isEmpty()) << "no copy without an explicit Overwrite";

    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    drainEvents();
    QTest::mouseClick(
        dialog->overwriteQuestion()->findChild<QPushButton*>(QStringLiteral("overwriteConfirm")),
        Qt::LeftButton);
    drainEvents();
    EXPECT_EQ(core->runs.size(), 1);
    core->released = true;
    advance(100ms);
}

TEST_F(DrivesDialogsTest, ACopyNeverStartsAfterItsDialogIsGone) {
    auto* dialog = imageDialog();
    chooseSourceAndFolder(dialog, 1, dir.path());
    QFile existing(*dialog->destination());
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    QTest::mouseClick(dialog->createButton(), Qt::LeftButton);
    drainEvents();
    ASSERT_NE(dialog->overwriteQuestion(), nullptr);
    QPointer<CreateImageDialog> guard = dialog;
    dialog->done(QDialog::Rejected);
    drainEvents();
    EXPECT_TRUE(guard.isNull());
    EXPECT_TRUE(core->runs.isEmpty());
}

TEST_F(DrivesDialogsTest, ImageDialogWithoutDrivesOffersRefresh) {
    auto* dialog = imageDialog({});
    auto* refresh = dialog->refreshDrivesButton();
    EXPECT_TRUE(refresh->isVisible());
    EXPECT_EQ(refresh->accessibleName(), AppLocalizations::of().sidebarRefreshDrives());
    EXPECT_FALSE(dialog->sourceBox()->isVisible());
    EXPECT_FALSE(dialog->createButton()->isEnabled());
    QTest::keyClick(dialog, Qt::Key_Escape);
    drainEvents();
    EXPECT_EQ(openDialog<CreateImageDialog>(host.get()), nullptr);
}

// Both refresh buttons show that the listing runs and, once it ends, when the drives were read.
TEST_F(DrivesDialogsTest, RefreshShowsItsRunningStateAndItsOutcome) {
    auto gate = std::make_shared<std::optional<async::Completer<void>>>();
    int calls = 0;
    auto held = [gate, &calls]() -> QCoro::Task<QList<ExternalDrive>> {
        ++calls;
        if (*gate) {
            auto waiting = (*gate)->future();
            co_await waiting;
        }
        co_return QList<ExternalDrive>{};
    };
    auto* image = new CreateImageDialog(host.get(), held, core, clock, hostPlatform());
    image->open();
    drainEvents();
    auto* picker = new DirectUSBScanDialog(host.get(), held);
    picker->open();
    drainEvents();
    struct Case {
        const char* name;
        QPushButton* button;
        QLabel* outcome;
    };
    for (const Case& c : {Case{"Refresh Drives", image->refreshDrivesButton(), image->checkedAtLabel()},
                          Case{"Refresh", picker->refreshButton(), picker->checkedAtLabel()}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(busy_button::isBusy(c.button));
        EXPECT_TRUE(c.button->isEnabled());
        EXPECT_TRUE(c.outcome->text().startsWith(AppLocalizations::of().drivesCheckedAt(QString())))
            << c.outcome->text().toStdString();
        c.outcome->clear();
        gate->emplace();
        const int before = calls;
        QTest::mouseClick(c.button, Qt::LeftButton);
        drainEvents();
        EXPECT_EQ(calls, before + 1);
        EXPECT_TRUE(busy_button::isBusy(c.button)) << "a spinner in place of the icon while it lists";
        EXPECT_FALSE(c.button->isEnabled());
        EXPECT_TRUE(c.outcome->text().isEmpty());
        QTest::mouseClick(c.button, Qt::LeftButton);
        drainEvents();
        EXPECT_EQ(calls, before + 1) << "no second listing while one runs";
        (*gate)->complete();
        gate->reset();
        drainEvents();
        EXPECT_FALSE(busy_button::isBusy(c.button));
        EXPECT_TRUE(c.button->isEnabled());
        EXPECT_FALSE(c.outcome->text().isEmpty()) << "the refresh says that it ran";
    }
    picker->reject();
    image->reject();
    drainEvents();
}

TEST_F(DrivesDialogsTest, OnWindowsPartitionsWithoutMountPointCannotBeChosen) {
    auto* dialog = imageDialog(twoDrives(), HostPlatform::windows);
    dialog->selectSource(2);
    EXPECT_FALSE(dialog->selectedSource()) << "the unmounted partition stays unchosen";
    dialog->selectSource(1);
    ASSERT_TRUE(dialog->selectedSource());
    EXPECT_TRUE(visibleTexts(dialog).contains(AppLocalizations::of().windowsPartitionUnavailable()));
}

// Pictures of every dialog state, light and dark, English and German, over a 1280 x 800 window.
TEST_F(DrivesDialogsTest, ScreenshotsOfEveryState) {
    const QString out = QStringLiteral(VELMORA_SCREENSHOTS);
    QDir().mkpath(out);
    for (const QString& locale :
         {QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("fr"), QStringLiteral("zh")}) {
        AppLocalizations::setCurrentLocale(locale);
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const AppTheme theme = AppTheme::forBrightness(brightness);
            AppTheme::setCurrent(theme);
            qApp->setStyleSheet(theme.styleSheet());
            qApp->setPalette(theme.palette());
            const QString tag = locale + (brightness == Brightness::dark ? QStringLiteral("_dark")
                                                                         : QStringLiteral("_light"));
            auto shot = [&](QWidget* w, const QString& name) {
                drainEvents();
                w->grab().save(out + QStringLiteral("/") + name + QStringLiteral("_") + tag +
                               QStringLiteral(".png"));
            };

            auto* warning = new USBScanWarningDialog(host.get());
            warning->open();
            shot(warning, QStringLiteral("warning"));
            warning->reject();

            auto* picker = new DirectUSBScanDialog(host.get(), listing(twoDrives()));
            picker->open();
            drainEvents();
            QTest::mouseClick(picker->rowRadio(QStringLiteral("/dev/sdb"), QStringLiteral("/dev/sdb1")),
                              Qt::LeftButton);
            shot(picker, QStringLiteral("picker"));
            picker->reject();
            auto* windowsPicker =
                new DirectUSBScanDialog(host.get(), listing(twoDrives()), {}, HostPlatform::windows);
            windowsPicker->open();
            shot(windowsPicker, QStringLiteral("picker_windows"));
            windowsPicker->reject();
            auto* empty = new DirectUSBScanDialog(host.get(), listing({}));
            empty->open();
            shot(empty, QStringLiteral("picker_empty"));
            empty->reject();
            auto* failed =
                new DirectUSBScanDialog(host.get(), failing("Permission denied reading /sys/block"));
            failed->open();
            shot(failed, QStringLiteral("picker_error"));
            failed->reject();

            auto* admin = new AdministratorRequiredDialog(
                host.get(), {}, {}, []() -> QCoro::Task<bool> { co_return false; }, [] {});
            admin->open();
            shot(admin, QStringLiteral("admin"));
            QTest::mouseClick(admin->restartButton(), Qt::LeftButton);
            shot(admin, QStringLiteral("admin_declined"));
            admin->reject();
            auto* windowsAdmin = new AdministratorRequiredDialog(
                host.get(), {}, {}, {}, [] {}, HostPlatform::windows);
            windowsAdmin->open();
            shot(windowsAdmin, QStringLiteral("admin_windows"));
            windowsAdmin->reject();

            auto* grant = new GrantAccessDialog(host.get(), QStringLiteral("disk4"), [] {});
            grant->open();
            shot(grant, QStringLiteral("grant_explain"));
            grant->_grant();
            shot(grant, QStringLiteral("grant_failed"));
            grant->reject();

            core->released = false;
            core->failure.reset();
            core->cancelled.clear();
            auto* image = imageDialog();
            shot(image, QStringLiteral("image_form_empty"));
            chooseSourceAndFolder(image, 1, dir.path());
            shot(image, QStringLiteral("image_form"));
            QTest::mouseClick(image->createButton(), Qt::LeftButton);
            core->bytesNow = 21LL << 30;
            advance(3000ms);
            shot(image, QStringLiteral("image_progress"));
            QTest::mouseClick(image->progressCancelButton(), Qt::LeftButton);
            shot(image, QStringLiteral("image_cancelling"));
            advance(100ms);
            core->cancelled.clear();
            core->failure = QStringLiteral("image_too_large_for_fat: 64 GiB");
            core->released = true;
            QTest::mouseClick(image->createButton(), Qt::LeftButton);
            advance(100ms);
            shot(image, QStringLiteral("image_error"));
            core->failure = QStringLiteral("open /dev/sdb: Permission denied");
            QTest::mouseClick(image->createButton(), Qt::LeftButton);
            advance(100ms);
            shot(image, QStringLiteral("image_access"));
            core->failure.reset();
            QTest::mouseClick(image->createButton(), Qt::LeftButton);
            advance(100ms);
            shot(image, QStringLiteral("image_success"));
            image->accept();
            auto* noDrives = imageDialog({});
            shot(noDrives, QStringLiteral("image_no_drives"));
            noDrives->reject();
            drainEvents();
        }
    }
    AppLocalizations::setCurrentLocale(QStringLiteral("en"));
    const AppTheme light = AppTheme::forBrightness(Brightness::light);
    AppTheme::setCurrent(light);
    qApp->setStyleSheet(light.styleSheet());
    EXPECT_TRUE(QFileInfo::exists(out + QStringLiteral("/image_success_de_dark.png")));
}

TEST_F(DrivesDialogsTest, ARefusedRawReadOpensTheHelpOfItsPlatform) {
    const QString failure = QStringLiteral("Scan failed: open /dev/sdb: Permission denied");
    openRawAccessHelp(host.get(), std::nullopt, failure, HostPlatform::linuxOs);
    auto* help = openDialog<AdministratorRequiredDialog>(host.get());
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->messageLabel()->text().startsWith(failure)) << "what failed comes first";
    EXPECT_TRUE(help->messageLabel()->text().contains(QStringLiteral("udev rule")));
    EXPECT_EQ(openDialog<GrantAccessDialog>(host.get()), nullptr) << "no macOS commands on Linux";
    help->reject();
    drainEvents();

    openRawAccessHelp(host.get(), QStringLiteral("disk4"), failure, HostPlatform::macOs);
    auto* grant = openDialog<GrantAccessDialog>(host.get());
    ASSERT_NE(grant, nullptr);
    EXPECT_TRUE(grant->manualCommand().contains(QStringLiteral("/dev/rdisk4")));
    grant->reject();
}
