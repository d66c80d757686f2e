/*
 * Checks how the clip list held by the app state becomes the visible rows and then the event
 * groups. The ClipsView tests fill a container through the app state notifier, change options or
 * facts, and read the derived providers back, while the GroupClipsByEvent tests call the grouping
 * function directly on hand-made lists. Rows are compared by address as well as by id, because the
 * views must point into the state's own list. The wall clock and the date locale are global, so a
 * test that replaces them puts them back before its first assertion.
 */
#include <gtest/gtest.h>

#include <functional>

#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "qt_printers.h"
#include "state/provider_container.h"
#include "utils/date_format.h"

namespace {

// Every clip gets the same timestamp, so a test about time has to overwrite it. The defaults make
// a live, recoverable clip, which lets a test name only what it varies.
RecoveredClip clip(const QString& id, const QString& folder, const QString& origin = "live",
                   const QString& disposition = "recoverable") {
    RecoveredClip c;
    c.id = id;
    c.folder = folder;
    c.origin = origin;
    c.resultDisposition = disposition;
    c.timestampText = "2024-03-01_10-15-00";
    return c;
}

// The container is declared first because the two members after it are initialised from it, and it
// is destroyed after them. The subscription keeps a listener on the visible clips for the
// fixture's whole life; its callback is empty because the tests read the values themselves.
struct Fixture {
    state::ProviderContainer container;
    AppStateNotifier& appState = state::notifierOf(container, appStateProvider);
    state::ProviderSubscription visible =
        container.listen(visibleClipsProvider, [](const SameClipList*, const SameClipList&) {});

