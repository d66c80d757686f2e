#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

// Offers to move a leftover installation of the former application to the Trash; an outside click
// does not close it. Completes when it closes.
class LegacyAppCleanupDialog {
  public:
    enum class Phase { offer, working, done };

    static QCoro::Task<void> show(QWidget* context, QString path);
};
