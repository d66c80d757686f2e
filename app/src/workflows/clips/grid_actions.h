#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "async/clock.h"
#include "async/shared_future.h"
#include "models/app_state.h"
#include "models/project.h"
#include "models/recovered_clip.h"
#include "models/result_snapshot.h"
#include "services/projects/scoped_raw_visit.h"
#include "state/provider.h"

class AppLocalizations;
class AppStateNotifier;
namespace state {
class ProviderContainer;
}

// A USB project read through a scoped visit of its raw drive.
bool isScopedRawProject(const std::optional<Project>& project);

// What the preparing dialog shows while the drive is held and the saved results are prepared.
class RawPreparation : public QObject {
    Q_OBJECT
  public:
    explicit RawPreparation(std::function<void()> onCancel, QObject* parent = nullptr);

    // (checked, in all) while the core reports it; a total of 0 counts as no progress.
    const std::optional<std::pair<qint64, qint64>>& progress() const { return _progress; }
    std::optional<int> percent() const;
    bool closed() const { return _closed; }

    void setProgress(std::optional<std::pair<qint64, qint64>> progress);
    // The dialog's Cancel; the dialog stays until the wrapper closes it.
    void cancel();
    void close();

  signals:
    void changed();
    void closeRequested();

  private:
    std::function<void()> _onCancel;
    std::optional<std::pair<qint64, qint64>> _progress;
    bool _closed = false;
};

// How the raw action reaches the core; the defaults read the override providers and the bridge.
struct RawActionServices {
    std::function<ScopedRawVisitBackend(std::function<bool()> current)> backend;
    std::function<QCoro::Task<void>(QString projectId, QString sourcePath)> preparation;
    ScopedContentProofs proofs;
    std::shared_ptr<async::Clock> clock = async::Clock::system();

    static RawActionServices native(state::ProviderContainer& container);
};

struct RawActionUi {
    std::function<bool()> mounted;
    // Shows the preparing dialog and completes once it is on screen.
    std::function<QCoro::Task<void>(std::shared_ptr<RawPreparation> preparation)> showPreparing;
};

using RawAction = std::function<QCoro::Task<void>(std::function<bool()> current)>;

// Runs the action inside an admitted visit of the project's drive, after the saved results were prepared
// there. Failures are reported through the application's error, never thrown; a stale call shows nothing.
QCoro::Task<void> withRawAction(AppStateNotifier& appState, Project project, RawAction action, RawActionUi ui,
                                RawActionServices services, const AppLocalizations& messages);

// The core calls of a recheck; tests replace them.
struct RecheckServices {
    std::function<QCoro::Task<OpenResultAssessment>(QString projectId, std::function<bool()> cancelled,
                                                    qint64 visit)>
        assess;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString sourcePath)> finishScoped;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString sourcePath)> loadScoped;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId)> loadFromDatabase;
    std::function<void(QString projectId, QList<RecoveredClip> clips)> publishProjectResults;
    std::function<void(QString projectId)> markAssessmentSettled;
    // Makes the thumbnails the published clips still lack; its future ends with the last of them.
    std::function<async::SharedFuture<void>(AppStateNotifier& appState, QList<RecoveredClip> clips,
                                            QString sourcePath, QString projectId)>
        fillThumbnails;

    static RecheckServices native(state::ProviderContainer& container);
};

// Replaces the recheck's core calls when set (none by default).
extern const state::Provider<std::optional<RecheckServices>> recheckServicesProvider;

struct RecheckUi {
    std::function<bool()> mounted;
    std::function<void(bool retrying)> setRetrying;
    std::function<void(QString text)> showSnackBar;
    // Hears the clips a recheck published, so that the screen can say what it found.
    std::function<void(const QList<RecoveredClip>& clips)> published;
    // The raw-action wrapper for scoped USB projects.
    std::function<QCoro::Task<void>(Project project, RawAction action)> withRawAction;
};

// Assesses (or, for a scoped project, finishes) the selected project's results again, reloads and
// publishes them; held by a shared pointer. A newer open, close or retry of the project makes it end without
// a word.
class ResultRecheck : public std::enable_shared_from_this<ResultRecheck> {
  public:
    ResultRecheck(AppStateNotifier& appState, RecheckUi ui, RecheckServices services)
        : _appState(appState), _ui(std::move(ui)), _services(std::move(services)) {}

    bool retrying() const { return _retrying; }
    bool sourceUnchecked() const;
    QCoro::Task<void> retryPendingResults(std::optional<qint64> capturedVisit = std::nullopt,
                                          bool rawAdmitted = false);

  private:
    void end();

    AppStateNotifier& _appState;
    RecheckUi _ui;
    RecheckServices _services;
    bool _retrying = false;
};

// Whether the reconnect applies: a scoped USB project whose saved results are shown unchecked.
bool reconnectAvailable(const AppState& state);
