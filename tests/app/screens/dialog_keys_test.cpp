#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "dialog_host_fixture.h"
#include "providers/clock_provider.h"
#include "providers/projects_provider.h"
#include "qt_printers.h"
#include "screens/shell/home_screen.h"
#include "screens/shell/main_window.h"
#include "screens/shell/sidebar.h"
#include "state/provider_scope.h"
#include "task_runner.h"
#include "widgets/drives/create_image_dialog.h"
#include "widgets/drives/drive_access_dialogs.h"
#include "widgets/drives/usb_scan_dialogs.h"
#include "widgets/projects/new_project_dialog.h"
#include "widgets/tesla/decrypt_drive_picker_dialog.h"
#include "widgets/tesla/tesla_login_dialog.h"

using testing_support::drainEvents;

namespace {

QPushButton* buttonNamed(QWidget* root, const QString& name) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->accessibleName() == name && b->isVisibleTo(root)) return b;
    return nullptr;
}

// Tab from wherever focus is until it reaches the button; false when it never does.
bool tabTo(QWidget* target) {
    for (int i = 0; i < 40 && QApplication::focusWidget() != target; ++i) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) return false;
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    return QApplication::focusWidget() == target;
}

QCoro::Task<bool> noRestart() { co_return false; }

struct DialogCase {
    const char* name;
    std::function<QDialog*(QWidget* host)> make;
    // The accessible names of the button that leaves without acting and of the main action.
    std::function<QString(const AppLocalizations&)> leave;
    std::function<QString(const AppLocalizations&)> main;
    // A text field in which Enter runs the main action, when the dialog has one.
    std::function<QLineEdit*(QDialog*)> field;
};

std::vector<DialogCase> dialogCases() {
    return {
        {"new project", [](QWidget* host) -> QDialog* { return new NewProjectDialog(host); },
         [](const AppLocalizations& m) { return m.commonCancel(); },
         [](const AppLocalizations& m) { return m.sidebarCreateAndScan(); },
         [](QDialog* d) { return static_cast<NewProjectDialog*>(d)->nameField(); }},
        {"raw-scan warning",
         [](QWidget* host) -> QDialog* { return new USBScanWarningDialog(host); },
         [](const AppLocalizations& m) { return m.commonCancel(); },
         [](const AppLocalizations& m) { return m.sidebarImportFirst(); },
         {}},
        {"drive picker",
         [](QWidget* host) -> QDialog* {
             return new DirectUSBScanDialog(
                 host, []() -> QCoro::Task<QList<ExternalDrive>> { co_return QList<ExternalDrive>{}; },
                 []() -> QCoro::Task<bool> { co_return false; });
         },
         [](const AppLocalizations& m) { return m.commonCancel(); },
         [](const AppLocalizations& m) { return m.sidebarScanDrive(); },
         {}},
        {"disk image",
         [](QWidget* host) -> QDialog* {
             return new CreateImageDialog(
                 host, []() -> QCoro::Task<QList<ExternalDrive>> { co_return QList<ExternalDrive>{}; });
         },
         [](const AppLocalizations& m) { return m.commonCancel(); },
         [](const AppLocalizations& m) { return m.createImageCreateImage(); },
         {}},
        {"administrator required",
         [](QWidget* host) -> QDialog* {
             return new AdministratorRequiredDialog(host, {}, {}, noRestart, [] {});
         },
         [](const AppLocalizations& m) { return m.commonCancel(); },
         [](const AppLocalizations& m) { return m.adminRequiredRestart(); },
         {}},
        {"grant access",
         [](QWidget* host) -> QDialog* { return new GrantAccessDialog(host, {}, [] {}); },
         [](const AppLocalizations& m) { return m.commonCancel(); },
         [](const AppLocalizations& m) { return m.commonGrantAccess(); },
         {}},
        {"tesla sign-in",
         [](QWidget* host) -> QDialog* { return new TeslaLoginPromptDialog(3, host); },
         [](const AppLocalizations& m) { return m.commonLater(); },
         [](const AppLocalizations& m) { return m.teslaLoginButton(); },
         {}},
        {"decrypt drive picker",
         [](QWidget* host) -> QDialog* { return new DecryptDrivePickerDialog(host); },
         [](const AppLocalizations& m) { return m.commonCancel(); },
         [](const AppLocalizations& m) { return m.decryptDrivePickerStart(); },
         {}},
    };
}

