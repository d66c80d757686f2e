#include "widgets/update_dialog.h"

#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

QWidget* UpdateDialog::show(QWidget* context, const VersionInfo& version) {
    auto* dialog = new QDialog(context, Qt::Popup);
    dialog->setObjectName(QStringLiteral("updateDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    auto* label = new QLabel(QStringLiteral("Velmora ") + version.version, dialog);
    label->setObjectName(QStringLiteral("updateDialogVersion"));
    layout->addWidget(label);
    dialog->open();
    return dialog;
}
