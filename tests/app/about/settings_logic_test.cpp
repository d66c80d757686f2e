/*
 * Checks that the settings providers show what the backend really holds, not what was asked for.
 * Each table row builds its own in-memory backend and its own provider container, so no state
 * passes from row to row. The test keeps a pointer to that backend, sets its fields first, drives
 * the change through the notifier or the usage_statistics functions, and then compares the backend
 * with what the providers show. The backends' coroutines never suspend; finish() runs the code
 * around them to its end.
 */
#include <gtest/gtest.h>

#include "loopback_feed.h"
#include "providers/settings_providers.h"
#include "providers/telemetry_providers.h"
#include "qt_printers.h"

using testing_support::finish;
using testing_support::spinUntil;

namespace {

// Holds a flag like the core does; `stores` false makes it refuse every change.
class HeldFlag : public DiagnosticLoggingBackend {
  public:
    bool flag = false;
    bool stores = true;
    QCoro::Task<bool> isEnabled() override { co_return flag; }
    QCoro::Task<bool> setEnabled(bool enabled) override {
        if (stores) flag = enabled;
        // Returns whether the change was kept, not the new value: a stored switch to off still
        // gives true.
        co_return stores;
    }
    QCoro::Task<QString> logDirectory() override { co_return QString(); }
    QCoro::Task<qint64> exportBundle(QString) override { co_return 0; }
};

// The result and the shown value are separate expectations. In the second row a stored change to
// false returns true and shows false; in the last row a refused change to false returns false and
// the shown value stays true.
TEST(DiagnosticLoggingNotifier, ShowsWhatTheBackendHoldsAfterEveryChange) {
    struct Case {
        bool stores;
        bool held;
        bool want;
        bool expectedResult;
        bool expectedShown;
    };
    const std::vector<Case> cases = {{true, false, true, true, true},
                                     {true, true, false, true, false},
                                     {false, false, true, false, false},
                                     {false, true, false, false, true}};
    for (const Case& c : cases) {
        auto backend = std::make_shared<HeldFlag>();
        backend->flag = c.held;
        backend->stores = c.stores;
        state::ProviderContainer container({diagnosticLoggingBackendProvider.overrideWithValue(
            std::shared_ptr<DiagnosticLoggingBackend>(backend))});
        EXPECT_TRUE(container.read(diagnosticLoggingEnabledProvider).isLoading())
            << "loading before the first read";
        // The value is compared only after loading ends, and the notifier is used only after that,
        // so the first load cannot overlap the change.
        ASSERT_TRUE(spinUntil([&] { return !container.read(diagnosticLoggingEnabledProvider).isLoading(); }));
        EXPECT_EQ(container.read(diagnosticLoggingEnabledProvider).value(), c.held);
        auto& notifier = state::notifierOf(container, diagnosticLoggingEnabledProvider);
        EXPECT_EQ(finish(notifier.setEnabled(c.want)), c.expectedResult);
        EXPECT_EQ(container.read(diagnosticLoggingEnabledProvider).value(), c.expectedShown);

        // Flips the flag behind the notifier's back, so only reload() can bring the new value in.
        // In the first row the flag goes from true to false, and the provider must then show
        // false.
        backend->flag = !backend->flag;
        finish(notifier.reload());
        EXPECT_EQ(container.read(diagnosticLoggingEnabledProvider).value(), !c.expectedShown)
            << "a reload shows a change made elsewhere";
    }
}

// Records what the answers ask of the sink.
class RecordingSink : public CoreTelemetrySink {
  public:
    bool confirms = true;
    bool enabled = false;
    bool choiceMade = false;
    QCoro::Task<bool> setEnabled(bool on) override {
        // Without confirmation the old value stays and the caller gets false, which is how a row
        // plays a core that did not take the change.
        if (confirms) enabled = on;
        co_return confirms;
    }
    QCoro::Task<bool> isEnabled() override { co_return enabled; }
    QCoro::Task<bool> isChoiceMade() override { co_return choiceMade; }
    QCoro::Task<void> setChoiceMade() override {
        choiceMade = true;
        co_return;
    }
};

// The card and the switch differ when the core does not confirm: the card leaves the choice
// unmade, while the switch records it although statistics stay off.
TEST(UsageStatistics, AnswersRecordTheChoiceAsTheyShould) {
    struct Case {
        const char* name;
        bool fromSwitch;
        bool value;
        bool confirms;
        bool expectedChoice;
        bool expectedEnabled;
    };
    const std::vector<Case> cases = {{"card: share, confirmed", false, true, true, true, true},
                                     {"card: no thanks, confirmed", false, false, true, true, false},
                                     {"card: share, not confirmed", false, true, false, false, false},
                                     {"switch on, confirmed", true, true, true, true, true},
                                     {"switch on, not confirmed", true, true, false, true, false}};
    for (const Case& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        sink->confirms = c.confirms;
        state::ProviderContainer container(
            {telemetrySinkProvider.overrideWithValue(std::shared_ptr<TelemetrySink>(sink))});
        // Both providers are read before the answer, so they already hold the old flags and the
        // later checks can tell whether those were replaced.
        container.read(analyticsChoiceMadeProvider);
        container.read(telemetryEnabledProvider);
        finish(c.fromSwitch ? usage_statistics::changeFromSwitch(container, c.value)
                            : usage_statistics::answerConsent(container, c.value));
        EXPECT_EQ(sink->choiceMade, c.expectedChoice) << c.name;
        EXPECT_EQ(sink->enabled, c.expectedEnabled) << c.name;
        container.read(analyticsChoiceMadeProvider);
        container.read(telemetryEnabledProvider);
        EXPECT_EQ(container.read(telemetryEnabledProvider).value(), c.expectedEnabled)
            << c.name << ": the flags are read from the core again";
        EXPECT_EQ(container.read(analyticsChoiceMadeProvider).value(), c.expectedChoice) << c.name;
    }
}

}  // namespace
