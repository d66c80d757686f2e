#pragma once

#include <QMainWindow>

class HomeScreen;

// The application's one window; the home screen fills it.
class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);

    HomeScreen* homeScreen() const { return _home; }

  private:
    HomeScreen* _home;
};
