#include "screens/shell/main_window.h"

#include <QScreen>
#include <QVBoxLayout>

#include "screens/shell/home_screen.h"
#include "widgets/common/accessibility.h"
#include "widgets/common/snack_bar_host.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    accessibility::install();
    auto* column = new QWidget(this);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _home = new HomeScreen(column);
    layout->addWidget(_home, 1);
    setCentralWidget(column);
    _snackBars = new SnackBarHost(this);
    setMinimumSize(900, 600);
    resize(1280, 800);
}

void MainWindow::showFitted() {
    // Room for a title bar and borders, which are not known before the window is shown.
    constexpr int frameRoom = 48;
    const QScreen* where = screen();
    const QSize room = where ? where->availableGeometry().size() : QSize();
    if (room.isValid() && (width() > room.width() || height() + frameRoom > room.height())) {
        showMaximized();
        return;
    }
    show();
}

void MainWindow::rebuildContent() {
    auto* column = centralWidget();
    auto* fresh = new HomeScreen(column);
    // The layout hands back the item that held the old screen.
    delete column->layout()->replaceWidget(_home, fresh);
    delete _home;
    _home = fresh;
    _home->show();
}
