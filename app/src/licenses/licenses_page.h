#pragma once

#include <QString>

class OverlayDialog;
class QWidget;

// The open-source notices: every registered entry, its packages in a list and its text beside it.
class LicensesPage {
  public:
    static OverlayDialog* show(QWidget* context, const QString& applicationName);
};
