#pragma once

#include <QCheckBox>

// An on/off switch: a check box to the keyboard and to screen readers, drawn as a track and a thumb.
class SwitchButton : public QCheckBox {
    Q_OBJECT
  public:
    explicit SwitchButton(const QString& accessibleName, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;
};
