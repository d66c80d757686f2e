#include "screens/clips_grid_parts.h"

#include <QPushButton>

#include "providers/app_state_provider.h"
#include "providers/clips_view_providers.h"
#include "services/clips/clips_insights.h"
#include "state/provider_scope.h"
#include "widgets/common/ui.h"

namespace clips_grid_parts {

state::ProviderContainer& container() { return state::ProviderScope::root(); }
ClipsViewOptionsNotifier& viewOptions() { return state::notifierOf(container(), clipsViewOptionsProvider); }

bool isLiveSource(const AppState& s) {
    return s.selectedProject && (s.selectedProject->source == ProjectSource::mountedDrive ||
                                 s.selectedProject->source == ProjectSource::imageLive);
}

ClipRows recoverable(const ClipList& clips) { return recoverableResults(clips); }

QPushButton* chip(const QString& key, QWidget* parent) {
    auto* b = ui::button(QString(), QStringLiteral("outlined"), parent);
    b->setObjectName(key);
    b->setCheckable(true);
    return b;
}

}  // namespace clips_grid_parts
