#pragma once

#include <QList>
#include <optional>

#include "core_records.h"
#include "models/app_state.h"
#include "models/clips_view_options.h"
#include "models/recovered_clip.h"
#include "state/family.h"
#include "state/future_provider.h"
#include "state/notifier_provider.h"
#include "state/provider.h"

// The clip grid's options; built anew with the defaults whenever another project is selected.
class ClipsViewOptionsNotifier : public state::Notifier<ClipsViewOptions> {
  public:
    void setGroupByEvent(bool value);
    void setRepairedOnly(bool value);
    void setFolder(ClipFolderFilter folder);
    void setCamera(std::optional<CameraPosition> camera);
    void setOrigin(ClipOriginView origin);

  protected:
    ClipsViewOptions build() override;

  private:
    void pruneSelection();
    bool _liveOnly = false;
};

extern const state::NotifierProvider<ClipsViewOptionsNotifier> clipsViewOptionsProvider;

// The state's clips that match the options, in the state's order (a new list object on every change).
// Recomputed when clip facts or options change, not when thumbnails arrive: a view shows a clip's picture
// from AppState::clipById and redraws the rows AppState::changedThumbnailRows names.
extern const state::Provider<SameClipList> visibleClipsProvider;
// The visible clips grouped into events.
extern const state::Provider<QList<ClipEvent>> groupedClipEventsProvider;
// How many clips the repaired-only filter would show.
extern const state::Provider<qint64> repairedClipCountProvider;

// The core's verdict on a project's file-system data; none before the bridge is up or on failure.
extern const state::FutureProviderFamily<std::optional<core_bridge::ProjectMetadataTrust>, QString>
    projectMetadataTrustProvider;