    explicit Fixture(ProjectSource source, const QString& id = "@scope-v1-p") {
        appState.openProject(Project::create(id, "n", "/images/x.img", source));
    }
    ClipsViewOptionsNotifier& options() { return state::notifierOf(container, clipsViewOptionsProvider); }
    // Reads the provider anew on each call and keeps the row order, so a comparison with a list
    // checks order as well as content.
    QStringList visibleIds() {
        QStringList ids;
        for (const auto& c : container.read(visibleClipsProvider).clips) ids << c.id;
        return ids;
    }
};

TEST(ClipsView, FiltersAndTheSelectionFollowThem) {
    Fixture f(ProjectSource::image);
    // With no option set, live and deleted clips are both expected to show. Clip p shares its
    // folder with a, so only its disposition can hide it, and the empty folder of c puts it under
    // the filter for other folders.
    f.appState.setRecoveredClips({clip("a", "SentryClips"), clip("b", "SavedClips", "deleted"), clip("c", ""),
                                  clip("p", "SentryClips", "live", "pending")});
    EXPECT_EQ(f.visibleIds(), QStringList({"a", "b", "c"})) << "a pending clip is never visible";
    f.options().setFolder(ClipFolderFilter::other);
    EXPECT_EQ(f.visibleIds(), QStringList({"c"}));
    // All three clips are visible again before they are selected, so a later loss can only come
    // from the next folder filter.
    f.options().setFolder(ClipFolderFilter::all);
    f.appState.selectClips({"a", "b", "c"});
    f.options().setGroupByEvent(false);
    EXPECT_EQ(f.appState.state().selectedClipIds.size(), 3) << "grouping never changes the selection";
    // Nothing is read between setting the filter and checking the selection: the change itself
    // must drop b (SavedClips) and c (no folder) from the selected ids.
    f.options().setFolder(ClipFolderFilter::sentry);
    EXPECT_EQ(f.appState.state().selectedClipIds, QSet<QString>({"a"}));
}

// On a mounted drive the request for all origins is ignored. Opening an image project in the same
// container then yields a different origin without any call to setOrigin, which shows that the
// options start over with the project.
TEST(ClipsView, LiveProjectsStayOnTheLiveViewAndOptionsResetPerProject) {
    Fixture f(ProjectSource::mountedDrive, "live_1");
    EXPECT_EQ(ClipOriginView::Value(f.container.read(clipsViewOptionsProvider).origin), ClipOriginView::live);
    f.options().setOrigin(ClipOriginView::all);
    EXPECT_EQ(ClipOriginView::Value(f.container.read(clipsViewOptionsProvider).origin), ClipOriginView::live);
    f.appState.openProject(Project::create("legacy_1", "n", "/images/y.img", ProjectSource::image));
    EXPECT_EQ(ClipOriginView::Value(f.container.read(clipsViewOptionsProvider).origin),
              ClipOriginView::foundByScan);
}

// The views hold rows of the state's own list: no clip is copied, whatever the filter or grouping.
TEST(ClipsView, DerivedViewsShareTheStatesRows) {
    Fixture f(ProjectSource::image);
    f.appState.setRecoveredClips({clip("a", "SentryClips"), clip("p", "SentryClips", "live", "pending"),
                                  clip("b", "SavedClips", "deleted"), clip("c", "RecentClips")});
    const ClipList clips = f.appState.state().recoveredClips;  // shares, copies nothing
    const ClipRows visible = f.container.read(visibleClipsProvider).clips;
    ASSERT_EQ(visible.size(), 3);
    // The state's rows are a=0, p=1, b=2 and c=3. Without the pending p the visible rows are 0, 2
    // and 3, so visible index 1 must be the very object at state index 2.
    EXPECT_EQ(&visible[1], &clips[2]) << "the pending row is skipped, the next one shared";
    auto grouping = f.container.listen(groupedClipEventsProvider,
                                       [](const QList<ClipEvent>*, const QList<ClipEvent>&) {});
    const QList<ClipEvent> events = f.container.read(groupedClipEventsProvider);
    // Counts the compared rows, since the loops would also pass if there were no events or only
    // empty ones.
    qsizetype grouped = 0;
    for (const ClipEvent& event : events) {
        for (qsizetype i = 0; i < event.clips.size(); ++i) {
            // The position i counts within one event; sourceRow turns it into the row of the
            // state's list.
            EXPECT_EQ(&event.clips[i], &clips[event.clips.sourceRow(i)]);
            ++grouped;
        }
    }
    EXPECT_EQ(grouped, 3);
    f.options().setFolder(ClipFolderFilter::saved);
    EXPECT_EQ(&f.container.read(visibleClipsProvider).clips.first(), &clips[2]);
    // This works on the state's list and not on the visible one: it still finds three clips while
    // the folder filter shows only b. The last of them is c in row 3.
    EXPECT_EQ(recoverableResults(clips).size(), 3);
    EXPECT_EQ(&recoverableResults(clips).last(), &clips[3]);
}

// A thumbnail chunk changes only its rows: the derived views keep their lists, the state names the rows.
TEST(ClipsView, ThumbnailChunkChangesRowsNotTheDerivedViews) {
    Fixture f(ProjectSource::image);
    f.appState.setRecoveredClips(
        {clip("a", "SentryClips"), clip("b", "SentryClips"), clip("c", "RecentClips")});
    // Taken by value before the update, so the later comparison sets the old list against the one
    // read afterwards.
    const auto before = f.container.read(visibleClipsProvider);
    // The chunk is not in row order and names an unknown clip. The state must answer with
    // ascending rows: a is row 0, c is row 2, and zz has no row and is passed over. An entry
    // without a picture marks its clip as failed.
    f.appState.updateClipThumbnails(
        {{"c", QByteArray("jpeg")}, {"a", std::nullopt}, {"zz", QByteArray("x")}});
    EXPECT_EQ(f.appState.state().changedThumbnailRows, QList<qsizetype>({0, 2}));
    EXPECT_EQ(f.container.read(visibleClipsProvider), before) << "no regrouping for pictures";
    ASSERT_NE(f.appState.state().clipById("c"), nullptr);
    EXPECT_EQ(f.appState.state().clipById("c")->thumbnailData, std::optional<QByteArray>("jpeg"));
    EXPECT_TRUE(f.appState.state().clipById("a")->thumbnailFailed);
    // A refresh of facts clears the rows named by the earlier chunk. Moving b to another folder
    // changes what grouping depends on, so the visible list must now compare unequal.
    f.appState.refreshClipFacts({clip("b", "SavedClips")});
    EXPECT_TRUE(f.appState.state().changedThumbnailRows.isEmpty());
    EXPECT_FALSE(f.container.read(visibleClipsProvider) == before) << "new facts do regroup";
}

TEST(GroupClipsByEvent, KeysAndOrder) {
    RecoveredClip e1 = clip("e1", "SavedClips"), e2 = clip("e2", "SavedClips"), e3 = clip("e3", "SavedClips");
    // The path ends in a folder of the event's own, so the path itself becomes the key. All three
    // clips also share one timestamp, leaving camera and then id to decide their order: e1, e3,
    // e2.
    for (auto* c : {&e1, &e2, &e3}) c->sourcePath = "TeslaCam/SavedClips/2024-03-01_10-15-00";
    e1.cameraPosition = CameraPosition::front;
    e2.cameraPosition = CameraPosition::back;
    e3.cameraPosition = CameraPosition::front;
    RecoveredClip byFolder = clip("f", "SavedClips");
    // This path stops at the common folder and names no event, so the key is built from folder and
    // time. Its time equals that of the first event, and the tie is settled by key: the capital T
    // of TeslaCam sorts before the small l of local.
    byFolder.sourcePath = "TeslaCam/SavedClips";
    RecoveredClip u1 = clip("u1", ""), u2 = clip("u2", "");
    // With neither time nor folder there is nothing to group by. Each such clip becomes an event
    // of its own, keyed by its id, so two of them never merge.
    for (auto* c : {&u1, &u2}) {
        c->timestampText.reset();
        c->folder.reset();
    }
    const auto events = groupClipsByEvent({e2, u1, e1, byFolder, e3, u2});
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[0].key, "TeslaCam/SavedClips/2024-03-01_10-15-00");
    EXPECT_EQ(events[0].clips.size(), 3);
    EXPECT_EQ(events[0].clips.first().id, "e1") << "same time and camera: by id";
    EXPECT_EQ(events[0].clips.last().id, "e2") << "same time: front before rear";
    EXPECT_TRUE(events[1].key.startsWith("local/SavedClips/")) << events[1].key.toStdString();
    EXPECT_EQ(events[2].key, "unknown/u1") << "events without a time come last, by key";
    EXPECT_EQ(events[3].key, "unknown/u2");
}

