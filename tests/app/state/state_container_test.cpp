/*
 * Checks the state container: values are built when first read, cached, built again when something
 * they watch changes, and dropped when their lifetime ends. The provider objects near the top are
 * constant descriptions; the values live in a ProviderContainer, so two containers can hold
 * different ones. Build counters and disposeLog record what happens behind a read, and Fixture
 * clears them before its tests. drainEvents gives the container the event-loop turn in which
 * unused values are disposed of, while FakeClock decides when futures finish. The last tests cover
 * changes that an == comparing ids alone would hide.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "state/family.h"
#include "state/future_provider.h"
#include "state/notifier_provider.h"
#include "state/provider.h"
#include "state/provider_scope.h"
#include "task_runner.h"

using namespace state;
using testing_support::drainEvents;
using testing_support::runToEnd;

namespace {

// Has two independent fields so that a test can change one and check that those who selected the
// other are left alone.
struct Counter {
    int count = 0;
    QString label = QStringLiteral("a");
};

class CounterNotifier : public Notifier<Counter> {
  public:
    static inline int built = 0;
    Counter build() override {
        ++built;
        return Counter{};
    }
    void increment() {
        // Works on a copy and hands it to setState, so the container has both the old and the new
        // value to pass to listeners.
        Counter next = state();
        ++next.count;
        setState(next);
    }
    void relabel(const QString& label) {
        Counter next = state();
        next.label = label;
        setState(next);
    }
};

const NotifierProvider<CounterNotifier> counterProvider(QStringLiteral("counter"),
                                                        [] { return std::make_shared<CounterNotifier>(); });

int doubledBuilds = 0;
const Provider<int> doubledProvider(QStringLiteral("doubled"), [](Ref& ref) {
    ++doubledBuilds;
    // watch, unlike a plain read, records the dependency: a count of 2 gives 4 here, and the next
    // change of the counter runs this function again.
    return ref.watch(counterProvider).count * 2;
});

int labelBuilds = 0;
const Provider<QString> labelProvider(QStringLiteral("label"), [](Ref& ref) {
    ++labelBuilds;
    // Depends on the label alone, so an increment must not raise labelBuilds.
    return ref.watch(select(counterProvider, [](const Counter& c) { return c.label; })) + QStringLiteral("!");
});

// Filled by the onDispose callbacks below, which makes a disposal visible to the tests.
std::vector<QString> disposeLog;
const Provider<int> autoProvider(
    QStringLiteral("auto"),
    [](Ref& ref) {
        // The callback is registered during the build, so a rebuilt value registers it anew.
        ref.onDispose([] { disposeLog.push_back(QStringLiteral("auto")); });
        return 7;
    },
    Lifetime::autoDispose);

// Watching keeps autoProvider alive for as long as this value exists. Its own value is 7 + 1 = 8.
const Provider<int> dependsOnAutoProvider(
    QStringLiteral("dependsOnAuto"), [](Ref& ref) { return ref.watch(autoProvider) + 1; },
    Lifetime::autoDispose);

const Provider<int> keptProvider(QStringLiteral("kept"), [](Ref& ref) {
    ref.onDispose([] { disposeLog.push_back(QStringLiteral("kept")); });
    return 1;
});

// Declared ahead so that cycleA can name it. The lambdas run only on a read, when both objects
// exist, so the order of the definitions does no harm.
extern const Provider<int> cycleB;
const Provider<int> cycleA(QStringLiteral("cycleA"), [](Ref& ref) { return ref.watch(cycleB); });
const Provider<int> cycleB(QStringLiteral("cycleB"), [](Ref& ref) { return ref.watch(cycleA); });

class Fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        CounterNotifier::built = 0;
        doubledBuilds = 0;
        labelBuilds = 0;
        disposeLog.clear();
    }
};

using ProviderContainerTest = Fixture;

TEST_F(ProviderContainerTest, WatchedProviderIsRecomputedWhenTheNotifierReplacesItsState) {
    ProviderContainer container;
    EXPECT_EQ(container.read(doubledProvider), 0);
    // The second read comes from the cache, which is why doubledBuilds is 1 after two reads.
    EXPECT_EQ(container.read(doubledProvider), 0);
    EXPECT_EQ(doubledBuilds, 1);

    std::vector<std::pair<int, int>> seen;
    auto subscription = container.listen(doubledProvider, [&](const int* previous, const int& next) {
        // previous is a pointer because there may be no earlier value; -1 marks that case in the
        // record.
        seen.emplace_back(previous ? *previous : -1, next);
    });
    // Changes are not merged: each increment is reported on its own, first 0 to 2 and then 2 to 4,
    // with no read in between.
    notifierOf(container, counterProvider).increment();
    notifierOf(container, counterProvider).increment();
    EXPECT_EQ(container.read(doubledProvider), 4);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(0, 2));
    EXPECT_EQ(seen[1], std::make_pair(2, 4));
}

TEST_F(ProviderContainerTest, NotifierListenersReceiveOldAndNewState) {
    ProviderContainer container;
    std::vector<std::pair<int, int>> seen;
    // With fireImmediately the listener is called during listen() with a null previous, giving the
    // pair (-1, 0) before any change is made.
    auto subscription = container.listen(counterProvider,
                                         [&](const Counter* previous, const Counter& next) {
                                             seen.emplace_back(previous ? previous->count : -1, next.count);
                                         },
                                         {.fireImmediately = true});
    notifierOf(container, counterProvider).increment();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(-1, 0));
    EXPECT_EQ(seen[1], std::make_pair(0, 1));
    // After close() the next increment must not be recorded, so the size stays 2.
    subscription.close();
    notifierOf(container, counterProvider).increment();
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ProviderContainerTest, SelectReactsOnlyToTheSelectedField) {
    ProviderContainer container;
    int calls = 0;
    auto subscription = container.listen(select(counterProvider, [](const Counter& c) { return c.label; }),
                                         [&](const QString*, const QString&) { ++calls; });
    EXPECT_EQ(container.read(labelProvider), QStringLiteral("a!"));
    // Keeps labelProvider in use, so a change rebuilds it at once: labelBuilds is already 2 before
    // the final read.
    auto keep = container.listen(labelProvider, [](const QString*, const QString&) {});
    notifierOf(container, counterProvider).increment();
    notifierOf(container, counterProvider).increment();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(labelBuilds, 1);
    notifierOf(container, counterProvider).relabel(QStringLiteral("b"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(labelBuilds, 2);
    EXPECT_EQ(container.read(labelProvider), QStringLiteral("b!"));
}

TEST_F(ProviderContainerTest, InvalidateRunsDisposeCallbacksAndRebuilds) {
    ProviderContainer container;
    EXPECT_EQ(container.read(keptProvider), 1);
    // The callback runs on invalidation itself, not on the next read, so the log is filled before
    // the value is asked for again.
    container.invalidate(keptProvider);
    EXPECT_EQ(disposeLog, std::vector<QString>{QStringLiteral("kept")});
    EXPECT_EQ(container.read(keptProvider), 1);
}

TEST_F(ProviderContainerTest, AutoDisposeWaitsUntilNothingListensOrWatches) {
    ProviderContainer container;
    {
        // The subscription ends with this block and with it the last use of both providers.
        auto subscription = container.listen(dependsOnAutoProvider, [](const int*, const int&) {});
        EXPECT_EQ(container.read(dependsOnAutoProvider), 8);
        drainEvents();
        EXPECT_TRUE(container.exists(autoProvider)) << "a watched provider must stay";
        EXPECT_TRUE(container.exists(dependsOnAutoProvider));
    }
    EXPECT_TRUE(container.exists(autoProvider)) << "disposal waits for the next event-loop turn";
    drainEvents();
    EXPECT_FALSE(container.exists(dependsOnAutoProvider));
    // Disposing of the watcher releases autoProvider, and both are gone after one drain. The log
    // has a single entry because the watcher registers no callback.
    EXPECT_FALSE(container.exists(autoProvider));
    EXPECT_EQ(disposeLog, std::vector<QString>{QStringLiteral("auto")});
}

TEST_F(ProviderContainerTest, ReadOfAnUnwatchedAutoDisposeProviderIsDisposedLater) {
    ProviderContainer container;
    // A bare read creates the value without leaving a listener, so it lasts just until the next
    // event-loop turn.
    EXPECT_EQ(container.read(autoProvider), 7);
    EXPECT_EQ(container.read(keptProvider), 1);
    drainEvents();
    EXPECT_FALSE(container.exists(autoProvider));
    EXPECT_TRUE(container.exists(keptProvider)) << "keep-alive providers live as long as the container";
}

TEST_F(ProviderContainerTest, ResubscribingInTheSameTurnKeepsTheElement) {
    ProviderContainer container;
    auto first = container.listen(autoProvider, [](const int*, const int&) {});
    // Leaves autoProvider without a listener, but disposal waits for the event loop. The second
    // listener arrives before that, so the value is kept and its callback does not run.
    first.close();
    auto second = container.listen(autoProvider, [](const int*, const int&) {});
    drainEvents();
    EXPECT_TRUE(container.exists(autoProvider));
    EXPECT_TRUE(disposeLog.empty());
}

TEST_F(ProviderContainerTest, OverridesReplaceValuesAndNotifiers) {
    class StartsAtTen : public CounterNotifier {
      public:
        Counter build() override { return Counter{10, QStringLiteral("x")}; }
    };
    ProviderContainer container({keptProvider.overrideWithValue(42), counterProvider.overrideWith([] {
                                     return std::make_shared<StartsAtTen>();
                                 })});
    EXPECT_EQ(container.read(keptProvider), 42);
    // doubledProvider is not replaced itself, yet it watches the replaced counter within the same
    // container: 10 * 2 = 20.
    EXPECT_EQ(container.read(doubledProvider), 20);
    // A container without overrides still sees the original value, so an override belongs to its
    // container and not to the provider.
    ProviderContainer plain;
    EXPECT_EQ(plain.read(keptProvider), 1);
}

TEST_F(ProviderContainerTest, CircularDependencyIsAStateError) {
    ProviderContainer container;
    // Building cycleA asks for cycleB, which asks for cycleA while that is still being built. The
    // container must detect this rather than recurse until the stack runs out.
    EXPECT_THROW(container.read(cycleA), StateError);
}

TEST_F(ProviderContainerTest, DisposedNotifierIgnoresLateWritesAndReportsUnmounted) {
    const NotifierProvider<CounterNotifier> shortLived(
        QStringLiteral("shortLived"), [] { return std::make_shared<CounterNotifier>(); },
        Lifetime::autoDispose);
    ProviderContainer container;
    // The handle keeps the notifier object usable after the container has dropped it, much as a
    // coroutine still at work would. It does not count as a listener, so disposal goes ahead.
    auto handle = notifierHandleOf(container, shortLived);
    EXPECT_TRUE(handle->mounted());
    drainEvents();
    EXPECT_FALSE(container.exists(shortLived));
    EXPECT_FALSE(handle->mounted());
    // A late write is ignored without an error: the count stays 0.
    handle->increment();
    EXPECT_EQ(handle->state().count, 0);
}

TEST_F(ProviderContainerTest, SubscriptionOutlivingItsContainerClosesSafely) {
    // Declared outside the block so that it outlives the container. Closing it afterwards must not
    // reach into the destroyed container.
    ProviderSubscription subscription;
    {
        ProviderContainer container;
        subscription = container.listen(counterProvider, [](const Counter*, const Counter&) {});
        EXPECT_TRUE(subscription.isActive());
    }
    EXPECT_FALSE(subscription.isActive());
    subscription.close();
}

TEST_F(ProviderContainerTest, ProviderScopeExposesTheRootContainer) {
    // root() throws when there is no scope, so exists() is the way to ask first. The scope
    // unregisters itself at the end of its block.
    EXPECT_FALSE(ProviderScope::exists());
    EXPECT_THROW(ProviderScope::root(), StateError);
    {
        ProviderScope scope({keptProvider.overrideWithValue(5)});
        EXPECT_EQ(ProviderScope::root().read(keptProvider), 5);
    }
    EXPECT_FALSE(ProviderScope::exists());
}

using FamilyTest = Fixture;

const ProviderFamily<QString, QString> greetingFamily(QStringLiteral("greeting"),
                                                      [](Ref&, const QString& name) {
                                                          return QStringLiteral("hello ") + name;
                                                      });

TEST_F(FamilyTest, OneMemberPerArgumentAndFamilyWideOverride) {
    // The addresses are compared: equal arguments must lead to the same member object and
    // different ones to separate objects.
    EXPECT_EQ(&greetingFamily(QStringLiteral("a")), &greetingFamily(QStringLiteral("a")));
    EXPECT_NE(&greetingFamily(QStringLiteral("a")), &greetingFamily(QStringLiteral("b")));
    ProviderContainer container;
    EXPECT_EQ(container.read(greetingFamily(QStringLiteral("ann"))), QStringLiteral("hello ann"));
    // The override function also receives the argument, so one override serves the members of the
    // whole family.
    ProviderContainer overridden({greetingFamily.overrideWith(
        [](Ref&, const QString& name) { return QStringLiteral("hi ") + name; })});
    EXPECT_EQ(overridden.read(greetingFamily(QStringLiteral("bob"))), QStringLiteral("hi bob"));
}

TEST_F(FamilyTest, MembersAreDisposedWhenUnused) {
    ProviderContainer container;
    container.read(greetingFamily(QStringLiteral("x")));
    EXPECT_TRUE(container.exists(greetingFamily(QStringLiteral("x"))));
    // No lifetime was given to greetingFamily, yet its member is disposed of: family members are
    // dropped when unused, whereas a plain Provider such as keptProvider stays.
    drainEvents();
    EXPECT_FALSE(container.exists(greetingFamily(QStringLiteral("x"))));
}

TEST_F(FamilyTest, NotifierFamilyHoldsOneNotifierPerKey) {
    const NotifierProviderFamily<CounterNotifier, QString> perProject(
        QStringLiteral("perProject"), [](const QString&) { return std::make_shared<CounterNotifier>(); });
    ProviderContainer container;
    // The subscriptions keep both members in use. The factory ignores its key, so the separate
    // counts come from the family holding one notifier per key.
    auto a = container.listen(perProject(QStringLiteral("p1")), [](const Counter*, const Counter&) {});
    auto b = container.listen(perProject(QStringLiteral("p2")), [](const Counter*, const Counter&) {});
    notifierOf(container, perProject(QStringLiteral("p1"))).increment();
    EXPECT_EQ(container.read(perProject(QStringLiteral("p1"))).count, 1);
    EXPECT_EQ(container.read(perProject(QStringLiteral("p2"))).count, 0);
}

class FutureProviderTest : public Fixture {};

TEST_F(FutureProviderTest, LoadingThenDataAndRefreshKeepsThePreviousValue) {
    // clock and runs are captured by reference, so they are declared before the container and
    // outlive it and its sleeping tasks.
    async::FakeClock clock;
    int runs = 0;
    const FutureProvider<int> delayed(QStringLiteral("delayed"), [&](Ref) -> QCoro::Task<int> {
        // Each run notes its number before it sleeps, so the first yields 10 and the second 20
        // even if runs has moved on.
        const int run = ++runs;
        co_await clock.sleep(std::chrono::milliseconds(100));
        co_return run * 10;
    });
    ProviderContainer container;
    std::vector<AsyncValue<int>> seen;
    auto subscription = container.listen(
        delayed, [&](const AsyncValue<int>*, const AsyncValue<int>& next) { seen.push_back(next); },
        {.fireImmediately = true});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].isLoading());
    EXPECT_FALSE(seen[0].hasValue());
    // advance() resumes the sleeping task directly, so the result has arrived when it returns,
    // without a turn of the event loop.
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].value(), 10);

    // Because somebody listens, invalidation starts the second run at once and reports loading
    // together with the old value 10.
    container.invalidate(delayed);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[2].isLoading());
    EXPECT_EQ(seen[2].value(), 10) << "a reload keeps showing the last value";
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(container.read(delayed).value(), 20);
}

TEST_F(FutureProviderTest, ResultOfAStaleRunIsDropped) {
    async::FakeClock clock;
    int runs = 0;
    const FutureProvider<int> racing(QStringLiteral("racing"), [&](Ref) -> QCoro::Task<int> {
        const int run = ++runs;
        // The first run is slower than the second, so it settles after being superseded.
        co_await clock.sleep(std::chrono::milliseconds(run == 1 ? 300 : 100));
        co_return run;
    });
    ProviderContainer container;
    auto subscription = container.listen(racing, [](const AsyncValue<int>*, const AsyncValue<int>&) {});
    // Starts the second run while the first still sleeps. Run 1 is due at 300 ms and run 2 at 100
    // ms.
    container.invalidate(racing);
    // At 150 ms run 2 has finished. The next step reaches 350 ms, where run 1 ends as well, and
    // its result 1 must not replace 2.
    clock.advance(std::chrono::milliseconds(150));
    EXPECT_EQ(container.read(racing).value(), 2);
    clock.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(container.read(racing).value(), 2);
}

TEST_F(FutureProviderTest, FailureBecomesAnErrorValueAndFutureRethrows) {
    const FutureProvider<int> failing(QStringLiteral("failing"), [](Ref) -> QCoro::Task<int> {
        throw std::runtime_error("core unavailable");
        // Never reached, but it makes the lambda a coroutine, so the exception ends up in the task
        // instead of leaving the call.
        co_return 0;
    });
    ProviderContainer container;
    // read() reports the failure as a value and does not throw; futureOf() below throws the
    // original exception again.
    const auto value = container.read(failing);
    EXPECT_TRUE(value.hasError());
    EXPECT_EQ(value.errorText(), QStringLiteral("core unavailable"));
    EXPECT_THROW(runToEnd(futureOf(container, failing)), std::runtime_error);
}

TEST_F(FutureProviderTest, OverrideWithValueIsReadyAtOnce) {
    // The provider itself would give false, so the true below can only come from the override,
    // which is there without a loading phase.
    const FutureProvider<bool> flag(QStringLiteral("flag"),
                                    [](Ref) -> QCoro::Task<bool> { co_return false; });
    ProviderContainer container({flag.overrideWithValue(true)});
    EXPECT_EQ(container.read(flag).value(), true);
    EXPECT_TRUE(runToEnd(futureOf(container, flag)));
}

TEST_F(FutureProviderTest, FamilyOfFuturesIsKeyedByArgument) {
    const FutureProviderFamily<QString, QString> trust(
        QStringLiteral("trust"),
        [](Ref, QString id) -> QCoro::Task<QString> { co_return id + QStringLiteral(":ok"); });
    ProviderContainer container;
    EXPECT_EQ(runToEnd(futureOf(container, trust(QStringLiteral("p")))), QStringLiteral("p:ok"));
}

}  // namespace

#include "providers/app_state_provider.h"
#include "providers/visit_cancellation.h"

namespace {

// Clips compare equal by id, so a list whose one clip got a thumbnail equals the old
// list element by element; the container must still tell listeners.
const Provider<QList<RecoveredClip>> clipsWithThumbnails(QStringLiteral("clipsWithThumbnails"), [](Ref& ref) {
    QList<RecoveredClip> out;
    // Copies the clips that have a thumbnail and keeps their order.
    for (const auto& c : ref.watch(appStateProvider).recoveredClips)
        if (c.thumbnailData) out.push_back(c);
    return out;
});
const Provider<QList<RecoveredClip>> allClips(QStringLiteral("allClips"), [](Ref& ref) {
    // The conversion gives a plain QList, whose == compares clips by id alone; this is the case in
    // which a new thumbnail could go unnoticed.
    return ref.watch(appStateProvider).recoveredClips.toList();
});

TEST(ChangeNotifications, AThumbnailOnOneClipReachesDerivedProvidersAndSelections) {
    // Replaces visit cancellation with functions that do nothing, so the app state can be used
    // here on its own.
    ProviderContainer container({visitCancellationProvider.overrideWithValue(
        VisitCancellation{[] {}, [](const QString&) {}, [](const QString&) {}})});
    QList<RecoveredClip> clips;
    for (const char* id : {"a", "b"}) {
        RecoveredClip c;
        c.id = QString::fromLatin1(id);
        c.resultDisposition = QStringLiteral("recoverable");
        clips.push_back(c);
    }
    auto& notifier = notifierOf(container, appStateProvider);
    // Set before anyone listens, so the records below contain the thumbnail update alone.
    notifier.setRecoveredClips(clips);

    std::vector<bool> selected;
    auto selection =
        container.listen(select(appStateProvider, [](const AppState& s) { return s.recoveredClips; }),
                         [&](const ClipList*, const ClipList& next) {
                             // The size is checked before the second clip, "b", is looked at,
                             // since the list may be shorter.
                             selected.push_back(next.size() > 1 && next[1].thumbnailData.has_value());
                         });
    std::vector<bool> derived;
    auto all = container.listen(allClips, [&](const QList<RecoveredClip>*, const QList<RecoveredClip>& next) {
        // value(1) returns an empty clip when the list is too short, so no size check is needed
        // here.
        derived.push_back(next.value(1).thumbnailData.has_value());
    });
    // This read also puts the empty list into the cache, so the later read shows that the provider
    // was built again.
    EXPECT_TRUE(container.read(clipsWithThumbnails).isEmpty());

    // Only "b" gets a thumbnail. The ids do not change, so old and new list are equal element by
    // element, yet each listener must be called exactly once.
    notifier.updateClipThumbnails({{QStringLiteral("b"), QByteArray("\xff\xd8 jpeg")}});
    EXPECT_EQ(selected, std::vector<bool>{true});
    EXPECT_EQ(derived, std::vector<bool>{true});
    ASSERT_EQ(container.read(clipsWithThumbnails).size(), 1);
    EXPECT_EQ(container.read(clipsWithThumbnails).first().id, QStringLiteral("b"));

    // A state change that leaves the very same list alone tells the selection nothing.
    notifier.setError(QStringLiteral("x"));
    // setError replaces the app state, but the selected list is the same one, so the record does
    // not grow.
    EXPECT_EQ(selected.size(), 1u);
}

TEST(ChangeNotifications, ProjectsThatKeepTheirIdStillCountAsChanged) {
    Project before = Project::create(QStringLiteral("p"), QStringLiteral("p"), QStringLiteral("/i.img"));
    Project after = before;
    after.clipCount = 12;
    // Projects are equal when their ids are, so == does not see that clipCount became 12.
    EXPECT_TRUE(before == after);
    // valueChanged must still report a change here, or listeners would keep the old count. Two
    // empty optionals and two equal strings count as unchanged, so no needless notification
    // follows.
    EXPECT_TRUE(state::detail::valueChanged(std::optional<Project>(before), std::optional<Project>(after)));
    EXPECT_FALSE(state::detail::valueChanged(std::optional<Project>(), std::optional<Project>()));
    EXPECT_FALSE(state::detail::valueChanged(QStringLiteral("same"), QStringLiteral("same")));
}

}  // namespace
