#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "models/recovered_clip.h"

// The result calls of a scoped image project that opening it and scanning it share.
struct ScopedResultCalls {
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString imagePath)> finish;
    std::function<QCoro::Task<QList<RecoveredClip>>(QString projectId, QString imagePath)> loadClips;
    std::function<QCoro::Task<std::optional<QString>>(QString projectId)> phaseStatus;

    // Bound to NativeBridge.
    static ScopedResultCalls native();
};
