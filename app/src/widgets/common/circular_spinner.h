#pragma once

#include <QColor>
#include <QWidget>

class QPainter;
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

    // Paints the spinner's arc at a phase of its period (0 to 1) into a box; painted lists without
    // widgets draw the same spinner with it.
    static void paintArc(QPainter& painter, const QRectF& box, qreal stroke, const QColor& color, double t);
    // The phase of the period at this moment, shared by every painted spinner.
    static double phaseNow();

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
