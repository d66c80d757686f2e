#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <functional>
#include <optional>

#include "async/shared_future.h"
#include "models/recovered_clip.h"

class AppStateNotifier;

// Fills in the thumbnails a project's clips still lack; passes of one project run one after another.
async::SharedFuture<void> generateMissingThumbnails(AppStateNotifier& appState, QList<RecoveredClip> clips,
                                                    QString imagePath, QString projectId);
async::SharedFuture<void> runPreviewPassInOrder(const QString& projectId,
                                                std::function<QCoro::Task<void>()> pass);
bool needsProjectThumbnail(const RecoveredClip& clip, bool isScopedProject);
// Merges fresh clip facts (camera labels set when thumbnails were stored) into the shown clips.
QCoro::Task<void> refreshClipFactsFromDatabase(QString projectId, AppStateNotifier& appState,
                                               QString imagePath);
// False when the visit ended or the pass failed (onFailure then runs while still current).
QCoro::Task<bool> waitForProjectPreviewWork(std::optional<async::SharedFuture<void>> pending,
                                            std::function<bool()> isCurrent, std::function<void()> onFailure);
