/*
 * Turns the progress of an encrypted-clip assessment into the ProcessingState values the
 * processing screen shows. Key items arrive through onKeyProgress, which picks a key-fetch,
 * validation or clip-count state, while report and showFinalization publish theirs directly. The
 * const builders start from base(), which combines the public counters with _checking, and then
 * overwrite what their stage needs. A validation is held back by a one-second timer whose callback
 * uses this object, so cancelTimer has to run before the object goes away.
 */
#include "workflows/tesla/assessment_progress.h"

#include "app_localizations.h"
#include "providers/app_state_provider.h"

AssessmentProgress::AssessmentProgress(const AppLocalizations& messages, AppStateNotifier& appState,
                                       std::function<bool()> stale, std::shared_ptr<async::Clock> clock)
    : _m(messages), _appState(appState), _stale(std::move(stale)), _clock(std::move(clock)) {}

// Clearing _checking puts the phase number and title back to preparing. The counters are left
// alone, so the runner can fill them before calling this.
void AssessmentProgress::reset() {
    _checking = false;
    cancelTimer();
    _pendingValidation.reset();
    _validationShown = false;
}

// An empty _validationTimer is also what lets onKeyProgress start a new one-second wait for the
// next validation.
void AssessmentProgress::cancelTimer() {
    if (_validationTimer) _validationTimer->stop();
    _validationTimer.reset();
}

ProcessingState AssessmentProgress::base() const {
    ProcessingState s;
    s.phase = ProcessingPhase::decryptingEncrypted;
    s.totalClips = counters.totalClips;
    s.thumbnailsGenerated = counters.thumbnails;
    s.encryptedFound = counters.encryptedFound;
    s.filenamesRecovered = counters.carriedFilenames;
    s.canCancel = true;
    s.phaseTotal = counters.phaseTotal;
    s.phaseNumber = phaseNumber();
    s.phaseTitle = phaseTitle();
    return s;
}

// A live source stays at 2 because it has only two phases. Other sources move from 2 to 3 once
// _checking is set.
int AssessmentProgress::phaseNumber() const { return counters.liveSource ? 2 : (_checking ? 3 : 2); }

QString AssessmentProgress::phaseTitle() const {
    return _checking ? _m.processingPipelineChecking() : _m.processingPipelinePreparing();
}

void AssessmentProgress::publish(const ProcessingState& state) { _appState.updateProcessingState(state); }

// Validating items wait for the timer or, once a validation is on screen, publish at once. An item
// of another kind ends the validation, so the timer and the pending item are dropped first. After
// that, keysDone switches to the checking phase and the clip count, while a key-fetch state is
// published only as long as no clip is done, so it does not replace a clip count above zero.
void AssessmentProgress::onKeyProgress(const core_bridge::KeyFetchProgress& item, qint64 done, qint64 total) {
    if (_stale && _stale()) return;
    if (item.validating) {
        _checking = true;
        if (_validationShown) {
            publish(validationState(item));
            return;
        }
        // Later items replace the pending one without restarting the timer. With items at 0.0, 0.4
        // and 0.8 seconds, the timer fires at 1.0 and shows the one from 0.8.
        _pendingValidation = item;
        if (!_validationTimer) {
            // A validation that ends within a second is never shown.
            _validationTimer = _clock->startSingleShot(std::chrono::seconds(1), [this] {
                // The run can become stale during the second of waiting, so the check is repeated
                // here.
                if (_stale && _stale()) return;
                _validationShown = true;
                if (_pendingValidation) publish(validationState(*_pendingValidation));
            });
        }
        return;
    }
    cancelTimer();
    _pendingValidation.reset();
    _validationShown = false;
    if (item.keysDone) {
        _checking = true;
        report(done, total);
    } else if (done < 1) {
        publish(keyFetchState(item));
    }
}

ProcessingState AssessmentProgress::keyFetchState(const core_bridge::KeyFetchProgress& item) const {
    ProcessingState s = base();
    QString head;
    if (item.retryInSeconds > 0)
        head = _m.processingKeysRetry(item.retryInSeconds);
    else if (item.saved == item.total)
        head = _m.processingKeysCached();
    else
        head = _m.processingPipelinePreparing();
    const QString counts = _m.processingKeysCounts(item.received, item.saved, item.unavailable, item.total);
    s.message = head + QLatin1Char('\n') + counts;
    s.recentActivity = {head, counts};
    // Unavailable keys count as settled, or the bar could not reach its end. With 40 saved, 10
    // received and 5 unavailable out of 100, progress is 0.55.
    const qint64 settled = item.saved + item.received + item.unavailable;
    s.progress = item.total != 0 ? double(settled) / double(item.total) : 0.0;
    s.progressIndeterminate = item.retryInSeconds > 0 || settled == 0;
    s.isFetchingKeys = true;
    s.isValidatingDeleted = false;
    return s;
}

