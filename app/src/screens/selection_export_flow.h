#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "models/recovered_clip.h"
#include "state/provider.h"
#include "workflows/export/selected_export.h"

class AppStateNotifier;
class MixedExportProgress;
class QWidget;

// The export's dialogs over a screen: the folder picker, the message dialog and the progress dialog.
namespace selection_export {

// Runs the export of the visible selected clips from the screen; ownerCurrent is the currency test of the
// raw visit the export runs in, if any.
QCoro::Task<void> run(QWidget* screen, QList<RecoveredClip> visible, std::function<bool()> ownerCurrent = {});

// Asks whether to save only what needs no Tesla sign-in ("local") or to sign in ("login"); none when
// the user backed out.
QCoro::Task<std::optional<QString>> chooseKeys(QWidget* context, qint64 savable, qint64 locked);

// A message with one Close button; does not wait for it.
void showSimpleDialog(QWidget* context, const QString& message, std::optional<QString> title = {},
                      std::shared_ptr<MixedExportProgress> progress = {});

}  // namespace selection_export

// How the export reaches the core; tests may replace it.
extern const state::Provider<std::function<SelectedExportServices(AppStateNotifier&)>>
    selectedExportServicesProvider;
extern const state::Provider<BatchExport> recoveryBatchProvider;
