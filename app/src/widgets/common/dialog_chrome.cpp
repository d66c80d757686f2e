#include "widgets/common/dialog_chrome.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QTimer>

#include "theme/app_theme.h"

namespace dialog_chrome {

namespace {

constexpr int kRadius = 16;
constexpr const char* kBackdropName = "dialogBackdrop";

// The dim layer over the window behind a dialog; it takes no input, the dialog's modality does that.
// A click on it reaches the window behind, which the window manager may then activate: the dialog takes
// the activation back, so that its focus, Tab and Escape stay with it.
class Backdrop : public QWidget {
  public:
    Backdrop(QWidget* window, QDialog* dialog) : QWidget(window), _dialog(dialog) {
        setObjectName(QLatin1String(kBackdropName));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(window->rect());
        window->installEventFilter(this);
        raise();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), backdropColor());
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        if (watched == parent() && event->type() == QEvent::WindowActivate && _dialog &&
            _dialog->isVisible() && _dialog->isModal()) {
            // After the activation has settled; activating inside its own handling is undone by it.
            QTimer::singleShot(0, _dialog.data(), [dialog = _dialog] {
                if (!dialog || !dialog->isVisible()) return;
                // A dialog this one opened (a folder picker, a question) is the one that has the keys.
                QWidget* top = QApplication::activeModalWidget();
                QWidget* target = top && top->isVisible() ? top : dialog.data();
                target->raise();
                target->activateWindow();
            });
        }
        return QWidget::eventFilter(watched, event);
    }

  private:
    QPointer<QDialog> _dialog;
};

void roundCorners(QDialog* dialog) {
    // A platform without window masks (the offscreen one of the tests) keeps the square corners.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    QPainterPath path;
    path.addRoundedRect(QRectF(dialog->rect()), kRadius, kRadius);
    dialog->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

class Chrome : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (!dialog || !applies(dialog)) return QObject::eventFilter(watched, event);
        switch (event->type()) {
            case QEvent::Resize:
                roundCorners(dialog);
                break;
            case QEvent::Show: {
                roundCorners(dialog);
                QWidget* behind = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
                if (behind && dialog->isModal()) {
                    auto* backdrop = new Backdrop(behind, dialog);
                    backdrop->show();
                    QObject::connect(dialog, &QDialog::finished, backdrop, &QObject::deleteLater);
                    QObject::connect(dialog, &QObject::destroyed, backdrop, &QObject::deleteLater);
                    dialog->setProperty("dialogBackdrop", QVariant::fromValue<QObject*>(backdrop));
                }
                break;
            }
            case QEvent::Hide:
                if (auto* backdrop = dialog->property("dialogBackdrop").value<QObject*>()) {
                    dialog->setProperty("dialogBackdrop", QVariant());
                    backdrop->deleteLater();
                }
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

bool applies(const QDialog* dialog) { return dialog->property("dialogChrome").toBool(); }

void adopt(QDialog* dialog) {
    install();
    dialog->setProperty("dialogChrome", true);
    // Set while the dialog is built, before its native window exists.
    dialog->setWindowFlag(Qt::FramelessWindowHint, true);
}

void install() {
    static QPointer<Chrome> chrome;
    if (chrome || !qApp) return;
    chrome = new Chrome(qApp);
    qApp->installEventFilter(chrome);
}

QColor backdropColor() {
    return QColor(0, 0, 0, AppTheme::current().brightness() == Brightness::dark ? 150 : 110);
}

void recentre(QDialog* dialog) {
    QWidget* behind = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    if (!behind || !dialog->isWindow()) return;
    const QPoint centre = behind->mapToGlobal(behind->rect().center());
    dialog->move(centre - QPoint(dialog->width() / 2, dialog->height() / 2));
}

}  // namespace dialog_chrome
