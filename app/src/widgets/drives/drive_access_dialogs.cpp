/*
 * Dialogs that help the user past a refused raw disk read, and the title line used for drive rows.
 * openRawAccessHelp picks the dialog: the grant guide on macOS, the administrator prompt
 * elsewhere. Both keep their state in a few members and redraw through render after each change.
 * Their slow work runs in static coroutines that hold the dialog by QPointer, because a closed
 * dialog deletes itself and may be gone when the result arrives. Both default ways of restarting
 * end in _exitApp, which cancels running work before it leaves the event loop.
 */
#include "widgets/drives/drive_access_dialogs.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "providers/app_state_provider.h"
#include "services/drives/elevation.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/dialog_chrome.h"
#include "widgets/common/overlay_dialog.h"
#include "widgets/common/ui.h"
#include "widgets/drives/dialog_parts.h"
#include "workflows/scans/processing_cancel.h"

namespace {

// Text in these dialogs is selectable, so that messages and commands can be copied.
QLabel* wrapped(const QString& text, ui::TextStyle style, const QString& tone, QWidget* parent) {
    return dialog_parts::wrappedLabel(text, style, tone, parent, true);
}

// Turns auto-default back on after namedButton switched it off, so Enter presses such a button
// when it has the focus. The cancel and close buttons switch it off again, which leaves Enter to
// the default button. The object name starts empty and is set by callers that need one.
QPushButton* actionButton(const QString& text, const QString& variant, QWidget* parent,
                          std::optional<IconKind> icon = std::nullopt) {
    QPushButton* button = dialog_parts::namedButton(text, variant, QString(), parent, icon);
    button->setAutoDefault(true);
    return button;
}

}  // namespace

