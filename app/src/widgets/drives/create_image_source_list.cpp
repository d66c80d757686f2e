/*
 * Builds the source-drive part of the image dialog as three pieces in one column: a box for when
 * no drive is found, the drive picker, and a line about the chosen drive. buildSourceSection is
 * the entry point and fixes their order by calling the other two builders between its own widgets.
 * Each builder keeps its changeable widgets in members, so they can be filled later without a
 * rebuild. User input leaves through two connections: the picker calls selectSource and the
 * refresh button calls _refreshDrives_.
 */
#include <QComboBox>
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

void CreateImageDialog::buildSourceSection(QWidget* content, QVBoxLayout* fields) {
    const AppLocalizations& m = AppLocalizations::of();
    QLabel* sourceCaption =
        ui::label(m.createImageSourceDrive(), ui::TextStyle::bodyStrong, QString(), content);
    fields->addWidget(sourceCaption);
    fields->addWidget(buildNoDrivesBox(content));

    // With no current item (index -1) the picker shows the placeholder text instead of a drive.
    _sourceBox = new QComboBox(content);
    _sourceBox->setObjectName(QStringLiteral("imageSource"));
    _sourceBox->setAccessibleName(m.createImageSourceDrive());
    _sourceBox->setPlaceholderText(m.sidebarSelectDrive());
    // The width hint comes from the 20-character minimum below, not from the longest entry, so a
    // long drive name cannot widen the dialog.
    _sourceBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _sourceBox->setMinimumContentsLength(20);
    sourceCaption->setBuddy(_sourceBox);
    // activated fires only when the user picks an entry, so setting the index in code does not run
    // selectSource.
    connect(_sourceBox, &QComboBox::activated, this, [this](int index) { selectSource(index); });
    fields->addWidget(_sourceBox);
    _wholeDriveNote = wrappedLabel(m.windowsPartitionUnavailable(), ui::TextStyle::small,
                                   QStringLiteral("secondary"), content);
    fields->addWidget(_wholeDriveNote);
    fields->addWidget(buildDriveInfo(content));
    fields->addSpacing(6);
}

QWidget* CreateImageDialog::buildNoDrivesBox(QWidget* content) {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    _noDrives = new QFrame(content);
    _noDrives->setObjectName(QStringLiteral("noDrivesBox"));
    _noDrives->setProperty("tint", QStringLiteral("muted"));
    auto* empty = new QVBoxLayout(_noDrives);
    empty->setContentsMargins(16, 14, 16, 14);
    empty->setSpacing(6);
    empty->addWidget(ui::iconLabel(IconKind::usbOff, theme.scheme().onSurfaceVariant, 32, _noDrives), 0,
                     Qt::AlignHCenter);
    QLabel* none = wrappedLabel(m.createImageNoDrives(), ui::TextStyle::bodyStrong, QString(), _noDrives);
    // Both texts fill the box's width so that they can wrap, and centre their lines inside it. The
    // button further down is centred by the layout instead, which keeps it at its natural width.
    none->setAlignment(Qt::AlignHCenter);
    empty->addWidget(none);
    QLabel* hint = wrappedLabel(m.createImageNoDrivesHint(), ui::TextStyle::small,
                                QStringLiteral("secondary"), _noDrives);
    hint->setAlignment(Qt::AlignHCenter);
    empty->addWidget(hint);
    _refreshDrives = namedButton(m.sidebarRefreshDrives(), QStringLiteral("outlined"),
                                 QStringLiteral("refreshDrives"), _noDrives);
    _refreshDrives->setIcon(icons::icon(IconKind::refresh, theme.accent(), 18));
    // The button and the method it calls differ only in the trailing underscore.
    connect(_refreshDrives, &QPushButton::clicked, this, [this] { _refreshDrives_(); });
    empty->addWidget(_refreshDrives, 0, Qt::AlignHCenter);
    // When the list was last read: a refresh that finds no drive again still shows that it ran.
    _checkedAt = ui::label(QString(), ui::TextStyle::caption, QStringLiteral("secondary"), _noDrives);
    _checkedAt->setObjectName(QStringLiteral("drivesCheckedAt"));
    _checkedAt->setAlignment(Qt::AlignHCenter);
    empty->addWidget(_checkedAt);
    return _noDrives;
}

QWidget* CreateImageDialog::buildDriveInfo(QWidget* content) {
    const AppTheme& theme = AppTheme::current();
    _driveInfo = new QWidget(content);
    auto* info = new QHBoxLayout(_driveInfo);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(6);
    info->addWidget(ui::iconLabel(IconKind::storage, theme.scheme().onSurfaceVariant, 16, _driveInfo));
    _driveSize = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), _driveInfo);
    _driveSize->setObjectName(QStringLiteral("driveSize"));
    info->addWidget(_driveSize);
    // The icon and text share one widget so that they can be shown or hidden together. Its left
    // margin of 12 adds to the row's spacing of 6, putting 18 pixels after the size text, and the
    // margin goes when the tag is hidden.
    _teslaTag = new QWidget(_driveInfo);
    auto* tag = new QHBoxLayout(_teslaTag);
    tag->setContentsMargins(12, 0, 0, 0);
    tag->setSpacing(4);
    tag->addWidget(ui::iconLabel(IconKind::car, theme.successColor(), 16, _teslaTag));
    tag->addWidget(ui::label(AppLocalizations::of().createImageTeslaDrive(), ui::TextStyle::small,
                             QStringLiteral("success"), _teslaTag));
    info->addWidget(_teslaTag);
    info->addStretch(1);
    return _driveInfo;
}
