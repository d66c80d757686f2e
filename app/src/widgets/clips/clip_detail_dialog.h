#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <memory>
#include <optional>

#include "models/project.h"
#include "models/recovered_clip.h"
#include "state/future_provider.h"
#include "state/provider.h"
#include "state/provider_container.h"
#include "widgets/common/overlay_dialog.h"
#include "workflows/clips/clip_detail.h"

class AppStateNotifier;
class QLabel;
class QToolButton;
class QProgressBar;
class QStackedLayout;

// The core's approximate previews; tests may replace it.
extern const state::Provider<ApproximatePreviewBackend> approximatePreviewBackendProvider;
extern const state::Provider<PlayableSectionClient> playableSectionClientProvider;
// The core's approximate-preview setting; false when it cannot be read. Read again after an invalidate.
extern const state::FutureProvider<bool> approximatePreviewEnabledProvider;
// Stores the setting in the core, then has every reader ask the core again.
QCoro::Task<void> changeApproximatePreviews(state::ProviderContainer& container, bool enabled);

// A picture from the surviving data of a damaged clip, made only when asked for.
class CircularSpinner;

class ApproximatePreviewPanel : public QWidget {
    Q_OBJECT
  public:
    ApproximatePreviewPanel(ApproximatePreviewJob* job, QWidget* parent = nullptr);

    ApproximatePreviewJob* job() const { return _job; }
    QPushButton* showButton() const { return _show; }
    QPushButton* cancelButton() const { return _cancel; }
    QLabel* chip() const { return _chip; }
    QLabel* explanation() const { return _explanation; }
    QLabel* statusText() const { return _status; }
    CircularSpinner* spinner() const { return _spinner; }

  private:
    void render();

    ApproximatePreviewJob* _job;
    QWidget* _box;
    QLabel* _picture;
    CircularSpinner* _spinner;
    state::ProviderSubscription _visit;
    QLabel* _chip;
    QLabel* _status;
    QPushButton* _show;
    QPushButton* _cancel;
    QLabel* _explanation;
};

// Asks the core which original samples of a clip can be played.
class PlayableSectionDialog : public OverlayDialog {
    Q_OBJECT
  public:
    PlayableSectionDialog(QWidget* context, PlayableSectionJob* job);

    PlayableSectionJob* job() const { return _job; }
    QLabel* statusText() const { return _status; }
    QLabel* summaryText() const { return _summary; }
    QLabel* errorText() const { return _error; }
    QPushButton* actionButton() const { return _action; }

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void render();

    PlayableSectionJob* _job;
    QProgressBar* _busy;
    QLabel* _status;
    QLabel* _summary;
    QLabel* _error;
    QPushButton* _action;
};

// Everything known about one clip: time, camera, picture, playable section, confidence and file details.
class ClipDetailDialog : public OverlayDialog {
    Q_OBJECT
  public:
    ClipDetailDialog(QWidget* context, RecoveredClip clip, std::optional<Project> project,
                     std::optional<ApproximatePreviewJob::Generate> generatePreview,
                     std::shared_ptr<PreviewCancellation> cancellation);
    ~ClipDetailDialog() override;

    const RecoveredClip& clip() const { return _clip; }
    ApproximatePreviewPanel* previewPanel() const { return _panel; }
    QPushButton* playableButton() const { return _playable; }
    QPushButton* reasonsToggle() const { return _reasonsToggle; }
    QWidget* reasonsList() const { return _reasons; }
    QToolButton* closeButton() const { return _close; }

  private:
    QWidget* buildHeader();
    QWidget* buildPreview(std::optional<ApproximatePreviewJob::Generate> generatePreview);
    QWidget* buildStateBlock();
    QWidget* buildConfidence();
    QWidget* buildDetails();
    QWidget* buildFooter();
    QCoro::Task<void> findPlayableSection();

    RecoveredClip _clip;
    std::optional<Project> _project;
    bool _live = false;
    std::shared_ptr<PreviewCancellation> _cancellation;
    ApproximatePreviewPanel* _panel = nullptr;
    QPushButton* _playable = nullptr;
    QPushButton* _reasonsToggle = nullptr;
    QWidget* _reasons = nullptr;
    QToolButton* _close = nullptr;
};

// Opens the clip's details over the context and completes when they have closed.
QCoro::Task<void> showClipDetail(QWidget* context, RecoveredClip clip, std::optional<Project> project);
