/*
 * Derives what the clip grid shows from the application state and a set of view options. A filter
 * setter stores the new options first and then prunes, which writes a reduced selection back to
 * the application state. The derived providers watch the clip facts revision and the options, and
 * read the clip list itself without watching it. Data runs from facts and options to matching
 * rows, and from those rows to events.
 */
#include "providers/clips_view_providers.h"

#include <QSet>

#include "providers/app_state_provider.h"
#include "services/native_bridge/native_bridge.h"

namespace {

// The part of the application state that the options depend on. Two states with equal keys count
// as the same project view.
struct ProjectKey {
    QString id;
    bool liveOnly = false;
    bool scoped = false;
    bool operator==(const ProjectKey&) const = default;
};

// Without a selected project the key is the default one: an empty id and both flags false.
ProjectKey keyOf(const AppState& state) {
    if (!state.selectedProject) return {};
    const auto& p = *state.selectedProject;
    return {p.id, p.source == ProjectSource::mountedDrive || p.source == ProjectSource::imageLive,
            p.isScoped()};
}

}  // namespace

ClipsViewOptions ClipsViewOptionsNotifier::build() {
    auto& r = ref();
    // Only the key is watched, so a new selection or thumbnail does not put the options back to
    // their defaults.
    const ProjectKey key =
        r.watch(state::select(appStateProvider, [](const AppState& s) { return keyOf(s); }));
    _liveOnly = key.liveOnly;
    // Prune whenever the clips change, not at build.
    r.listen(state::select(appStateProvider, [](const AppState& s) { return s.clipFactsRevision; }),
             [this](const quint64*, const quint64&) { pruneSelection(); });
    return ClipsViewOptions::defaultsFor(r.read(appStateProvider).selectedProject);
}

// Only ever shrinks the selection. With a, b and c selected and b failing the filter, kept is {a,
// c}; 2 < 3, so {a, c} is written back. Selected ids that have no clip in the list drop out too.
void ClipsViewOptionsNotifier::pruneSelection() {
    if (!mounted()) return;
    auto& appState = state::notifierOf(ref().container(), appStateProvider);
    const AppState& s = appState.state();
    if (s.selectedClipIds.isEmpty()) return;
    QSet<QString> kept;
    for (const auto& clip : s.recoveredClips) {
        if (s.selectedClipIds.contains(clip.id) && state().matches(clip)) kept.insert(clip.id);
    }
    // kept is a subset of the selection, so equal sizes mean equal sets and the write can be
    // skipped.
    if (kept.size() < s.selectedClipIds.size()) appState.selectClips(kept);
}

void ClipsViewOptionsNotifier::setGroupByEvent(bool value) {
    setState(state().copyWith({.groupByEvent = value}));
}

void ClipsViewOptionsNotifier::setRepairedOnly(bool value) {
    setState(state().copyWith({.repairedOnly = value}));
    pruneSelection();
}

void ClipsViewOptionsNotifier::setFolder(ClipFolderFilter folder) {
    setState(state().copyWith({.folder = folder}));
    pruneSelection();
}

void ClipsViewOptionsNotifier::setCamera(std::optional<CameraPosition> camera) {
    // An empty camera alone would read as "not given", so clearing the filter needs its own flag.
    setState(state().copyWith({.camera = camera, .clearCamera = !camera.has_value()}));
    pruneSelection();
}

void ClipsViewOptionsNotifier::setOrigin(ClipOriginView origin) {
    // A live-only project ignores the request and keeps its options and selection.
    if (_liveOnly) return;
    setState(state().copyWith({.origin = origin}));
    pruneSelection();
}

const state::NotifierProvider<ClipsViewOptionsNotifier> clipsViewOptionsProvider(
    QStringLiteral("clipsViewOptions"), [] { return std::make_shared<ClipsViewOptionsNotifier>(); },
    state::Lifetime::autoDispose);

const state::Provider<SameClipList> visibleClipsProvider(
    QStringLiteral("visibleClips"),
    [](state::Ref& ref) {
        // Facts, not thumbnails: a picture arriving never regroups the clips.
        ref.watch(state::select(appStateProvider, [](const AppState& s) { return s.clipFactsRevision; }));
        const auto clips = ref.read(appStateProvider).recoveredClips;
        const auto options = ref.watch(clipsViewOptionsProvider);
        // Row numbers are collected in ascending order, which keeps the state's order: if clips 0,
        // 2 and 4 of five match, the rows are {0, 2, 4}.
        QList<qsizetype> visible;
        visible.reserve(clips.size());
        for (qsizetype row = 0; row < clips.size(); ++row) {
            if (options.matches(clips[row])) visible.append(row);
        }
        return SameClipList{ClipRows(clips, std::move(visible))};
    },
    state::Lifetime::autoDispose);

namespace {

// New facts of other kinds (a refresh) keep the events and move them onto the new rows.
const state::Provider<ClipGrouping> clipGroupingProvider(
    QStringLiteral("clipGrouping"),
    [](state::Ref& ref, const ClipGrouping* earlier) {
        return regroupClipsByEvent(ref.watch(visibleClipsProvider).clips, earlier);
    },
    state::Lifetime::autoDispose);

}  // namespace

const state::Provider<QList<ClipEvent>> groupedClipEventsProvider(
    QStringLiteral("groupedClipEvents"),
    [](state::Ref& ref) { return ref.watch(clipGroupingProvider).events; }, state::Lifetime::autoDispose);

const state::Provider<qint64> repairedClipCountProvider(
    QStringLiteral("repairedClipCount"),
    [](state::Ref& ref) {
        // Facts, not thumbnails: a picture arriving never regroups the clips.
        ref.watch(state::select(appStateProvider, [](const AppState& s) { return s.clipFactsRevision; }));
        const auto clips = ref.read(appStateProvider).recoveredClips;
        // The repaired-only filter is switched off for the count while the other filters still
        // apply, so turning it on does not change the number. If 6 of 10 clips match and 2 of
        // those have a repair, the count is 2.
        const auto options = ref.watch(clipsViewOptionsProvider).copyWith({.repairedOnly = false});
        qint64 count = 0;
        for (const auto& clip : clips) {
            if (options.matches(clip) && clip.hasRepair()) ++count;
        }
        return count;
    },
    state::Lifetime::autoDispose);

const state::FutureProviderFamily<std::optional<core_bridge::ProjectMetadataTrust>, QString>
    projectMetadataTrustProvider(
        QStringLiteral("projectMetadataTrust"),
        [](state::Ref, QString projectId) {
            return NativeBridge::instance().projectMetadataTrust(projectId);
        },
        state::Lifetime::autoDispose);
