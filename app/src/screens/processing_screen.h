#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "models/app_state.h"
#include "state/provider.h"
#include "state/provider_container.h"
#include "widgets/common/icons.h"
#include "widgets/drives/source_notices.h"
#include "workflows/scans/processing_cancel.h"

class AppLocalizations;
class AppStateNotifier;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QListWidget;
class QVBoxLayout;
class QHBoxLayout;
class CircularSpinner;
class OverlayDialog;

// The screen's drive wait, replaceable in the state container.
extern const state::Provider<RawDeviceWaitReader> processingDriveWaitProvider;

enum class ActivityIcon { success, video, folder, other };

// What the processing screen shows for one processing state, worked out without widgets.
struct ProcessingView {
    struct Stat {
        IconKind icon;
        QString value;
        QString label;
        bool operator==(const Stat&) const = default;
    };
    std::optional<QString> phaseLabel;
    QString title;
    QString subtitle;
    QString status;
    double barValue = 0;
    int percent = 0;
    bool indeterminate = false;
    // Shown in the scanning phase only.
    std::optional<QString> scanningText;
    bool showDriveWait = false;
    QList<Stat> stats;
    std::optional<QString> encryptedLine;
    QStringList activityNewestFirst;

    static ProcessingView describe(const std::optional<ProcessingState>& state,
                                   const std::optional<Project>& project, const AppLocalizations& messages);
    static ActivityIcon activityIcon(const QString& line);
    // The state shown before the workflow has published one.
    static ProcessingState defaultState();
};

// Fills the main area while a run works on the open project; its only action is cancelling the run.
class ProcessingScreen : public QWidget {
    Q_OBJECT
  public:
    explicit ProcessingScreen(QWidget* parent = nullptr);
    ~ProcessingScreen() override;

    QPushButton* cancelButton() const { return _cancelButton; }
    QScrollArea* page() const { return _scroll; }
    QWidget* statsBox() const { return _statsBox; }
    // Turns beside the status line while a step outside the search runs, so that one that takes a
    // while is seen to move.
    CircularSpinner* statusSpinner() const { return _statusSpinner; }
    OverlayDialog* confirmation() const { return _confirmation; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void buildScrollFrame();
    QVBoxLayout* buildHeader();
    QVBoxLayout* buildProgressSection();
    QWidget* buildActivityBox();
    QWidget* buildCancelBar();
    void render(const AppState& state);
    void renderStats(const QList<ProcessingView::Stat>& stats);
    void setStatValue(int index, const ProcessingView::Stat& stat);

    static constexpr int kStatsPerRow = 3;
    void _onCancel();
    static void cancelAndSay(QWidget* screen, AppStateNotifier& notifier,
                             const std::optional<Project>& project, const NativeCancel& nativeCancel);
    void _showCancelConfirmation();
    void fitWidth();

    QScrollArea* _scroll;
    QWidget* _content;
    QLabel* _phaseLabel;
    QLabel* _title;
    QLabel* _subtitle;
    QLabel* _guidance;
    QProgressBar* _bar;
    QLabel* _status;
    CircularSpinner* _statusSpinner;
    QLabel* _percent;
    QWidget* _scanningBox;
    QLabel* _scanningText;
    DriveReleaseWaitNotice* _driveWait;
    QWidget* _statsBox;
    QVBoxLayout* _statsRows;
    QList<ProcessingView::Stat> _shownStats;
    QList<QLabel*> _statValues;
    QLabel* _encryptedLine;
    QWidget* _activityBox;
    QListWidget* _activity;
    QPushButton* _cancelButton;
    QWidget* _cancelling;
    QPointer<OverlayDialog> _confirmation;
    state::ProviderSubscription _subscription;
};
