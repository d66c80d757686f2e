#pragma once

#include <QWidget>

class QLabel;

// The left column of the shell; its actions and recent projects are added by the sidebar's own screens.
class Sidebar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kWidth = 280;

    explicit Sidebar(QWidget* parent = nullptr);

  private:
    QLabel* _product;
    QLabel* _version;
};
