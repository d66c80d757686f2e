#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

// A dialog drawn inside the window over a dimmed backdrop. It holds keyboard focus within itself,
// Escape closes it, Enter presses its default button, and a click on the backdrop closes it when
// it is dismissible. It closes once and deletes itself afterwards.
class OverlayDialog : public QWidget {
    Q_OBJECT
  public:
    enum Result { rejected = 0, accepted = 1 };

    // The overlay covers the context's window.
    explicit OverlayDialog(QWidget* context, const QString& title = {}, int maxWidth = 480);

    void setDismissible(bool dismissible) { _dismissible = dismissible; }
    bool isDismissible() const { return _dismissible; }

    QFrame* panel() const { return _panel; }
    QVBoxLayout* body() const { return _body; }
    QLabel* titleLabel() const { return _title; }
    // Adds a right-aligned action button; the first one marked default answers Enter.
    QPushButton* addAction(const QString& text, const QString& variant = QStringLiteral("text"),
                           bool isDefault = false);
    void setDefaultButton(QPushButton* button) { _default = button; }
    QPushButton* defaultButton() const { return _default; }

    // Shows the overlay and moves focus into it.
    void open();
    // Closes once; later calls do nothing.
    void done(int result);
    bool isClosed() const { return _closed; }

    // All overlays currently open over the window of a widget, oldest first.
    static QList<OverlayDialog*> openOverlays(QWidget* anyInWindow);

  signals:
    void finished(int result);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void fitToHost();

    QPointer<QWidget> _host;
    QPointer<QWidget> _previousFocus;
    QFrame* _panel;
    QLabel* _title;
    QVBoxLayout* _body;
    QHBoxLayout* _actions;
    QPointer<QPushButton> _default;
    bool _dismissible = true;
    bool _closed = false;
};
