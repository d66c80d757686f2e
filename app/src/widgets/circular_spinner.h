#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

// A circular busy indicator: a rotating arc that grows and shrinks, painted in the accent colour.
class CircularSpinner : public QWidget {
    Q_OBJECT
  public:
    explicit CircularSpinner(int diameter, QWidget* parent = nullptr, qreal strokeWidth = 0);

    // An unset colour follows the theme's primary colour.
    void setColor(const QColor& color);
    QSize sizeHint() const override;
    bool isSpinning() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int _diameter;
    qreal _stroke;
    QColor _color;
    QVariantAnimation* _animation;
};
