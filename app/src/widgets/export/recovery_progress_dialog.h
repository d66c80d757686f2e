#pragma once

#include <QPointer>

#include "widgets/common/overlay_dialog.h"
#include "workflows/export/selected_export.h"

class DriveReleaseWaitNotice;
class MixedExportProgressView;
class QFrame;
class QLabel;
class QProgressBar;

// Saves the plain clips of an export with progress and Cancel; when done, the counts and the first problem
// until the user presses Done. Starts the batch once it has been shown.
class RecoveryProgressDialog : public OverlayDialog {
    Q_OBJECT
  public:
    RecoveryProgressDialog(QWidget* context, RecoveryProgressRun* run);

    RecoveryProgressRun* run() const { return _run; }
    QLabel* heading() const { return _heading; }
    QLabel* fileLine() const { return _file; }
    QLabel* countLine() const { return _count; }
    QProgressBar* bar() const { return _bar; }
    QPushButton* cancelButton() const { return _cancel; }
    QPushButton* doneButton() const { return _done; }
    QLabel* successLine() const { return _success; }
    QLabel* failLine() const { return _fail; }
    QLabel* partialLine() const { return _partial; }
    QLabel* stoppedText() const { return _stopped; }
    QLabel* errorText() const { return _error; }
    QLabel* noticeText() const { return _notice; }
    QLabel* savedToLine() const { return _savedTo; }
    MixedExportProgressView* progressView() const { return _progressView; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void render();

    RecoveryProgressRun* _run;
    bool _scheduled = false;
    QLabel* _icon;
    QLabel* _heading;
    MixedExportProgressView* _progressView;
    QWidget* _running;
    QLabel* _file;
    QProgressBar* _bar;
    DriveReleaseWaitNotice* _driveWait;
    QLabel* _count;
    QWidget* _completed;
    QWidget* _successRow;
    QLabel* _success;
    QWidget* _failRow;
    QLabel* _fail;
    QWidget* _partialRow;
    QLabel* _partial;
    QFrame* _stoppedBox;
    QLabel* _stopped;
    QFrame* _errorBox;
    QLabel* _error;
    QFrame* _noticeBox;
    QLabel* _notice;
    QLabel* _savedTo;
    QPushButton* _cancel;
    QPushButton* _done;
};
