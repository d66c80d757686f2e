#pragma once
// What the export road tests share: waiting, hashing, the folder dialog and the image's truth.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <functional>

#include "app_localizations.h"
#include "screens/clips_grid_screen.h"
#include "widgets/export/recovery_progress_dialog.h"

namespace export_road {

inline bool eventually(const std::function<bool()>& condition, int timeoutMs = 60000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

inline QString sha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

// Every file under the folder, relative, with its hash.
inline QMap<QString, QString> tree(const QString& root) {
    QMap<QString, QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), sha256(path));
    }
    return files;
}

inline QFileDialog* destinationDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w);
            d && d->isVisible() && d->objectName() == "exportDestinationDialog")
            return d;
    return nullptr;
}

inline RecoveryProgressDialog* progressDialog(QWidget* window) {
    for (auto* d : window->findChildren<RecoveryProgressDialog*>())
        if (!d->isClosed()) return d;
    return nullptr;
}

// Types the folder into the folder dialog as a person would and presses Enter.
inline void chooseFolder(const QString& folder) {
    ASSERT_TRUE(eventually([] { return destinationDialog() != nullptr; }, 30000));
    QFileDialog* files = destinationDialog();
    EXPECT_EQ(files->windowTitle(), AppLocalizations::of().clipsGridDestinationDialog());
    auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(folder);
    QTest::keyClick(name, Qt::Key_Return);
}

// The intact clips saved match the image byte for byte (at least 18 of them in the last folder), and every
// live event's details are saved beside them.
inline void expectTruth(const QJsonObject& truth, const QStringList& folders) {
    int exact = 0;
    for (const QJsonValue& v : truth.value("clips").toArray()) {
        const QJsonObject t = v.toObject();
        const QString name = t.value("name").toString();
        if (!t.value("dataIntact").toBool() || t.value("noMoov").toBool()) continue;
        for (const QString& folder : folders) {
            const QString path = folder + "/" + name;
            if (!QFileInfo::exists(path)) continue;
            EXPECT_EQ(sha256(path), t.value("sha256").toString()) << name.toStdString();
            exact += folder == folders.last() ? 1 : 0;
        }
    }
    EXPECT_GE(exact, 18) << "the intact clips are saved as they are on the image";
    for (const QJsonValue& v : truth.value("files").toArray()) {
        const QJsonObject f = v.toObject();
        if (f.value("kind").toString() != "event-json" || !f.value("live").toBool()) continue;
        const QString event = QFileInfo(f.value("path").toString()).dir().dirName();
        const QString sidecar = folders.last() + "/" + event + "-event.json";
        ASSERT_TRUE(QFileInfo::exists(sidecar)) << event.toStdString();
        EXPECT_EQ(sha256(sidecar), f.value("sha256").toString());
    }
}

// The grid in a 1280 x 800 window with every clip shown ("All" origin chip) and selected by Ctrl+A.
inline ClipsGridScreen* showGridWithAllSelected(QWidget& window) {
    window.resize(1280, 800);
    auto* grid = new ClipsGridScreen(&window);
    grid->setGeometry(window.rect());
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* all = grid->findChild<QPushButton*>(QStringLiteral("origin-all"));
    EXPECT_NE(all, nullptr);
    if (all) QTest::mouseClick(all, Qt::LeftButton);
    QCoreApplication::processEvents();
    grid->view()->setFocus();
    QTest::keyClick(grid->view(), Qt::Key_A, Qt::ControlModifier);
    QCoreApplication::processEvents();
    return grid;
}

}  // namespace export_road
