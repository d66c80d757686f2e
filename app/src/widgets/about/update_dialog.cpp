#include "widgets/about/update_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "providers/update_check_provider.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/external_links.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/ui.h"

OverlayDialog* UpdateDialog::show(QWidget* context, const VersionInfo& version) {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    auto* dialog = new OverlayDialog(context, QString(), 400);
    dialog->setObjectName(QStringLiteral("updateDialog"));
    dialog->setAccessibleName(m.updateAvailable());
    dialog->panel()->setMinimumWidth(400);

    auto* header = new QHBoxLayout();
    header->setSpacing(14);
    auto* tile = new QFrame(dialog->panel());
    tile->setProperty("tint", QStringLiteral("primary"));
    tile->setFixedSize(48, 48);
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(ui::iconLabel(IconKind::refresh, theme.accent(), 28, tile), 0, Qt::AlignCenter);
    header->addWidget(tile);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    auto* title = ui::label(m.updateAvailable(), ui::TextStyle::title, QString(), dialog->panel());
    title->setObjectName(QStringLiteral("updateTitle"));
    texts->addWidget(title);
    auto* available = ui::label(m.updateVersionAvailable(version.version), ui::TextStyle::body,
                                QStringLiteral("secondary"), dialog->panel());
    available->setObjectName(QStringLiteral("updateVersion"));
    available->setWordWrap(true);
    texts->addWidget(available);
    header->addLayout(texts, 1);
    dialog->body()->addLayout(header);

    if (version.releaseNotes && !version.releaseNotes->isEmpty()) {
        auto* box = new QFrame(dialog->panel());
        box->setObjectName(QStringLiteral("updateWhatsNew"));
        box->setProperty("tint", QStringLiteral("muted"));
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(12, 10, 12, 10);
        column->addWidget(ui::label(m.updateWhatsNew(), ui::TextStyle::bodyStrong, QString(), box));
        // Plain text: the feed's notes are never taken as markup.
        auto* notes = new QLabel(box);
        notes->setObjectName(QStringLiteral("updateNotes"));
        notes->setTextFormat(Qt::PlainText);
        notes->setText(*version.releaseNotes);
        notes->setWordWrap(true);
        notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(notes);
        dialog->body()->addWidget(box);
    }

    auto* later = dialog->addAction(m.updateLater(), QStringLiteral("text"));
    later->setObjectName(QStringLiteral("updateLater"));
    auto* download = dialog->addAction(m.updateDownload(), QStringLiteral("filled"), true);
    download->setObjectName(QStringLiteral("updateDownload"));
    download->setIcon(icons::icon(IconKind::arrowForward, Qt::white));
    auto dismiss = [] {
        state::notifierOf(state::ProviderScope::root(), updateCheckProvider).dismissUpdate();
    };
    QObject::connect(later, &QPushButton::clicked, dialog, [dialog, dismiss] {
        dismiss();
        dialog->done(OverlayDialog::rejected);
    });
    QObject::connect(download, &QPushButton::clicked, dialog, [dialog, dismiss, version] {
        if (const auto address = UpdateService::downloadAddress(version)) external_links::openHttps(*address);
        dismiss();
        dialog->done(OverlayDialog::accepted);
    });
    dialog->open();
    return dialog;
}
