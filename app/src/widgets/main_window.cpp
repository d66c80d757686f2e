/*
 * Builds the main window around one column without margins, where the home screen is the sole item
 * and so takes all the space.
 */
#include "widgets/main_window.h"

#include <QVBoxLayout>

#include "screens/home_screen.h"

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("mainWindow"));
    auto* column = new QWidget(this);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _home = new HomeScreen(column);
    layout->addWidget(_home, 1);
    setCentralWidget(column);
    setMinimumSize(900, 600);
    resize(1280, 800);
}
