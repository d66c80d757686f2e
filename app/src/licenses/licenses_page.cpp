/*
 * Builds a dialog with a package list beside a read-only text view and opens it. show collects the
 * entries, adds a row for each package with the entry's text attached, and lets the selection
 * decide what the view displays. The close button ends the dialog as accepted.
 */
#include "licenses/licenses_page.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>

#include "app_localizations.h"
#include "licenses/license_registry.h"
#include "widgets/common/overlay_dialog.h"

OverlayDialog* LicensesPage::show(QWidget* context, const QString& applicationName) {
    const AppLocalizations& m = AppLocalizations::of();
    auto* dialog =
        new OverlayDialog(context, applicationName + QStringLiteral(" — ") + m.aboutThirdParty(), 960);
    dialog->setObjectName(QStringLiteral("licensesPage"));
    dialog->setProperty("themedScrollBars", true);
    // Wide enough for the licence texts' 80 columns where the window allows it.
    const int hostWidth = context ? context->window()->width() : 960;
    // Leaves 80 pixels of the host window free, within 320 to 960: a width of 1280 gives 960, 800
    // gives 720, and 350 gives 320.
    dialog->panel()->setMinimumWidth(std::max(320, std::min(960, hostWidth - 80)));
    const QList<LicenseEntry> entries = LicenseRegistry::collect();
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    auto* list = new QListWidget(dialog->panel());
    list->setObjectName(QStringLiteral("licensesList"));
    list->setAccessibleName(m.aboutThirdParty());
    list->setMaximumWidth(220);
    auto* text = new QPlainTextEdit(dialog->panel());
    text->setObjectName(QStringLiteral("licensesText"));
    text->setReadOnly(true);
    // Keeps the line layout of the licence texts; longer lines scroll sideways.
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setMinimumHeight(420);
    QFont mono = text->font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    text->setFont(mono);
    for (const LicenseEntry& entry : entries) {
        for (const QString& package : entry.packages) {
            auto* item = new QListWidgetItem(package, list);
            // Each row carries its text, so the selection handler does not need entries, which is
            // gone once show returns.
            item->setData(Qt::UserRole, entry.text);
        }
    }
    // With text as the context object, the connection ends when the view is destroyed. current is
    // null when no row is current.
    QObject::connect(list, &QListWidget::currentItemChanged, text, [text](QListWidgetItem* current) {
        text->setPlainText(current ? current->data(Qt::UserRole).toString() : QString());
        text->setAccessibleName(current ? current->text() : QString());
    });
    // Must follow the connect, because this selection fills the view for the first time.
    if (list->count() > 0) list->setCurrentRow(0);
    row->addWidget(list);
    row->addWidget(text, 1);
    dialog->body()->addLayout(row);
    auto* close = dialog->addAction(m.commonClose(), QStringLiteral("filled"), true);
    QObject::connect(close, &QPushButton::clicked, dialog,
                     [dialog] { dialog->done(OverlayDialog::accepted); });
    dialog->open();
    return dialog;
}
