#pragma once

#include <QMainWindow>

class HomeScreen;
class SnackBarHost;

// The application's one window; the home screen fills it.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);

    HomeScreen* homeScreen() const { return _home; }
    SnackBarHost* snackBarHost() const { return _snackBars; }
    // Builds the home screen again, so that every text follows a new language.
    void rebuildContent();
    // Shows the window at its usual size where the screen has room for it with its frame, and
    // maximized where it has not, so that no part of it lies off the screen.
    void showFitted();

  private:
    HomeScreen* _home;
    SnackBarHost* _snackBars;
};
