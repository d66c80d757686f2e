#pragma once

#include <QList>
#include <QString>
#include <optional>

class OverlayDialog;
class QWidget;

// One credited component of the about dialog.
struct LicenseCard {
    QString name;
    QString description;
    QString licenseTag;
    std::optional<QString> website;
};

// The about dialog, which is also the settings page; a click outside it closes it.
class AppAboutDialog {
  public:
    static OverlayDialog* show(QWidget* context);

    // The libraries the application and its core use, with their licences, in the order shown.
    static QList<LicenseCard> credits();
    // "2.43.1 (63) · Linux": what the user copies into a support e-mail.
    static QString versionLine();
};
