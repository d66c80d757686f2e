#pragma once

#include <QList>
#include <QString>

#include "models/recovered_clip.h"

// The result counts of one project, as the registry stores them.
struct ResultSnapshot {
    qint64 recoverableCount = 0;
    qint64 deletedCount = 0;
    qint64 totalSize = 0;
    qint64 pendingCount = 0;
    // The counts come from a legacy project's stored results.
    bool historical = false;
    // A scoped project's result phase is not "completed" yet.
    bool phasePending = false;

    static ResultSnapshot fromClips(const ClipList& clips);
    // "pending", "historical" or "checked".
    QString status() const;
    bool operator==(const ResultSnapshot&) const = default;
};

// Progress of the core's automatic result work after a project opened.
struct AutomaticResultWork {
    QString projectId;
    qint64 done = 0;
    qint64 total = 0;
    // The session generation of the visit it belongs to.
    qint64 visit = 0;
    bool operator==(const AutomaticResultWork&) const = default;
};

enum class OpenResultAssessment { cancelled, deferred, completed };
QString toString(OpenResultAssessment value);
