#pragma once

#include <QFrame>

// A one-pixel line in the theme's divider colour.
class Divider : public QFrame {
    Q_OBJECT
  public:
    explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr);
};
