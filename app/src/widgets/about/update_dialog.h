#pragma once

#include "services/application/update_service.h"

class OverlayDialog;
class QWidget;

// Tells the user of a newer version with its notes; a click outside closes it.
class UpdateDialog {
  public:
    static OverlayDialog* show(QWidget* context, const VersionInfo& version);
};
