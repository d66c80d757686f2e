#include "widgets/common/busy_button.h"

#include <QEvent>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <algorithm>

#include "widgets/common/circular_spinner.h"

namespace busy_button {

namespace {

constexpr const char* kSpinnerName = "busySpinner";
constexpr const char* kIdleIcon = "busyIdleIcon";

// Keeps the spinner where the button draws its icon: centred with the text, or alone in the middle.
class SpinnerPlacer : public QObject {
  public:
    SpinnerPlacer(QPushButton* button, CircularSpinner* spinner)
        : QObject(spinner), _button(button), _spinner(spinner) {
        button->installEventFilter(this);
        place();
    }
    void place() {
        const QSize icon = _button->iconSize();
        const int textWidth =
            _button->text().isEmpty() ? 0 : _button->fontMetrics().horizontalAdvance(_button->text()) + 4;
        const int left = (_button->width() - icon.width() - textWidth) / 2;
        _spinner->move(std::max(0, left) + (icon.width() - _spinner->width()) / 2,
                       (_button->height() - _spinner->height()) / 2);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _button && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) place();
        return QObject::eventFilter(watched, event);
    }

  private:
    QPushButton* _button;
    CircularSpinner* _spinner;
};

}  // namespace

bool isBusy(const QPushButton* button) {
    auto* spinner =
        button->findChild<CircularSpinner*>(QLatin1String(kSpinnerName), Qt::FindDirectChildrenOnly);
    return spinner != nullptr;
}

void setBusy(QPushButton* button, bool busy) {
    if (!button || busy == isBusy(button)) return;
    if (busy) {
        button->setProperty(kIdleIcon, QVariant::fromValue(button->icon()));
        // An empty picture of the icon's size keeps the label where it was.
        QPixmap blank(button->iconSize());
        blank.fill(Qt::transparent);
        button->setIcon(QIcon(blank));
        auto* spinner = new CircularSpinner(std::max(12, button->iconSize().height() - 2), button);
        spinner->setObjectName(QLatin1String(kSpinnerName));
        new SpinnerPlacer(button, spinner);
        spinner->show();
        button->setEnabled(false);
        return;
    }
    delete button->findChild<CircularSpinner*>(QLatin1String(kSpinnerName), Qt::FindDirectChildrenOnly);
    button->setIcon(button->property(kIdleIcon).value<QIcon>());
    button->setEnabled(true);
}

}  // namespace busy_button