// Clips lying side by side in the car's encrypted folder are events by minute, not one event.
TEST(GroupClipsByEvent, TheEncryptedFolderIsGroupedByMinute) {
    auto make = [](const QString& id, const QString& stamp, CameraPosition camera) {
        RecoveredClip c = clip(id, "EncryptedClips");
        c.timestampText = stamp;
        // All three clips share this path; taken as an event key it would put them into a single
        // event.
        c.sourcePath = "TeslaCam/EncryptedClips";
        c.cameraPosition = camera;
        return c;
    };
    const auto events = groupClipsByEvent({make("a", "2026-01-01_10-00-00", CameraPosition::front),
                                           make("b", "2026-01-01_10-00-00", CameraPosition::back),
                                           make("c", "2026-01-01_10-01-00", CameraPosition::front)});
    ASSERT_EQ(events.size(), 2);
    // Newest comes first, so index 0 holds the clip of 10:01 and index 1 the two cameras of 10:00.
    EXPECT_EQ(events[1].clips.size(), 2);
    EXPECT_TRUE(events[1].key.startsWith("local/EncryptedClips/")) << events[1].key.toStdString();
}

// Events kept across a refresh must be the events a grouping from scratch gives, whatever changed.
TEST(ClipsView, EventsAfterARefreshEqualAFreshGrouping) {
    auto make = [](const QString& id, const QString& stamp, CameraPosition camera) {
        RecoveredClip c = clip(id, "RecentClips");
        c.timestampText = stamp;
        c.sourcePath = "TeslaCam/RecentClips";
        c.cameraPosition = camera;
        return c;
    };
    // Two events to begin with: a and b share the minute 10:15, c stands alone at 10:16.
    const QList<RecoveredClip> start = {make("a", "2024-03-01_10-15-00", CameraPosition::front),
                                        make("b", "2024-03-01_10-15-00", CameraPosition::back),
                                        make("c", "2024-03-01_10-16-00", CameraPosition::front)};
    using Edit = std::function<void(QList<RecoveredClip>&)>;
    const Edit none = [](QList<RecoveredClip>&) {};
    // Takes away the time text of c and gives it a UTC time instead, so that its displayed time
    // depends on wallClockOf. Under the clock of that case, one hour ahead, 09:00 reads as 10:00.
    const Edit readTheWallClock = [](QList<RecoveredClip>& l) {
        l[2].timestampText.reset();
        l[2].factTime = QDateTime(QDate(2024, 3, 1), QTime(9, 0), Qt::UTC);
    };
    // The steps run in the order atFirst, change, before: atFirst shapes the list that is set
    // first, change edits the clips for the refresh, and before alters a global just ahead of it.
    // The default initialisers let a case leave out what it does not need.
    struct Refresh {
        const char* what;
        Edit change;
        std::function<void()> before = [] {};
        Edit atFirst = [](QList<RecoveredClip>&) {};
    };
    // Each case touches something that kept events could hold on to. The new time of c, 10:15:30,
    // moves it into the minute of a and b, so two events become one. The last two cases change no
    // clip between the two lists, only the global that the grouping reads.
    const QList<Refresh> refreshes = {
        {"other facts", [](QList<RecoveredClip>& l) { l[1].assessment = "repaired"; }},
        {"a time", [](QList<RecoveredClip>& l) { l[2].timestampText = "2024-03-01_10-15-30"; }},
        {"a camera", [](QList<RecoveredClip>& l) { l[0].cameraPosition = CameraPosition::rightPillar; }},
        {"a folder", [](QList<RecoveredClip>& l) { l[0].folder = "SavedClips"; }},
        {"the date locale", none, [] { date_format::setFormattingLocale("de"); }},
        {"the wall clock", none,
         [] { wallClockOf = [](const QDateTime& utc) { return utc.toOffsetFromUtc(3600); }; },
         readTheWallClock},
    };
    for (const Refresh& refresh : refreshes) {
        Fixture f(ProjectSource::image);
        // Listening before the clips are set gives the provider events from the first list, which
        // the refresh then has to keep or replace.
        auto grouping = f.container.listen(groupedClipEventsProvider,
                                           [](const QList<ClipEvent>*, const QList<ClipEvent>&) {});
        QList<RecoveredClip> fresh = start;
        refresh.atFirst(fresh);
        f.appState.setRecoveredClips(fresh);
        refresh.change(fresh);
        refresh.before();
        f.appState.refreshClipFacts(fresh);
        const QList<ClipEvent> kept = f.container.read(groupedClipEventsProvider);
        // The fresh grouping must run under the same clock and locale as the kept one. Both are
        // restored right after it, because a failing ASSERT below leaves the function and would
        // carry them into later tests.
        const QList<ClipEvent> made = groupClipsByEvent(f.container.read(visibleClipsProvider).clips);
        wallClockOf = _workstationWallClock;
        date_format::setFormattingLocale("en");
        ASSERT_EQ(kept.size(), made.size()) << refresh.what;
        for (qsizetype i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].key, made[i].key) << refresh.what;
            EXPECT_EQ(kept[i].timestamp, made[i].timestamp) << refresh.what;
            ASSERT_EQ(kept[i].clips.size(), made[i].clips.size()) << refresh.what;
            // Equal ids would not be enough here: a kept event could still point at rows of the
            // list from before the refresh.
            for (qsizetype j = 0; j < kept[i].clips.size(); ++j)
                EXPECT_EQ(&kept[i].clips[j], &made[i].clips[j]) << refresh.what << ": the state's new rows";
        }
        EXPECT_EQ(f.appState.state().clipById("b")->assessment, fresh[1].assessment);
    }
}

