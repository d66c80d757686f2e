/*
 * Builds the page shown once an image has been made: a success mark, a small table of file, folder
 * and size, and a button that accepts the dialog. The value labels start empty and are kept in
 * members, so they must be filled before the page tells the user anything.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "widgets/common/ui.h"
#include "widgets/drives/create_image_dialog.h"
#include "widgets/drives/dialog_parts.h"

namespace {

using dialog_parts::namedButton;
using dialog_parts::wrappedLabel;

}  // namespace

QWidget* CreateImageDialog::buildSuccess() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    auto* page = new QWidget(this);
    page->setObjectName(QStringLiteral("createImageSuccess"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 20, 32, 20);
    column->setSpacing(10);
    // This stretch and the equal one after the table centre the block vertically and push the
    // button to the bottom.
    column->addStretch(1);
    column->addWidget(ui::iconLabel(IconKind::checkCircle, theme.successColor(), 64, page), 0,
                      Qt::AlignHCenter);
    QLabel* done = ui::label(m.createImageSuccess(), ui::TextStyle::title, QString(), page);
    done->setAlignment(Qt::AlignHCenter);
    column->addWidget(done);
    auto* grid = new QWidget(page);
    grid->setObjectName(QStringLiteral("imageInfo"));
    auto* rows = new QVBoxLayout(grid);
    rows->setContentsMargins(0, 8, 0, 0);
    rows->setSpacing(4);
    // Adds one caption and value pair and returns the empty value label. Each row is a separate
    // layout, so only the shared minimum caption width of 80 lines the values up; a wider caption
    // would shift its own row.
    auto addRow = [&](const QString& label) {
        auto* row = new QHBoxLayout();
        QLabel* name = ui::label(label, ui::TextStyle::small, QStringLiteral("secondary"), grid);
        name->setMinimumWidth(80);
        row->addWidget(name, 0, Qt::AlignTop);
        QLabel* value = wrappedLabel(QString(), ui::TextStyle::small, QString(), grid);
        // Set directly because wrappedLabel's selectable option would also copy the text, still
        // empty here, into the accessible name.
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(value, 1);
        rows->addLayout(row);
        return value;
    };
    _infoFile = addRow(m.createImageInfoFile());
    _infoFile->setObjectName(QStringLiteral("infoFile"));
    _infoFolder = addRow(m.createImageInfoFolder());
    _infoFolder->setObjectName(QStringLiteral("infoFolder"));
    _infoSize = addRow(m.createImageInfoSize());
    _infoSize->setObjectName(QStringLiteral("infoSize"));
    column->addWidget(grid);
    column->addStretch(1);
    _done = namedButton(m.commonDone(), QStringLiteral("filled"), QStringLiteral("createImageDone"), page);
    // namedButton turns auto-default off, so the button must be made the default for Enter to
    // press it.
    _done->setDefault(true);
    connect(_done, &QPushButton::clicked, this, &QDialog::accept);
    column->addWidget(_done, 0, Qt::AlignRight);
    return page;
}
