#pragma once

#include <QCoro/QCoroTask>
#include <memory>

#include "widgets/common/overlay_dialog.h"

class QLabel;
class QProgressBar;
class RawPreparation;

// "Checking USB source and preparing results…" with the core's content-proof progress and Cancel. Neither
// Escape nor a click beside it closes it; the raw action closes it when the results are prepared.
class RawPreparingDialog : public OverlayDialog {
    Q_OBJECT
  public:
    RawPreparingDialog(QWidget* context, std::shared_ptr<RawPreparation> preparation);

    QProgressBar* bar() const { return _bar; }
    QLabel* countLine() const { return _count; }
    QPushButton* cancelButton() const { return _cancel; }

    // Opens the dialog over the context and completes once it is on screen.
    static QCoro::Task<void> show(QWidget* context, std::shared_ptr<RawPreparation> preparation);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void render();

    std::shared_ptr<RawPreparation> _preparation;
    QProgressBar* _bar;
    QLabel* _count;
    QPushButton* _cancel;
};
