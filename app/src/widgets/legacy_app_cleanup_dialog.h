#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

// Offers to remove a leftover installation of the former application; not dismissed by an outside click.
class LegacyAppCleanupDialog {
  public:
    static QCoro::Task<void> show(QWidget* context, QString path);
};
