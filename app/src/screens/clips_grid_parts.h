#pragma once

#include <QString>

#include "models/recovered_clip.h"
#include "state/provider_container.h"

struct AppState;
class ClipsViewOptionsNotifier;
class QPushButton;
class QWidget;

// Pieces the clips grid's builders share.
namespace clips_grid_parts {

state::ProviderContainer& container();
ClipsViewOptionsNotifier& viewOptions();
bool isLiveSource(const AppState& s);
ClipRows recoverable(const ClipList& clips);
QPushButton* chip(const QString& key, QWidget* parent);

}  // namespace clips_grid_parts
