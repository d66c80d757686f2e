#include "workflows/scans/processing_cancel.h"

#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "services/native_bridge/native_bridge.h"

const state::Provider<NativeCancel> processingNativeCancelProvider(
    QStringLiteral("processingNativeCancelProvider"), [](state::Ref&) -> NativeCancel {
        return [](const QString& projectId) { return NativeBridge::instance().cancelScan(projectId); };
    });

void cancelProcessing(AppStateNotifier& notifier, const std::optional<Project>& project,
                      const NativeCancel& nativeCancel) {
    // A scoped raw run learns of the cancel through the cancel generation, not through the core.
    const bool scopedRaw = project && project->isScoped() && project->source == ProjectSource::rawDevice;
    if (project && !scopedRaw && nativeCancel) {
        auto ignoreResult = [](QCoro::Task<bool> task) -> QCoro::Task<void> {
            try {
                co_await task;
            } catch (...) {
            }
        };
        async::fireAndForget(ignoreResult(nativeCancel(project->id)), QStringLiteral("Native cancel"));
    }
    notifier.requestCancellation();
    notifier.cancelProcessing();
}
