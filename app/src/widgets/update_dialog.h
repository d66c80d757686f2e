#pragma once

#include <QWidget>

#include "providers/update_check_provider.h"

// Tells the user of a newer version; closes when the user clicks outside it.
class UpdateDialog {
  public:
    static QWidget* show(QWidget* context, const VersionInfo& version);
};
