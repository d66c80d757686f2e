#pragma once

#include <QString>
#include <functional>

#include "state/provider.h"

// The background work that belongs to one project visit and must stop when the visit ends:
// thumbnail batches, the camera-classifier run and a pending raw-device start.
struct VisitCancellation {
    std::function<void()> cancelThumbnailWork;
    std::function<void(const QString& projectId)> cancelClassifierRun;
    std::function<void(const QString& projectId)> cancelPendingRawDeviceStart;
};

// The services register their cancellation here when they come into being; tests override it.
VisitCancellation& defaultVisitCancellation();

extern const state::Provider<VisitCancellation> visitCancellationProvider;
