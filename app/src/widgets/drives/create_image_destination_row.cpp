/*
 * Builds two parts of the image dialog: the row that shows where the image will be saved, with the
 * button to choose the place, and the box that warns about a long copy. Widgets whose content
 * changes later are kept in members, while captions and frames are left to their parents. The
 * destination section adds itself to the given layout, whereas the estimate box is returned for
 * the caller to place.
 */
#include <QFrame>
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

void CreateImageDialog::buildDestinationSection(QWidget* content, QVBoxLayout* fields) {
    const AppLocalizations& m = AppLocalizations::of();
    QLabel* locationCaption =
        ui::label(m.createImageSaveLocation(), ui::TextStyle::bodyStrong, QString(), content);
    fields->addWidget(locationCaption);
    auto* location = new QFrame(content);
    // The style sheet can match on this property; it is set before the frame is first shown, so no
    // repolish as in ui::setTone() is needed.
    location->setProperty("tint", QStringLiteral("muted"));
    auto* locationRow = new QHBoxLayout(location);
    locationRow->setContentsMargins(12, 8, 8, 8);
    locationRow->setSpacing(8);
    _fileIcon = ui::iconLabel(IconKind::document, AppTheme::current().accent(), 18, location);
    locationRow->addWidget(_fileIcon);
    auto* names = new QVBoxLayout();
    names->setSpacing(0);
    _locationName = ui::label(m.createImageNoLocation(), ui::TextStyle::body, QString(), location);
    _locationName->setObjectName(QStringLiteral("destinationName"));
    // Ignored drops the label's width hint, so a long file name cannot widen the dialog. The
    // stretch of 1 given to the names below hands them whatever width the icon and button leave.
    _locationName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(_locationName);
    _locationFolder = ui::label(QString(), ui::TextStyle::caption, QStringLiteral("secondary"), location);
    _locationFolder->setObjectName(QStringLiteral("destinationFolder"));
    _locationFolder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(_locationFolder);
    locationRow->addLayout(names, 1);
    _choose = namedButton(m.commonChoose(), QStringLiteral("outlined"), QStringLiteral("chooseDestination"),
                          location);
    // Joins the button's word with the section's caption, so that a screen reader also says what
    // is being chosen.
    _choose->setAccessibleName(m.commonChoose() + QStringLiteral(" ") + m.createImageSaveLocation());
    connect(_choose, &QPushButton::clicked, this, [this] { _selectDestination(); });
    locationRow->addWidget(_choose);
    // Done here rather than beside the caption's creation because the button has to exist first.
    locationCaption->setBuddy(_choose);
    fields->addWidget(location);
}

QWidget* CreateImageDialog::buildEstimateBox(QWidget* content) {
    _estimateBox = new QFrame(content);
    _estimateBox->setProperty("tint", QStringLiteral("warning"));
    auto* estimate = new QHBoxLayout(_estimateBox);
    estimate->setContentsMargins(12, 10, 12, 10);
    estimate->setSpacing(10);
    estimate->addWidget(ui::iconLabel(IconKind::clock, AppTheme::current().warningColor(), 20, _estimateBox),
                        0, Qt::AlignTop);
    auto* estimateText = new QVBoxLayout();
    estimateText->setSpacing(2);
    estimateText->addWidget(ui::label(AppLocalizations::of().createImageTakeAWhile(),
                                      ui::TextStyle::bodyStrong, QStringLiteral("warning"), _estimateBox));
    // Starts empty; only the heading above has its text from the beginning.
    _estimate = wrappedLabel(QString(), ui::TextStyle::small, QString(), _estimateBox);
    _estimate->setObjectName(QStringLiteral("imageEstimate"));
    estimateText->addWidget(_estimate);
    estimate->addLayout(estimateText, 1);
    return _estimateBox;
}
