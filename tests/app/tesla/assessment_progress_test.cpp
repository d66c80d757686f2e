#include "workflows/tesla/assessment_progress.h"

#include <gtest/gtest.h>

#include "app_localizations.h"
#include "async/fake_clock.h"
#include "providers/app_state_provider.h"
#include "qt_printers.h"
#include "state/provider_container.h"
#include "task_runner.h"
#include "workflows/tesla/encrypted_assessment_runner.h"

namespace {

using namespace std::chrono_literals;

core_bridge::KeyFetchProgress keys(qint64 total, qint64 saved, qint64 received = 0, qint64 unavailable = 0,
                                   qint64 retry = 0) {
    core_bridge::KeyFetchProgress k;
    k.total = total;
    k.saved = saved;
    k.received = received;
    k.unavailable = unavailable;
    k.retryInSeconds = retry;
    return k;
}

core_bridge::KeyFetchProgress validating(qint64 done, qint64 total, qint64 stage) {
    core_bridge::KeyFetchProgress k;
    k.validating = true;
    k.validationDone = done;
    k.validationTotal = total;
    k.validationStage = stage;
    return k;
}

class AssessmentProgressTest : public ::testing::Test {
  protected:
    AssessmentProgressTest()
        : m((AppLocalizations::setCurrentLocale(QStringLiteral("en")), AppLocalizations::of())) {
        app().openProject(
            Project::create(QStringLiteral("p"), QStringLiteral("P"), QStringLiteral("/p.img")));
        app().startProcessing(0, QString());
        progress = std::make_unique<AssessmentProgress>(
            m, app(), [this] { return stale; }, clock);
    }
    AppStateNotifier& app() { return state::notifierOf(container, appStateProvider); }
    ProcessingState shown() { return *container.read(appStateProvider).processingState; }

