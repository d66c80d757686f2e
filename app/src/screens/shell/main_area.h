#pragma once

#include <QWidget>

class QStackedLayout;

// The right-hand area of the shell; it shows one screen at a time and keeps a screen while its kind stays.
class MainArea : public QWidget {
    Q_OBJECT
  public:
    explicit MainArea(QWidget* parent = nullptr);

    // Shows the screen, taking ownership; the previous screen is removed.
    void setScreen(QWidget* screen);
    QWidget* screen() const { return _screen; }

  private:
    QStackedLayout* _stack;
    QWidget* _screen = nullptr;
};
