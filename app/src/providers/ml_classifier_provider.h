/*
 * Declares the observable state of one project's classification run and the notifier that drives
 * it, looked up by project id through a provider family. Requests to the core go out through
 * replaceable function members and come back as coroutine results. Visible progress travels
 * through copyWith and setState, so listeners are handed whole state values. Run ids, generation
 * counters and the cancel flag are plain members beside that state, and changing one of them alone
 * notifies nobody.
 */
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <functional>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "core_records.h"
#include "services/diagnostics/ml_diagnostic_receipts.h"
#include "state/family.h"
#include "state/notifier_provider.h"

// An unset optional already stands for no change, so it cannot also ask for a field to be emptied.
// The three clear flags carry that request for lastError, producerProgress and statsError.
struct MlClassifierStateChanges {
    std::optional<bool> running;
    std::optional<qint64> current;
    std::optional<qint64> total;
    std::optional<qint64> labelledHighConf;
    std::optional<qint64> labelledElim;
    std::optional<qint64> remainingEligible;
    std::optional<qint64> noThumbnailUnknown;
    std::optional<QString> lastError;
    std::optional<core_bridge::MlClassificationProgress> producerProgress;
    std::optional<QString> statsError;
    bool clearError = false;
    bool clearProducerProgress = false;
    bool clearStatsError = false;
};

struct MlClassifierState {
    bool running = false;
    qint64 current = 0;
    qint64 total = 0;
    qint64 labelledHighConf = 0;
    qint64 labelledElim = 0;
    qint64 remainingEligible = 0;
    qint64 noThumbnailUnknown = 0;
    std::optional<QString> lastError;
    std::optional<core_bridge::MlClassificationProgress> producerProgress;
    std::optional<QString> statsError;

    MlClassifierState copyWith(const MlClassifierStateChanges& changes) const;
    // Compares member by member, so the progress record needs an equality operator of its own for
    // this one to exist.
    bool operator==(const MlClassifierState&) const = default;
};

// The core's operations the classifier uses; tests may replace them.
struct MlClassifierCore {
    std::function<QString()> nextMlRunId;
    std::function<QCoro::Task<core_bridge::MlClassificationStats>(QString projectId)> getStats;
    // Ids are taken by value because a coroutine may still need them after the caller's strings
    // are gone.
    std::function<QCoro::Task<void>(QString projectId, QString runId)> start;
    std::function<QCoro::Task<core_bridge::MlClassificationProgress>(QString projectId)> getProgress;
    std::function<QCoro::Task<bool>(QString projectId, QString runId)> cancel;
    static MlClassifierCore native();
};

// One project's camera-classifier run: reserve, check eligibility, start, poll every 500 ms, cancel.
class MlClassifierNotifier : public state::Notifier<MlClassifierState>,
                             public std::enable_shared_from_this<MlClassifierNotifier> {
  public:
    explicit MlClassifierNotifier(QString projectId, MlClassifierCore core = MlClassifierCore::native(),
                                  std::shared_ptr<async::Clock> clock = async::Clock::system(),
                                  MlDiagnosticReceipts* receipts = &MlDiagnosticReceipts::local());
    ~MlClassifierNotifier() override;

    const QString projectId;
    qint64 runGeneration = 0;
    std::optional<QString> liveRunId;
    std::optional<QString> attemptRunId;
    std::optional<QString> visitId;
    qint64 attemptCount = 0;
    qint64 attemptGeneration = 0;
    bool cancelRequested = false;

    QCoro::Task<bool> startIfNeeded(std::function<bool()> isCurrent, QString visitId);
    QCoro::Task<void> finishFreshVisit(std::function<bool()> isCurrent,
                                       std::function<void(qint64 done, qint64 total)> onProgress,
                                       QString visitId);
    void cancelCurrentRun(bool updateState = true);
    static void cancelProject(const QString& projectId);
    void emitDiagnostic(const QString& event, std::optional<QString> reloadResult = std::nullopt);

    // Called by the provider when it lets the notifier go.
    void dispose();

  protected:
    MlClassifierState build() override;

  private:
    QCoro::Task<void> _refreshStats();
    void _startPolling();
    QCoro::Task<void> _poll();
    void _requestCancel(const QString& runId);
    // Reads the state at the moment of the call, so fields changed since an earlier await are kept
    // unless named in the changes.
    void update(const MlClassifierStateChanges& changes) { setState(state().copyWith(changes)); }

    MlClassifierCore _core;
    std::shared_ptr<async::Clock> _clock;
    // Not owned: the receipts object has to outlive this notifier.
    MlDiagnosticReceipts* _receipts;
    std::unique_ptr<async::TimerHandle> _pollTimer;
    std::optional<qint64> _pollingGeneration;
    // A callback holding a copy of this pointer can read the flag even after the notifier is
    // destroyed.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    // Shared by the whole class and non-owning, so an entry must go before its notifier is
    // destroyed, or the pointer dangles.
    static QHash<QString, MlClassifierNotifier*> _instances;
};

extern const state::NotifierProviderFamily<MlClassifierNotifier, QString> mlClassifierProvider;