class DialogKeysTest : public testing_support::DialogHostFixture {
  protected:
    QDialog* open(const DialogCase& c) {
        QDialog* dialog = c.make(host.get());
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->show();
        dialog->activateWindow();
        drainEvents();
        return dialog;
    }
};

// Tab to the button that leaves, Enter: the dialog closes and its main action never runs. Escape
// closes it too. Enter in its field runs the main action.
TEST_F(DialogKeysTest, EnterPressesTheFocusedButtonEscapeCloses) {
    const auto& m = AppLocalizations::of();
    for (const DialogCase& c : dialogCases()) {
        SCOPED_TRACE(c.name);
        {
            QDialog* dialog = open(c);
            QPushButton* leave = buttonNamed(dialog, c.leave(m));
            QPushButton* main = buttonNamed(dialog, c.main(m));
            ASSERT_NE(leave, nullptr);
            ASSERT_NE(main, nullptr);
            // The main action answers Enter from a field only while it can run.
            main->setEnabled(true);
            QSignalSpy mainPressed(main, &QPushButton::clicked);
            ASSERT_TRUE(tabTo(leave));
            QTest::keyClick(leave, Qt::Key_Return);
            drainEvents();
            EXPECT_EQ(mainPressed.count(), 0) << "Enter on the focused button ran the main action";
            EXPECT_FALSE(dialog->isVisible());
            delete dialog;
        }
        {
            QDialog* dialog = open(c);
            QPushButton* main = buttonNamed(dialog, c.main(m));
            QSignalSpy mainPressed(main, &QPushButton::clicked);
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog,
                            Qt::Key_Escape);
            drainEvents();
            EXPECT_FALSE(dialog->isVisible());
            EXPECT_EQ(mainPressed.count(), 0);
            delete dialog;
        }
        if (c.field) {
            QDialog* dialog = open(c);
            QPushButton* main = buttonNamed(dialog, c.main(m));
            main->setEnabled(true);
            QSignalSpy mainPressed(main, &QPushButton::clicked);
            QLineEdit* field = c.field(dialog);
            field->setFocus();
            QTest::keyClick(field, Qt::Key_Return);
            drainEvents();
            EXPECT_EQ(mainPressed.count(), 1);
            delete dialog;
        }
    }
}

// Every stop of Tab is a control that shows its focus: a scroll area around a dialog's content
// shows none, so a Tab that stops on it looks like a Tab that does nothing.
TEST_F(DialogKeysTest, TabStopsOnlyOnControlsThatShowTheirFocus) {
    for (const DialogCase& c : dialogCases()) {
        SCOPED_TRACE(c.name);
        QDialog* dialog = open(c);
        // A dialog opened while another window is active starts without focus: Tab gives it.
        if (!QApplication::focusWidget()) QTest::keyClick(dialog, Qt::Key_Tab);
        QList<QWidget*> stops;
        for (int i = 0; i < 30; ++i) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            if (!stops.contains(focused)) stops.append(focused);
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        EXPECT_GE(stops.size(), 2);
        for (QWidget* stop : stops)
            EXPECT_EQ(qobject_cast<QScrollArea*>(stop), nullptr)
                << "Tab stops on " << stop->metaObject()->className() << " "
                << stop->objectName().toStdString();
        delete dialog;
    }
}

// The window's buttons answer Enter as they answer Space: a focused sidebar tile opens its dialog.
TEST_F(DialogKeysTest, EnterAndSpacePressAFocusedSidebarTile) {
    QTemporaryDir registry;
    state::ProviderScope windowScope({projectsProvider.overrideWith(
        [path = registry.path()] { return std::make_shared<ProjectsNotifier>(path); })});
    MainWindow window;
    window.resize(1280, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QPushButton* tile = window.homeScreen()->sidebar()->newProjectTile();
        tile->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(tile->hasFocus());
        QTest::keyClick(tile, key);
        drainEvents();
        QPointer<NewProjectDialog> dialog =
            window.findChild<NewProjectDialog*>(QStringLiteral("newProjectDialog"));
        ASSERT_FALSE(dialog.isNull());
        ASSERT_TRUE(dialog->isVisible());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        drainEvents();
        EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
        delete dialog.data();
    }
}

}  // namespace