// Clips named by no event folder group by folder and displayed minute; within an event by clock reading,
// camera and id; events newest first, ties by key.
TEST(GroupClipsByEvent, MinutesFoldersAndTies) {
    // Shows UTC times unchanged, so the minutes do not depend on the time zone of the machine.
    wallClockOf = [](const QDateTime& utc) { return utc; };
    auto fact = [](const QString& id, const QString& folder, int minute, int second, CameraPosition camera) {
        RecoveredClip c = clip(id, folder);
        c.timestampText.reset();
        c.factTime = QDateTime(QDate(2024, 3, 1), QTime(9, minute, second), Qt::UTC);
        c.sourcePath = "TeslaCam/" + folder;
        c.cameraPosition = camera;
        return c;
    };
    // The clips are given out of order on purpose. s1 and s2 share the minute 9:05 and sort by
    // seconds, so the back camera at :10 precedes the front one at :40. r0 and r1 have the same
    // time, and there the front camera goes first.
    const auto events = groupClipsByEvent({fact("s2", "SentryClips", 5, 40, CameraPosition::front),
                                           fact("r1", "RecentClips", 6, 0, CameraPosition::back),
                                           fact("s1", "SentryClips", 5, 10, CameraPosition::back),
                                           fact("r0", "RecentClips", 6, 0, CameraPosition::front),
                                           fact("o1", "SentryClips", 4, 59, CameraPosition::front),
                                           fact("t1", "SavedClips", 5, 10, CameraPosition::front)});
    wallClockOf = _workstationWallClock;
    struct Expected {
        QString keyStart;
        QStringList ids;
    };
    // RecentClips at 9:06 is newest. The next two events are both stamped 9:05:10, so their keys
    // decide and SavedClips precedes SentryClips; the clip of 9:04:59 is last.
    const QList<Expected> expected = {{"RecentClips/", {"r0", "r1"}},
                                      {"SavedClips/", {"t1"}},
                                      {"SentryClips/", {"s1", "s2"}},
                                      {"SentryClips/", {"o1"}}};
    ASSERT_EQ(events.size(), expected.size());
    for (qsizetype i = 0; i < events.size(); ++i) {
        // Only the folder part of the key is compared. With a time taken from factTime the key
        // starts with the folder itself, not with the local/ prefix seen for clips that carry a
        // time text.
        EXPECT_TRUE(events[i].key.startsWith(expected[i].keyStart)) << events[i].key.toStdString();
        QStringList ids;
        for (const auto& c : events[i].clips) ids << c.id;
        EXPECT_EQ(ids, expected[i].ids) << i;
    }
    EXPECT_EQ(events[0].timestamp, QDateTime(QDate(2024, 3, 1), QTime(9, 6, 0), Qt::UTC));
    EXPECT_EQ(events[2].timestamp, QDateTime(QDate(2024, 3, 1), QTime(9, 5, 10), Qt::UTC))
        << "an event is stamped with its earliest clip";
    EXPECT_NE(events[2].key, events[3].key) << "another minute is another event";
}

}  // namespace
