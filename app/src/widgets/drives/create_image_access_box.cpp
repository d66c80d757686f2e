/*
 * Builds and updates the two places where the image dialog reports an error: a plain row, and a
 * tinted box with a button for errors about missing access. The two build functions create the
 * widgets with empty texts, so both must have run before renderErrorBox() is called. That method
 * classifies the current error, stores the kind in _errorBox, and then fills and shows the
 * matching place. The box's button reads the same field when clicked, so its action follows the
 * last rendering.
 */
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "theme/app_theme.h"
#include "widgets/common/ui.h"
#include "widgets/drives/create_image_dialog.h"
#include "widgets/drives/dialog_parts.h"
#include "widgets/drives/drive_access_dialogs.h"

namespace {

using dialog_parts::namedButton;
using dialog_parts::wrappedLabel;

}  // namespace

// The row is returned for the caller to place, and renderErrorBox() decides when it is visible.
QWidget* CreateImageDialog::buildErrorRow(QWidget* content) {
    _errorRow = new QWidget(content);
    auto* errorLayout = new QHBoxLayout(_errorRow);
    errorLayout->setContentsMargins(0, 4, 0, 0);
    errorLayout->setSpacing(8);
    errorLayout->addWidget(
        ui::iconLabel(IconKind::warning, AppTheme::current().scheme().error, 18, _errorRow), 0, Qt::AlignTop);
    _errorText = wrappedLabel(QString(), ui::TextStyle::small, QStringLiteral("error"), _errorRow);
    _errorText->setObjectName(QStringLiteral("createImageError"));
    // Lets the user select the message and copy it.
    _errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(_errorText, 1);
    return _errorRow;
}

// The box that says which access the copy lacks, with the button that leads to it.
QWidget* CreateImageDialog::buildAccessBox(QWidget* content) {
    _accessBox = new QFrame(content);
    _accessBox->setObjectName(QStringLiteral("accessBox"));
    const QColor orange = AppTheme::current().warningColor();
    // The selector names the object because QLabel derives from QFrame: a bare QFrame rule would
    // draw the border around each label in the box too. Each arg() call replaces every occurrence
    // of the lowest marker left, so the same three colour values serve both the faint fill and the
    // stronger border.
    _accessBox->setStyleSheet(
        QStringLiteral("QFrame#accessBox { background-color: rgba(%1, %2, %3, 0.10); border: 1px "
                       "solid rgba(%1, %2, %3, 0.6); border-radius: 8px; }")
            .arg(orange.red())
            .arg(orange.green())
            .arg(orange.blue()));
    auto* access = new QVBoxLayout(_accessBox);
    access->setContentsMargins(12, 10, 12, 10);
    access->setSpacing(6);
    auto* accessHeader = new QHBoxLayout();
    accessHeader->setSpacing(8);
    accessHeader->addWidget(ui::iconLabel(IconKind::lock, orange, 18, _accessBox), 0, Qt::AlignTop);
    _accessTitle = wrappedLabel(QString(), ui::TextStyle::bodyStrong, QString(), _accessBox);
    _accessTitle->setObjectName(QStringLiteral("accessTitle"));
    accessHeader->addWidget(_accessTitle, 1);
    access->addLayout(accessHeader);
    _accessBody = wrappedLabel(QString(), ui::TextStyle::small, QString(), _accessBox);
    _accessBody->setTextInteractionFlags(Qt::TextSelectableByMouse);
    access->addWidget(_accessBody);
    _errorAction =
        namedButton(QString(), QStringLiteral("outlined"), QStringLiteral("accessAction"), _accessBox);
    // A single connection serves every kind of error, so renderErrorBox() can change the button's
    // text without reconnecting it.
    connect(_errorAction, &QPushButton::clicked, this, [this] {
        const AppLocalizations& messages = AppLocalizations::of();
        switch (_errorBox) {
            case ImageErrorBox::fullDiskAccess:
                // Asks macOS to open its privacy settings; the dialog itself stays open.
                QDesktopServices::openUrl(QUrl(QStringLiteral(
                    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles")));
                break;
            case ImageErrorBox::administrator:
                AdministratorRequiredDialog::show(this, messages.createImageAdminTitle(),
                                                  createImageAdminMessage(_platform));
                break;
            case ImageErrorBox::rawSourceAccess:
                // With no drive selected, the help is opened without a disk name.
                openRawAccessHelp(this, _selected ? diskNameOf(_selected->drive.id) : std::nullopt, QString(),
                                  _platform);
                break;
            case ImageErrorBox::plain:
                break;
        }
    });
    access->addWidget(_errorAction);
    _accessHint = wrappedLabel(QString(), ui::TextStyle::small, QStringLiteral("secondary"), _accessBox);
    access->addWidget(_accessHint);
    return _accessBox;
}

void CreateImageDialog::renderErrorBox() {
    const AppLocalizations& m = AppLocalizations::of();
    // No error counts as plain, so boxed is true only when _error holds a value; the dereference
    // of _error further down relies on this.
    _errorBox = _error ? imageErrorBox(*_error) : ImageErrorBox::plain;
    const bool boxed = _error && _errorBox != ImageErrorBox::plain;
    // A plain error is held back while _running is set, but the access box is not: an
    // administrator error shows its box either way.
    _errorRow->setVisible(_error.has_value() && !boxed && !_running);
    if (_error) {
        _errorText->setText(*_error);
        _errorText->setAccessibleName(*_error);
    }
    _accessBox->setVisible(boxed);
    // The box is hidden at this point, so texts from an earlier error can stay in it until the
    // next boxed one.
    if (!boxed) return;
    // Hidden first because only the full disk access case uses the hint; otherwise one from an
    // earlier error would remain.
    _accessHint->setVisible(false);
    QFont bold = _accessHint->font();
    switch (_errorBox) {
        case ImageErrorBox::fullDiskAccess:
            _accessTitle->setText(m.createImageFullDiskAccessTitle());
            _accessBody->setText(m.createImageFullDiskAccessBody());
            _errorAction->setText(m.createImageOpenPrivacy());
            _accessHint->setText(m.createImageFullDiskAccessHint());
            _accessHint->setVisible(true);
            break;
        case ImageErrorBox::administrator:
            _accessTitle->setText(m.createImageAdminTitle());
            _accessBody->setText(m.createImageAdminBody() + QStringLiteral("\n\n") +
                                 (_platform == HostPlatform::linuxOs ? m.createImageAdminHintLinux()
                                                                     : m.createImageAdminHint()));
            _errorAction->setText(m.adminRequiredRestart());
            break;
        case ImageErrorBox::rawSourceAccess:
            // On macOS the box explains the access grant in place of the error text. Other
            // platforms show the error itself, a blank line and then the platform's default
            // message.
            if (_platform == HostPlatform::macOs) {
                _accessTitle->setText(m.grantTitleExplain());
                _accessBody->setText(m.grantBodyExplainP1());
                _errorAction->setText(m.commonGrantAccess());
            } else {
                _accessTitle->setText(defaultAdminTitle(_platform));
                _accessBody->setText(*_error + QStringLiteral("\n\n") + defaultAdminMessage(_platform));
                _errorAction->setText(m.adminRequiredRestart());
            }
            break;
        // Not reached after the early return above; it keeps the switch complete for the enum.
        case ImageErrorBox::plain:
            break;
    }
    // Copied after the switch so that screen readers get the texts just chosen, not those of the
    // previous error.
    _errorAction->setAccessibleName(_errorAction->text());
    _accessBody->setAccessibleName(_accessBody->text());
}
