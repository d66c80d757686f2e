#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "async/shared_future.h"
#include "models/project.h"
#include "models/recovered_clip.h"
#include "state/family.h"
#include "state/notifier_provider.h"
#include "workflows/scans/scoped_image_scan.h"
#include "workflows/tesla/encrypted_preview_service.h"

class AppLocalizations;
class TelemetrySink;

struct AssessmentOutcome {
    bool complete = true;
    std::optional<QString> error;
    bool tokenExpired = false;
    // Tesla's key service could not be reached: the user is told, the next run asks again.
    bool keyServiceUnreachable = false;
    bool operator==(const AssessmentOutcome&) const = default;
};

// The projects whose encrypted assessment has settled in this run of the application.
class AssessmentSettledNotifier : public state::Notifier<QSet<QString>> {
  public:
    void markSettled(const QString& projectId);

  protected:
    QSet<QString> build() override { return {}; }
};

extern const state::NotifierProvider<AssessmentSettledNotifier> assessmentSettledProvider;
// Lets the core try again the clips it skipped after transient key failures.
extern const state::Provider<std::function<QCoro::Task<void>()>> transientFekResetProvider;
// Encrypted clips of a project without a preview, read once per run; 0 when the core cannot say.
extern const state::FutureProviderFamily<qint32, QString> encryptedUnpreviewedCountProvider;

// True while the processing screen must wait for encrypted clips to be assessed.
bool shouldBlockForEncryptedAssessment(const ClipList& clips, bool signedIn, bool scanPipelineActive,
                                       bool settled);

// The same, for the selected project of the container's application state.
bool selectedProjectAwaitsAssessment(state::ProviderContainer& container);

using PassCallback = std::function<QCoro::Task<void>(const core_bridge::PreviewResult&)>;
using KeyProgressWithCounts =
    std::function<void(const core_bridge::KeyFetchProgress&, qint64 done, qint64 total)>;

// Preview passes (or one fused pass) until no encrypted clip is left without a preview.
QCoro::Task<AssessmentOutcome> runEncryptedAssessment(
    bool fused, QString imagePath, std::function<bool()> stale, bool offline, PassCallback onPass,
    KeyProgressWithCounts onKeyProgress, std::function<void(qint64 done, qint64 total)> report,
    QString projectId, std::shared_ptr<const EncryptedPreviewService> service, QString token,
    std::shared_ptr<async::Clock> clock = async::Clock::system(),
    std::shared_ptr<TelemetrySink> telemetry = nullptr);

// The one way into a project's encrypted assessment; one run at a time in the whole application.
class EncryptedAssessmentRunner {
  public:
    explicit EncryptedAssessmentRunner(state::ProviderContainer& container) : _container(container) {}

    QCoro::Task<void> run(const AppLocalizations& messages, Project project, bool fromGrid,
                          bool handoffToCaller = false);
    bool isRunning() const { return _running; }

  private:
    QCoro::Task<void> _joinInFlight(const AppLocalizations& messages, Project project, bool fromGrid,
                                    bool handoffToCaller);
    QCoro::Task<void> _runToCompletion(const AppLocalizations& messages, Project project, bool fromGrid,
                                       bool handoffToCaller);
    QCoro::Task<void> _showGrid(Project project, qint64 generation,
                                std::optional<QList<RecoveredClip>> shownBefore = std::nullopt);
    QCoro::Task<void> _settleCancelledVisit(Project project, qint64 generation);
    QCoro::Task<void> awaitInFlight(bool passError);

    state::ProviderContainer& _container;
    bool _running = false;
    async::SharedFuture<void> _inFlight;
    std::optional<QString> _projectId;
    std::optional<qint64> _generation;
    bool _handoff = false;
};

extern const state::Provider<std::shared_ptr<EncryptedAssessmentRunner>> encryptedAssessmentRunnerProvider;

// The scan's hand-off: the runner assesses the scanned project and returns once that is complete; it
// fails with ScopedAssessmentPending, or the assessment's error, otherwise.
EncryptedAssessmentRun encryptedAssessmentHandoff(state::ProviderContainer& container);
