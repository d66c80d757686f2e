#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <chrono>

#include "theme/color_scheme.h"

// The application's two themes, generated from one seed colour.
//
// Widgets opt into the themed variants through dynamic properties:
//   QPushButton "variant": "filled", "outlined" or "text" (unset: elevated);
//   QFrame "card" = true, QFrame "divider" = true, QLabel/QFrame "chip" = true, QFrame "snackBar" = true.
class AppTheme {
  public:
    static constexpr quint32 kSeedColor = 0xFF00ACC1;
    static constexpr quint32 kSecondaryColor = 0xFF26A69A;
    static constexpr std::chrono::milliseconds kAnimationDuration{200};

    static AppTheme light();
    static AppTheme dark();
    static AppTheme forBrightness(Brightness brightness) {
        return brightness == Brightness::dark ? dark() : light();
    }

    const ColorScheme& scheme() const { return _scheme; }
    Brightness brightness() const { return _scheme.brightness; }
    QColor windowBackground() const { return _windowBackground; }
    QColor appBarBackground() const { return _appBarBackground; }
    QColor cardColor() const { return _cardColor; }
    QColor dialogBackground() const { return _dialogBackground; }
    QColor snackBarBackground() const { return _snackBarBackground; }
    QColor progressTrack() const { return _progressTrack; }
    QColor sidebarBackground() const { return _sidebarBackground; }
    QColor accent() const { return QColor::fromRgba(kSeedColor); }
    // Orange for warnings, green for success, blue for information; readable on either surface.
    QColor warningColor() const;
    QColor successColor() const;
    QColor infoColor() const;

    QPalette palette() const;
    QString styleSheet() const;

    // The theme the shell currently shows (light until the shell applies one).
    static const AppTheme& current();
    static void setCurrent(const AppTheme& theme);

  private:
    explicit AppTheme(Brightness brightness);

    ColorScheme _scheme;
    QColor _windowBackground;
    QColor _appBarBackground;
    QColor _cardColor;
    QColor _dialogBackground;
    QColor _snackBarBackground;
    QColor _progressTrack;
    QColor _sidebarBackground;
};

// Whether the platform asks for a dark appearance, judged from its own palette.
Brightness systemBrightness();
