/*
 * Declares the counters of one assessment run and the object that turns them, together with key
 * and clip progress, into processing states. The runner writes the counters and feeds in progress;
 * the builders only compute a state, while onKeyProgress, report and showFinalization publish one.
 */
#pragma once

#include <QList>
#include <functional>
#include <memory>
#include <optional>

#include "async/clock.h"
#include "core_records.h"
#include "models/processing_state.h"
#include "models/recovered_clip.h"

class AppLocalizations;
class AppStateNotifier;

// The counts one assessment run shows; refreshed from the core while it runs.
struct AssessmentRunCounters {
    // Set once when the run starts; the runner's periodic refresh updates the other three counts
    // but not this one.
    qint64 carriedFilenames = 0;
    qint64 totalClips = 0;
    qint64 encryptedFound = 0;
    qint64 thumbnails = 0;
    int phaseTotal = 4;
    bool liveSource = false;
    bool scoped = false;
};

// The processing screen's states while encrypted clips are assessed.
class AssessmentProgress {
  public:
    // The messages and the app state are kept as references, so both must outlive this object. An
    // empty stale function means the run is never treated as stale.
    AssessmentProgress(const AppLocalizations& messages, AppStateNotifier& appState,
                       std::function<bool()> stale, std::shared_ptr<async::Clock> clock);

    AssessmentRunCounters counters;

    // Before the first pass: nothing checked, no validation pending.
    void reset();
    void onKeyProgress(const core_bridge::KeyFetchProgress& item, qint64 done, qint64 total);
    void report(qint64 done, qint64 total);
    void showFinalization(qint64 phase, qint64 done, qint64 total);
    void cancelTimer();

    ProcessingState keyFetchState(const core_bridge::KeyFetchProgress& item) const;
    ProcessingState outcomeReport(qint64 done, qint64 total) const;
    ProcessingState validationState(const core_bridge::KeyFetchProgress& item) const;
    ProcessingState finalizationState(qint64 phase, qint64 done, qint64 total) const;

    static ProcessingState joiningState(const AppLocalizations& messages, const ClipList& clips,
                                        const std::optional<ProcessingState>& current);

  private:
    ProcessingState base() const;
    int phaseNumber() const;
    QString phaseTitle() const;
    void publish(const ProcessingState& state);

    const AppLocalizations& _m;
    AppStateNotifier& _appState;
    std::function<bool()> _stale;
    std::shared_ptr<async::Clock> _clock;
    // Once set by a validating or keysDone item, this stays true until reset(), so the phase does
    // not step back.
    bool _checking = false;
    std::unique_ptr<async::TimerHandle> _validationTimer;
    std::optional<core_bridge::KeyFetchProgress> _pendingValidation;
    bool _validationShown = false;
};
