#include "services/projects/scoped_result_calls.h"

#include "services/native_bridge/native_bridge.h"

ScopedResultCalls ScopedResultCalls::native() {
    auto& bridge = NativeBridge::instance();
    ScopedResultCalls calls;
    calls.finish = [&bridge](QString id, QString path) { return bridge.finishScopedImageResults(id, path); };
    calls.loadClips = [&bridge](QString id, QString path) {
        return bridge.loadScopedClipsWithThumbnails(id, path);
    };
    calls.phaseStatus = [&bridge](QString id) { return bridge.getResultPhaseStatus(id); };
    return calls;
}
