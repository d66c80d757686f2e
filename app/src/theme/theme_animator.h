#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

// Cross-fades a window from its current look to a new one over the theme animation's duration.
class ThemeAnimator {
  public:
    // Takes a picture of the window, applies the change under it and fades the picture out.
    static void crossFade(QWidget* window, const std::function<void()>& apply);
};