ProcessingState AssessmentProgress::outcomeReport(qint64 done, qint64 total) const {
    ProcessingState s = base();
    s.message = _m.homeDecryptingEncrypted();
    s.recentActivity = {_m.homeDecryptingEncryptedProgress(done, total)};
    s.progress = total != 0 ? clampFraction(double(done) / double(total)) : 0.0;
    s.progressIndeterminate = total == 0;
    return s;
}

void AssessmentProgress::report(qint64 done, qint64 total) { publish(outcomeReport(done, total)); }

ProcessingState AssessmentProgress::validationState(const core_bridge::KeyFetchProgress& item) const {
    ProcessingState s = base();
    const qint64 vdone = item.validationDone;
    const qint64 vtotal = item.validationTotal;
    QString stageTitle;
    switch (item.validationStage) {
        case 2:
            stageTitle = _m.scanStageContinuation();
            break;
        case 4:
            stageTitle = _m.scanStageEvaluatingDeleted();
            break;
        case 5:
            stageTitle = _m.scanStageIndexing();
            break;
        case 6:
            stageTitle = _m.scanStageEvaluatingContinuation();
            break;
        default:
            stageTitle = _m.processingDeletedValidationTitle();
            break;
    }
    // Stages 1 and 3 have complete messages of their own, so stageTitle matters only for the other
    // stages, and only once a total is known.
    if (vtotal <= 0)
        s.message = _m.processingDeletedValidationPreparing();
    else if (item.validationStage == 3)
        s.message = _m.processingSalvageProgress(vdone, vtotal);
    else if (item.validationStage == 1)
        s.message = _m.processingDeletedValidationProgress(vdone, vtotal);
    else
        s.message = _m.scanStageWork(stageTitle, QString::number(vdone), QString::number(vtotal));
    s.recentActivity = {s.message};
    s.progress = vtotal > 0 ? clampFraction(double(vdone) / double(vtotal)) : 0.0;
    s.progressIndeterminate = vtotal <= 0;
    s.isFetchingKeys = false;
    s.isValidatingDeleted = true;
    // Set here because base() derives the number from _checking, which a direct caller of this
    // builder may not have set.
    s.phaseNumber = counters.liveSource ? 2 : 3;
    if (counters.scoped)
        s.phaseTitle =
            item.validationStage == 1 ? _m.processingScopedLayouts() : _m.processingScopedFootage();
    else
        s.phaseTitle = _m.processingPipelineChecking();
    return s;
}

ProcessingState AssessmentProgress::finalizationState(qint64 phase, qint64 done, qint64 total) const {
    ProcessingState s = base();
    s.message = _m.automaticSalvageProgress(done, total);
    s.recentActivity = {};
    s.progress = total != 0 ? double(done) / double(total) : 0.0;
    s.progressIndeterminate = total == 0;
    s.phaseNumber = counters.liveSource ? 2 : int(phase);
    s.phaseTitle = phase == 3 ? _m.processingPipelineChecking() : _m.processingPipelineFinishing();
    return s;
}

void AssessmentProgress::showFinalization(qint64 phase, qint64 done, qint64 total) {
    if (_stale && _stale()) return;
    publish(finalizationState(phase, done, total));
}

ProcessingState AssessmentProgress::joiningState(const AppLocalizations& m, const ClipList& clips,
                                                 const std::optional<ProcessingState>& current) {
    ProcessingState s;
    s.phase = ProcessingPhase::decryptingEncrypted;
    s.message = m.homeDecryptingEncrypted();
    s.phaseTitle = m.homeDecryptingEncrypted();
    s.progress = 0;
    s.progressIndeterminate = true;
    s.phaseNumber = 1;
    s.phaseTotal = 1;
    s.canCancel = true;
    qint64 named = 0, pictured = 0, encrypted = 0;
    for (const RecoveredClip& clip : clips) {
        named += clip.originalFilename.has_value();
        pictured += clip.thumbnailData.has_value();
        encrypted += clip.encrypted;
    }
    const ProcessingState none;
    const ProcessingState& c = current ? *current : none;
    // Taking the larger count keeps a joining visit from seeing numbers drop: 80 clips in the list
    // against 120 in the current state shows 120. Filenames are counted from the clips alone.
    s.totalClips = std::max<qint64>(clips.size(), c.totalClips);
    s.filenamesRecovered = named;
    s.thumbnailsGenerated = std::max(pictured, c.thumbnailsGenerated);
    s.encryptedFound = std::max(encrypted, c.encryptedFound);
    return s;
}