// iconColor counts only when an icon is given. Without a recommendation no star is made and star()
// returns null, so callers must check it.
DriveTileTitle::DriveTileTitle(const QString& title, std::optional<IconKind> icon,
                               std::optional<QColor> iconColor, bool recommended,
                               const QString& recommendedTooltip, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("driveTileTitle"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (icon)
        row->addWidget(
            ui::iconLabel(*icon, iconColor.value_or(AppTheme::current().scheme().onSurfaceVariant), 20, this),
            0, Qt::AlignTop);
    _title = ui::label(title, ui::TextStyle::bodyStrong, QString(), this);
    _title->setObjectName(QStringLiteral("driveTileName"));
    _title->setWordWrap(true);
    // Lets a press on the name fall through to the row behind it, so a clickable row reacts there
    // too. The star is left opaque to the mouse, which its tooltip needs.
    _title->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(_title, 1);
    if (recommended) {
        _star = ui::iconLabel(IconKind::star, QColor(0xFF, 0xA0, 0x00), 16, this);
        _star->setObjectName(QStringLiteral("recommendedStar"));
        _star->setToolTip(recommendedTooltip);
        _star->setAccessibleName(recommendedTooltip);
        row->addWidget(_star, 0, Qt::AlignTop);
    }
}

QString defaultAdminTitle(HostPlatform platform) {
    const AppLocalizations& m = AppLocalizations::of();
    return platform == HostPlatform::linuxOs ? m.rawAccessLinuxTitle() : m.adminRequiredTitle();
}

QString defaultAdminMessage(HostPlatform platform) {
    const AppLocalizations& m = AppLocalizations::of();
    return platform == HostPlatform::linuxOs ? m.adminRequiredBodyLinux() : m.adminRequiredBody();
}

// Empty restart and exit functions are replaced by the real ones; passing others lets the dialog
// run without restarting or ending the application. Title and message fall back to the platform's
// defaults one by one, so a caller may give just one of them.
AdministratorRequiredDialog::AdministratorRequiredDialog(QWidget* parent, std::optional<QString> title,
                                                         std::optional<QString> message, Restart restart,
                                                         Exit exit, HostPlatform platform)
    : QDialog(parent), _restartOp(std::move(restart)), _exitOp(std::move(exit)) {
    setObjectName(QStringLiteral("administratorRequiredDialog"));
    dialog_chrome::adopt(this);
    // The dialog is deleted once it closes, so a pointer to it must not be used after that without
    // a guard.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(460);
    const AppLocalizations& m = AppLocalizations::of();
    if (!_restartOp) _restartOp = [] { return restartAsAdministrator(); };
    if (!_exitOp) _exitOp = [] { _exitApp(); };
    const QString heading = title.value_or(defaultAdminTitle(platform));
    setWindowTitle(heading);
    setAccessibleName(heading);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    _title = wrapped(heading, ui::TextStyle::title, QString(), this);
    _title->setObjectName(QStringLiteral("adminTitle"));
    column->addWidget(_title);
    _message = wrapped(message.value_or(defaultAdminMessage(platform)), ui::TextStyle::body, QString(), this);
    _message->setObjectName(QStringLiteral("adminMessage"));
    column->addWidget(_message);
    // Windows has its own wording here and every other platform shares one, while the default
    // title and message set Linux apart from the rest.
    const QString declined =
        platform == HostPlatform::windows ? m.adminRequiredDeclined() : m.adminRequiredDeclinedLinux();
    _declinedText = wrapped(declined, ui::TextStyle::body, QStringLiteral("error"), this);
    _declinedText->setObjectName(QStringLiteral("adminDeclined"));
    column->addWidget(_declinedText);

    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    _cancel = actionButton(m.commonCancel(), QStringLiteral("text"), this);
    _cancel->setObjectName(QStringLiteral("adminCancel"));
    _cancel->setAutoDefault(false);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(_cancel);
    _restart = actionButton(m.adminRequiredRestart(), QStringLiteral("filled"), this);
    _restart->setObjectName(QStringLiteral("adminRestart"));
    _restart->setDefault(true);
    connect(_restart, &QPushButton::clicked, this, [this] { _restartNow(); });
    actions->addWidget(_restart);
    column->addLayout(actions);
    // Hides the refusal text and sizes the dialog before it is first shown.
    render();
}

// open() makes the dialog modal to its window and returns at once, so the caller gets a live
// dialog and not an answer. A null context gives a dialog without a parent.
AdministratorRequiredDialog* AdministratorRequiredDialog::show(QWidget* context, std::optional<QString> title,
                                                               std::optional<QString> message) {
    auto* dialog = new AdministratorRequiredDialog(context ? context->window() : nullptr, std::move(title),
                                                   std::move(message));
    dialog->open();
    dialog->_restart->setFocus();
    return dialog;
}

// Static, so that it works without an administrator dialog: the grant dialog's default relaunch
// uses it too. exit() only asks the event loop to end, so the code after this call still runs.
void AdministratorRequiredDialog::_exitApp() {
    // Running work is cancelled and the event loop ends, so no scan or registry save is cut off midway.
    auto& container = state::ProviderScope::root();
    const AppState state = container.read(appStateProvider);
    if (state.isProcessing)
        cancelProcessing(state::notifierOf(container, appStateProvider), state.selectedProject,
                         container.read(processingNativeCancelProvider));
    QCoreApplication::exit(0);
}

// Escape, the window's close button and Cancel all come through here. Ignoring them during a
// restart keeps the dialog open until the outcome is known.
void AdministratorRequiredDialog::reject() {
    if (!_restarting) QDialog::reject();
}

void AdministratorRequiredDialog::_restartNow() {
    if (_restarting) return;
    // The two functions are passed by value, so the coroutine owns its copies and can still call
    // them after the dialog is gone.
    async::fireAndForget(runRestart(QPointer<AdministratorRequiredDialog>(this), _restartOp, _exitOp),
                         QStringLiteral("Restart as administrator"));
}

// The coroutine runs at once up to its first wait, so self is still valid for the opening lines.
// After the wait it may be null, for example when the parent window was destroyed.
QCoro::Task<void> AdministratorRequiredDialog::runRestart(QPointer<AdministratorRequiredDialog> self,
                                                          Restart restart, Exit exit) {
    self->_restarting = true;
    // Clears an earlier refusal, so its text does not stay up during a second attempt.
    self->_declined = false;
    self->render();
    bool started = false;
    try {
        started = co_await restart();
    } catch (...) {
        started = false;
    }
    // Exit runs even if the dialog has gone, since the new instance has already started.
    // _restarting stays true, so a dialog that is still open stays locked until the application
    // ends.
    if (started) {
        exit();
        co_return;
    }
    if (!self) co_return;
    self->_restarting = false;
    self->_declined = true;
    self->render();
}

// Brings the widgets in line with the two flags. The refusal text changes the height needed, and
// adjustSize follows it; the width is fixed.
void AdministratorRequiredDialog::render() {
    _declinedText->setVisible(_declined);
    _cancel->setEnabled(!_restarting);
    _restart->setEnabled(!_restarting);
    adjustSize();
}

GrantAccessDialog::GrantAccessDialog(QWidget* parent, std::optional<QString> deviceName, Relaunch relaunch)
    : QDialog(parent), _deviceName(std::move(deviceName)), _relaunch(std::move(relaunch)) {
    setObjectName(QStringLiteral("grantAccessDialog"));
    dialog_chrome::adopt(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedWidth(540);
    // The default relaunch starts a script with this process's id and the bundle path, then leaves
    // 150 ms later. If starting the script throws, the timer is never set, so the application
    // keeps running and _restartApp can report the failure.
    if (!_relaunch) {
        _relaunch = [] {
            startRelaunchScript(
                QCoreApplication::applicationPid(),
                appBundlePathOf(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()));
            QTimer::singleShot(150, [] { AdministratorRequiredDialog::_exitApp(); });
        };
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    _icon = new QLabel(this);
    _icon->setAccessibleName(QString());
    header->addWidget(_icon, 0, Qt::AlignVCenter);
    _title = wrapped(QString(), ui::TextStyle::title, QString(), this);
    _title->setObjectName(QStringLiteral("grantTitle"));
    // Keeps the title from growing taller than its text when the dialog has height to spare.
    _title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    header->addWidget(_title, 1, Qt::AlignVCenter);
    column->addLayout(header);
    // An empty first body, because render hides and replaces the current one without checking for
    // null.
    _body = new QWidget(this);
    render();
}

GrantAccessDialog* GrantAccessDialog::show(QWidget* context, std::optional<QString> deviceName) {
    auto* dialog = new GrantAccessDialog(context ? context->window() : nullptr, std::move(deviceName));
    dialog->open();
    return dialog;
}

QString GrantAccessDialog::manualCommand() const { return manualGrantCommand(_deviceName); }

// isHidden is true only for buttons hidden themselves, so the list is also right before the dialog
// is shown. The order is that of creation: in the explain phase the grant button comes before
// Cancel, although Cancel stands to its left.
QList<QPushButton*> GrantAccessDialog::visibleButtons() const {
    QList<QPushButton*> shown;
    for (QPushButton* button : _body->findChildren<QPushButton*>())
        if (!button->isHidden()) shown.append(button);
    return shown;
}

void GrantAccessDialog::_grant() {
    async::fireAndForget(runGrant(QPointer<GrantAccessDialog>(this)),
                         QStringLiteral("Grant raw disk access"));
}

// The granting phase has no buttons, so a second request cannot be started from it. The user can
// still close the dialog with Escape; the request then runs on and its result is dropped.
QCoro::Task<void> GrantAccessDialog::runGrant(QPointer<GrantAccessDialog> self) {
    self->setPhase(Phase::granting);
    const MacGrantResult result = co_await MacAccessService::instance().grantRawDiskAccess(self->_deviceName);
    if (!self) co_return;
    switch (result.status) {
        case MacGrantStatus::granted:
            self->setPhase(Phase::granted);
            break;
        case MacGrantStatus::cancelled:
            self->setPhase(Phase::cancelled);
            break;
        // Every status other than granted and cancelled ends here with one general message.
        default:
            self->setPhase(Phase::failed, AppLocalizations::of().grantUnknownError());
            break;
    }
}

// A relaunch that throws moves the dialog from granted to failed. That page shows the error and
// the manual command, and its retry button asks for the grant again, not for the relaunch.
void GrantAccessDialog::_restartApp() {
    try {
        _relaunch();
    } catch (...) {
        setPhase(Phase::failed, AppLocalizations::of().grantRelaunchFailedFallback(
                                    async::describeException(std::current_exception())));
    }
}

// The error is replaced on each change, so a phase set without one clears the old text: trying
// again after a failure enters granting with no error.
void GrantAccessDialog::setPhase(Phase phase, std::optional<QString> error) {
    _phase = phase;
    _error = std::move(error);
    render();
}

void GrantAccessDialog::render() {
    renderHeading();
    // A new body per phase, so that nothing of the previous one lingers while it is deleted.
    auto* column = static_cast<QVBoxLayout*>(layout());
    // Hiding takes the old body out of the layout at once. Deletion has to wait, because the click
    // that led here may come from a button inside it.
    _body->hide();
    _body->deleteLater();
    _body = new QWidget(this);
    _bodyLayout = new QVBoxLayout(_body);
    _bodyLayout->setContentsMargins(0, 0, 0, 0);
    _bodyLayout->setSpacing(12);
    column->addWidget(_body);
    QPushButton* focus = buildBody();
    // The constructor renders before the dialog is on screen, where the focus is left to the
    // dialog's own handling; later phases move it to their main button.
    if (focus && isVisible()) focus->setFocus();
    adjustSize();
    // Wrapped monospace text knows its height only once laid out at the panel's width.
    QTimer::singleShot(0, this, [this] { adjustSize(); });
}

void GrantAccessDialog::renderHeading() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    // The lock in the accent colour stands for the explain phase; the other phases override what
    // differs, and granting keeps the colour.
    IconKind icon = IconKind::lock;
    QColor color = theme.accent();
    QString title;
    switch (_phase) {
        case Phase::explain:
            title = m.grantTitleExplain();
            break;
        case Phase::granting:
            icon = IconKind::lockOpen;
            title = m.grantTitleGranting();
            break;
        case Phase::granted:
            icon = IconKind::checkCircle;
            color = theme.successColor();
            title = m.grantTitleGranted();
            break;
        case Phase::failed:
        case Phase::cancelled:
            icon = IconKind::errorCircle;
            color = theme.warningColor();
            title = m.grantTitleNotGranted();
            break;
    }
    _icon->setPixmap(icons::pixmap(icon, color, 32));
    _title->setText(title);
    // The label was created with an empty text, so its accessible name has to be updated along
    // with each new title.
    _title->setAccessibleName(title);
    setWindowTitle(title);
    setAccessibleName(title);
}

// The body of the phase; gives back the button that takes the focus.
QPushButton* GrantAccessDialog::buildBody() {
    const AppLocalizations& m = AppLocalizations::of();
    // Stays null in the granting phase, which has nothing to press, and render then leaves the
    // focus alone.
    QPushButton* focus = nullptr;
    switch (_phase) {
        case Phase::explain:
            addParagraph(m.grantBodyExplainP1());
            addParagraph(m.grantBodyExplainP2());
            focus = makeGrantButton(m.commonGrantAccess(), IconKind::lockOpen);
            addButtonRow({makeCloseButton(m.commonCancel()), focus});
            break;
        case Phase::granting: {
            auto* spinner = new CircularSpinner(28, _body);
            _bodyLayout->addWidget(spinner, 0, Qt::AlignHCenter);
            QLabel* text = wrapped(m.grantBodyGranting(), ui::TextStyle::body, QString(), _body);
            text->setAlignment(Qt::AlignHCenter);
            _bodyLayout->addWidget(text);
            break;
        }
        case Phase::granted: {
            addParagraph(m.grantBodyGrantedP1());
            addParagraph(m.grantBodyGrantedP2());
            addParagraph(m.grantBodyGrantedP3());
            focus = actionButton(m.commonRestartNow(), QStringLiteral("filled"), _body, IconKind::refresh);
            focus->setDefault(true);
            connect(focus, &QPushButton::clicked, this, [this] { _restartApp(); });
            addButtonRow({makeCloseButton(m.commonLater()), focus});
            break;
        }
        case Phase::failed:
        case Phase::cancelled:
            // A cancelled request gets one paragraph and the retry button. A failed one also shows
            // the error, if there is one, and the command to run by hand.
            if (_phase == Phase::cancelled) {
                addParagraph(m.grantBodyCancelled());
            } else {
                addParagraph(m.grantBodyFailedHeader());
                if (_error) addMonospaceBox(*_error, QStringLiteral("warning"));
                addParagraph(m.grantBodyFailedManualHint());
                // The name goes to the label inside the box, since that is what addMonospaceBox
                // returns.
                addMonospaceBox(manualCommand(), QStringLiteral("muted"))
                    ->setObjectName(QStringLiteral("manualCommand"));
            }
            focus = makeGrantButton(m.commonTryAgain(), IconKind::refresh);
            addButtonRow({makeCloseButton(m.commonClose()), focus});
            break;
    }
    return focus;
}

void GrantAccessDialog::addParagraph(const QString& text) {
    _bodyLayout->addWidget(wrapped(text, ui::TextStyle::body, QString(), _body));
}

QLabel* GrantAccessDialog::addMonospaceBox(const QString& text, const QString& tint) {
    auto* box = new QFrame(_body);
    box->setProperty("tint", tint);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(12, 10, 12, 10);
    QLabel* label = wrapped(text, ui::TextStyle::small, QString(), box);
    QFont mono(QStringLiteral("monospace"));
    // The hint makes Qt choose a fixed-width font where no family has the name asked for.
    mono.setStyleHint(QFont::Monospace);
    label->setFont(mono);
    layout->addWidget(label);
    _bodyLayout->addWidget(box);
    return label;
}

// Buttons appear left to right in list order, and the leading stretch pushes them to the right
// edge. addLayout takes ownership of the row.
void GrantAccessDialog::addButtonRow(std::initializer_list<QPushButton*> list) {
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    for (QPushButton* button : list) row->addWidget(button);
    _bodyLayout->addLayout(row);
}

// Cancel, Later and Close all end in accept, so the dialog's result does not tell them apart from
// one another.
QPushButton* GrantAccessDialog::makeCloseButton(const QString& text) {
    QPushButton* button = actionButton(text, QStringLiteral("text"), _body);
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, &QDialog::accept);
    return button;
}

QPushButton* GrantAccessDialog::makeGrantButton(const QString& text, IconKind kind) {
    QPushButton* button = actionButton(text, QStringLiteral("filled"), _body, kind);
    button->setDefault(true);
    connect(button, &QPushButton::clicked, this, [this] { _grant(); });
    return button;
}

// On macOS the failure text is not shown. Elsewhere it comes first: a failure of "Read refused"
// gives that line, a blank line, then the platform's explanation. An empty failure gives the
// explanation alone, without the blank line.
void openRawAccessHelp(QWidget* context, std::optional<QString> deviceName, const QString& failure,
                       HostPlatform platform) {
    if (platform == HostPlatform::macOs) {
        GrantAccessDialog::show(context, std::move(deviceName));
        return;
    }
    const QString explanation = defaultAdminMessage(platform);
    AdministratorRequiredDialog::show(
        context, defaultAdminTitle(platform),
        failure.isEmpty() ? explanation : failure + QStringLiteral("\n\n") + explanation);
}
