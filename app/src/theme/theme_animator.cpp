/*
 * Hides a change of look behind a snapshot of the old window, which fades out above the new look.
 */
#include "theme/theme_animator.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>

#include "theme/app_theme.h"

void ThemeAnimator::crossFade(QWidget* window, const std::function<void()>& apply) {
    if (!window || !window->isVisible()) {
        apply();
        return;
    }
    auto* overlay = new QLabel(window);
    overlay->setObjectName(QStringLiteral("themeCrossFade"));
    // Must be grabbed before apply() runs, or it would show the new look.
    overlay->setPixmap(window->grab());
    overlay->setGeometry(window->rect());
    // Lets clicks reach the window during the fade.
    overlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    overlay->show();
    overlay->raise();
    apply();
    auto* effect = new QGraphicsOpacityEffect(overlay);
    overlay->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", overlay);
    fade->setDuration(static_cast<int>(AppTheme::kAnimationDuration.count()));
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    // Deleting the overlay also deletes its children, the effect and the animation.
    QObject::connect(fade, &QPropertyAnimation::finished, overlay, &QObject::deleteLater);
    fade->start();
}
