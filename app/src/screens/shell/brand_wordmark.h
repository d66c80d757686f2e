#pragma once

#include <QString>
#include <QWidget>

// The product's wordmark, drawn from the picture that matches the theme's brightness, scaled to fit
// the width it is given and 26 pixels of height.
class BrandWordmark : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 26;

    explicit BrandWordmark(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The resource drawn for the current theme.
    static QString assetPath();

  protected:
    void paintEvent(QPaintEvent* event) override;
};
