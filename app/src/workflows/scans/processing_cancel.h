#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

#include "models/project.h"
#include "state/provider.h"

class AppStateNotifier;

using NativeCancel = std::function<QCoro::Task<bool>(const QString& projectId)>;

// The core's cancel of a project's running work, replaceable in the state container.
extern const state::Provider<NativeCancel> processingNativeCancelProvider;

// Ends the running processing: the core is asked to cancel (nobody waits) and the state stops it.
void cancelProcessing(AppStateNotifier& notifier, const std::optional<Project>& project,
                      const NativeCancel& nativeCancel);
