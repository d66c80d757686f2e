#pragma once

#include <functional>
#include <memory>

#include "widgets/common/overlay_dialog.h"
#include "widgets/drives/source_notices.h"

class MixedExportProgress;
class QLabel;
class QPushButton;

// Shown while selected encrypted clips are decrypted. The export closes it; Cancel and Escape only ask
// the decrypt to stop, so the summary that follows still says what was saved.
class DecryptProgressDialog : public OverlayDialog {
    Q_OBJECT
  public:
    DecryptProgressDialog(QWidget* context, std::shared_ptr<MixedExportProgress> progress, QString projectId,
                          std::function<void()> cancel, RawDeviceWaitReader readWait);

    QLabel* activityLabel() const { return _activity; }
    QPushButton* cancelButton() const { return _cancel; }
    bool cancelRequested() const { return _cancelRequested; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void render();
    void requestCancel();

    std::weak_ptr<MixedExportProgress> _progress;
    std::function<void()> _onCancel;
    QLabel* _activity;
    QPushButton* _cancel;
    bool _cancelRequested = false;
};
