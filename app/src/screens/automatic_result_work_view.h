#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

// Progress of the automatic result work of the opened project, with Cancel.
class AutomaticResultWorkView : public QWidget {
    Q_OBJECT
  public:
    explicit AutomaticResultWorkView(QWidget* parent = nullptr);

    QLabel* textLabel() const { return _text; }
    QProgressBar* bar() const { return _bar; }
    QPushButton* cancelButton() const { return _cancel; }

  private:
    void render();
    void cancel();

    QLabel* _text;
    QProgressBar* _bar;
    QPushButton* _cancel;
    std::shared_ptr<void> _work;
};
