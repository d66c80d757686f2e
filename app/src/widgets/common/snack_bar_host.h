#pragma once

#include <QPointer>
#include <QQueue>
#include <QTimer>
#include <QWidget>
#include <chrono>

class QLabel;
class QFrame;

// Shows short messages one at a time at the bottom of the main window, which owns the host.
class SnackBarHost : public QWidget {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds kDefaultDuration{4000};

    explicit SnackBarHost(QWidget* window);

    enum class Tone { plain, error };
    void showMessage(const QString& text, std::chrono::milliseconds duration = kDefaultDuration,
                     Tone tone = Tone::plain);
    // The tone of the message on screen.
    Tone currentTone() const { return _tone; }
    // The message on screen, empty when none is.
    QString currentMessage() const;
    // The host of the window that holds the widget, or none.
    static SnackBarHost* of(QWidget* anyInWindow);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void showNext();
    void place();

    struct Pending {
        QString text;
        std::chrono::milliseconds duration;
        Tone tone;
    };
    Tone _tone = Tone::plain;
    QQueue<Pending> _queue;
    QFrame* _bar;
    QLabel* _label;
    QTimer _timer;
};