    const AppLocalizations& m;
    state::ProviderContainer container;
    std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
    std::unique_ptr<AssessmentProgress> progress;
    bool stale = false;
};

TEST_F(AssessmentProgressTest, KeyFetchStates) {
    struct Case {
        core_bridge::KeyFetchProgress item;
        QString head;
        double progress;
        bool indeterminate;
    };
    const std::vector<Case> cases = {
        {keys(0, 0), m.processingKeysCached(), 0.0, true},
        {keys(10, 4), m.processingPipelinePreparing(), 0.4, false},
        {keys(10, 10), m.processingKeysCached(), 1.0, false},
        {keys(10, 2, 3, 1, 30), m.processingKeysRetry(30), 0.6, true},
    };
    for (const auto& c : cases) {
        const ProcessingState s = progress->keyFetchState(c.item);
        EXPECT_EQ(s.recentActivity.value(0), c.head);
        EXPECT_EQ(s.message, c.head + "\n" + s.recentActivity.value(1));
        EXPECT_DOUBLE_EQ(s.progress, c.progress);
        EXPECT_EQ(s.progressIndeterminate, c.indeterminate);
        EXPECT_TRUE(s.isFetchingKeys);
        EXPECT_EQ(s.phase, ProcessingPhase::decryptingEncrypted);
        EXPECT_EQ(s.phaseNumber, 2);
        EXPECT_EQ(s.phaseTotal, 4);
    }
    EXPECT_EQ(progress->keyFetchState(keys(10, 2, 3, 1)).recentActivity.value(1),
              m.processingKeysCounts(3, 2, 1, 10));
}

TEST_F(AssessmentProgressTest, ReportsClampAndLiveSourcesHaveTwoPhases) {
    ProcessingState s = progress->outcomeReport(7, 5);
    EXPECT_DOUBLE_EQ(s.progress, 1.0);
    EXPECT_EQ(s.recentActivity, QStringList{m.homeDecryptingEncryptedProgress(7, 5)});
    EXPECT_TRUE(progress->outcomeReport(0, 0).progressIndeterminate);
    const ProcessingState f = progress->finalizationState(4, 120, 0);
    EXPECT_DOUBLE_EQ(f.progress, 0.0);
    EXPECT_TRUE(f.progressIndeterminate);
    EXPECT_EQ(f.phaseTitle, m.processingPipelineFinishing());
    EXPECT_EQ(f.phaseNumber, 4);
    progress->counters.liveSource = true;
    progress->counters.phaseTotal = 2;
    for (const ProcessingState& live :
         {progress->keyFetchState(keys(1, 0)), progress->outcomeReport(1, 2),
          progress->validationState(validating(1, 2, 1)), progress->finalizationState(3, 1, 2)}) {
        EXPECT_EQ(live.phaseNumber, 2);
        EXPECT_EQ(live.phaseTotal, 2);
    }
    const ProcessingState joining = AssessmentProgress::joiningState(m, {}, std::nullopt);
    EXPECT_EQ(joining.phaseNumber, 1);
    EXPECT_EQ(joining.phaseTotal, 1);
    EXPECT_TRUE(joining.progressIndeterminate);
}

TEST_F(AssessmentProgressTest, ValidationMessagesByStage) {
    EXPECT_EQ(progress->validationState(validating(10, 40, 5)).message,
              m.scanStageWork(m.scanStageIndexing(), "10", "40"));
    EXPECT_DOUBLE_EQ(progress->validationState(validating(10, 40, 5)).progress, 0.25);
    EXPECT_EQ(progress->validationState(validating(3, 9, 3)).message, m.processingSalvageProgress(3, 9));
    EXPECT_EQ(progress->validationState(validating(3, 9, 1)).message,
              m.processingDeletedValidationProgress(3, 9));
    EXPECT_EQ(progress->validationState(validating(0, 0, 1)).message,
              m.processingDeletedValidationPreparing());
    EXPECT_TRUE(progress->validationState(validating(0, 0, 1)).progressIndeterminate);
    progress->counters.scoped = true;
    EXPECT_EQ(progress->validationState(validating(1, 2, 1)).phaseTitle, m.processingScopedLayouts());
    EXPECT_EQ(progress->validationState(validating(1, 2, 4)).phaseTitle, m.processingScopedFootage());
}

TEST_F(AssessmentProgressTest, AShortValidationIsNeverShownALongOneAfterASecond) {
    progress->reset();
    progress->onKeyProgress(keys(3, 1), 0, 3);
    EXPECT_TRUE(shown().isFetchingKeys);
    progress->onKeyProgress(validating(1, 10, 1), 0, 3);
    clock->advance(900ms);
    progress->onKeyProgress(keys(3, 2), 0, 3);
    clock->advance(2000ms);
    EXPECT_FALSE(shown().isValidatingDeleted) << "a validation of 0.9 s is not shown";

    progress->onKeyProgress(validating(1, 10, 1), 0, 3);
    clock->advance(500ms);
    progress->onKeyProgress(validating(4, 10, 1), 0, 3);
    EXPECT_FALSE(shown().isValidatingDeleted);
    clock->advance(500ms);
    EXPECT_TRUE(shown().isValidatingDeleted);
    EXPECT_EQ(shown().message, m.processingDeletedValidationProgress(4, 10)) << "the latest item is shown";
    progress->onKeyProgress(validating(7, 10, 1), 0, 3);
    EXPECT_EQ(shown().message, m.processingDeletedValidationProgress(7, 10)) << "later items show at once";
    EXPECT_EQ(shown().phaseNumber, 3);

    stale = true;
    progress->onKeyProgress(keys(3, 3), 0, 3);
    EXPECT_TRUE(shown().isValidatingDeleted) << "a stale run publishes nothing";
}

TEST(EncryptedAssessment, BlockingAndSettling) {
    RecoveredClip pending;
    pending.encrypted = true;
    pending.assessment = QStringLiteral("pending");
    RecoveredClip plain;
    EXPECT_TRUE(shouldBlockForEncryptedAssessment({plain, pending}, true, false, false));
    EXPECT_FALSE(shouldBlockForEncryptedAssessment({plain, pending}, false, false, false));
    EXPECT_FALSE(shouldBlockForEncryptedAssessment({plain, pending}, true, true, false));
    EXPECT_FALSE(shouldBlockForEncryptedAssessment({plain, pending}, true, false, true));
    EXPECT_FALSE(shouldBlockForEncryptedAssessment({plain}, true, false, false));

    state::ProviderContainer container;
    int published = 0;
    auto subscription =
        container.listen(assessmentSettledProvider, [&](const auto*, const auto&) { ++published; });
    auto& settled = state::notifierOf(container, assessmentSettledProvider);
    settled.markSettled(QStringLiteral("a"));
    settled.markSettled(QStringLiteral("a"));
    EXPECT_EQ(container.read(assessmentSettledProvider), QSet<QString>{QStringLiteral("a")});
    EXPECT_EQ(published, 1) << "settling twice tells listeners once";
}

}  // namespace
