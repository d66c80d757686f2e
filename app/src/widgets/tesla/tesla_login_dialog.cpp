/*
 * Shows the sign-in state and lets the user change it, through a prompt dialog, a status chip and
 * a sidebar title that all listen to teslaAuthProvider. Buttons call the controller behind that
 * provider, and the resulting state change comes back through the listeners and redraws the
 * widgets. The dialog's show() first waits for the token storage answer, then opens the dialog and
 * waits for its resolved signal. Closing and destruction both lead to that signal, guarded by one
 * flag, so the waiting coroutine gets a single answer.
 */
#include "widgets/tesla/tesla_login_dialog.h"

#include <QDebug>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app_localizations.h"
#include "async/fire_and_forget.h"
#include "async/shared_future.h"
#include "providers/tesla_auth_provider.h"
#include "state/provider_scope.h"
#include "theme/app_theme.h"
#include "widgets/common/circular_spinner.h"
#include "widgets/common/dialog_chrome.h"
#include "widgets/common/ui.h"

namespace {

TeslaAuthController& controller() {
    return state::notifierOf(state::ProviderScope::root(), teslaAuthProvider);
}

// Alpha is a fraction from 0 to 1: pure red at 0.10 gives "rgba(255, 0, 0, 0.1)".
QString rgba(const QColor& c, double alpha) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// Lies over the window behind the dialog while it is open, dimmed as behind every dialog: a click there
// closes the dialog with no result, and never reaches the window.
class OutsideClickBarrier : public QWidget {
  public:
    OutsideClickBarrier(QWidget* window, QDialog* dialog) : QWidget(window), _dialog(dialog) {
        setObjectName(QStringLiteral("teslaLoginOutside"));
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(window->rect());
        // No layout sizes the barrier, so it watches the window and copies its size on a resize.
        window->installEventFilter(this);
        raise();
        show();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), dialog_chrome::backdropColor());
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            if (_dialog && _dialog->isVisible()) dialog_chrome::recentre(_dialog);
        }
        // The base class does not consume the event, so the window still handles its own resize.
        return QWidget::eventFilter(watched, event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        // An ignored press would travel on to the parent, which is the window being covered.
        event->accept();
        // reject() ends in done() with a code other than Accepted, which clears the result.
        if (_dialog) _dialog->reject();
    }

  private:
    // The barrier is deleted later than the dialog may be, so the pointer has to notice a dialog
    // that is gone.
    QPointer<QDialog> _dialog;
};

}  // namespace

TeslaLoginPromptDialog::TeslaLoginPromptDialog(std::optional<int> encryptedCount, QWidget* parent)
    : QDialog(parent), _encryptedCount(encryptedCount) {
    setObjectName(QStringLiteral("teslaLoginDialog"));
    dialog_chrome::adopt(this);
    // The dialog deletes itself after closing, so code that waits for it must take the result from
    // the signal and not from the object.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(true);
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(16);
    auto* header = new QHBoxLayout();
    header->setSpacing(12);
    _icon = new QLabel(this);
    _icon->setFixedSize(32, 32);
    _icon->setAccessibleName(QString());
    header->addWidget(_icon, 0, Qt::AlignTop);
    _title = ui::label(QString(), ui::TextStyle::title, QString(), this);
    _title->setObjectName(QStringLiteral("teslaLoginTitle"));
    _title->setWordWrap(true);
    header->addWidget(_title, 1);
    column->addLayout(header);

    auto* scroll = _scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Its buttons take the focus; the area itself shows none, so Tab passes it by.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("scrollContent"));
    _bodyHolder = new QVBoxLayout(content);
    _bodyHolder->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    // The immediate call draws the first body from inside the constructor, so the icon, title,
    // scroll area and body holder must exist before this line.
    _subscription = state::ProviderScope::root().listen(
        teslaAuthProvider, [this](const TeslaAuthState*, const TeslaAuthState& next) { render(next); },
        {.fireImmediately = true});
    // The body says where the token is kept, so a new storage answer redraws it from the current
    // sign-in state. No immediate call is needed, as the listener above has just drawn it.
    _storageSubscription = state::ProviderScope::root().listen(
        teslaTokenStorageProvider,
        [this](const auto*, const auto&) { render(state::ProviderScope::root().read(teslaAuthProvider)); });
}

bool TeslaLoginPromptDialog::tokenInMemory() const {
    // Only a token the credential store is known to hold outlives the run: an answer not yet in, or a store
    // that could not say, is memory.
    const auto storage = state::ProviderScope::root().read(teslaTokenStorageProvider);
    return !storage.hasValue() || *storage.value() != TeslaTokenStorage::credentialStore;
}

// Replaces the whole body for the given state, then restores the focus and fits the dialog's
// height. One of three builders fills the body and returns the main button, which is placed last
// in the button row.
void TeslaLoginPromptDialog::render(const TeslaAuthState& state) {
    // Read before the old body goes, since hiding it can move the focus. The name is what carries
    // over, because the widget itself is replaced.
    QWidget* previousFocus = focusWidget();
    const QString previousName = previousFocus ? previousFocus->objectName() : QString();
    if (_body) {
        // Out of the dialog at once, deleted later: the rebuild may run inside one of its buttons' clicks.
        _body->hide();
        _body->setParent(nullptr);
        _body->deleteLater();
    }
    _body = new QWidget(_bodyHolder->parentWidget());
    auto* body = new QVBoxLayout(_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    _bodyHolder->addWidget(_body);

    // Made before the body because buildSignInBody() puts Later into the row ahead of the main
    // button.
    auto buttons = new QHBoxLayout();
    buttons->addStretch(1);
    QPushButton* primary = nullptr;
    // Signed in is tested first, so it wins over a status that still says logging in.
    if (state.isLoggedIn())
        primary = buildSignedInBody(body, state);
    else if (state.status == TeslaAuthStatus::loggingIn)
        primary = buildWorkingBody(body, state);
    else
        primary = buildSignInBody(body, buttons, state);
    if (primary) {
        // Enter never gives up a running sign-in by accident.
        primary->setDefault(state.status != TeslaAuthStatus::loggingIn || state.isLoggedIn());
        // An auto-default button becomes the default when it gets the focus, which would make a
        // focused Cancel answer to Enter after all.
        primary->setAutoDefault(primary->isDefault());
        buttons->addWidget(primary);
        body->addSpacing(4);
        body->addLayout(buttons);
    } else {
        // Without a main button the row never joins a parent layout, so nothing else would free
        // it.
        delete buttons;
    }
    body->addStretch(1);
    // Keep the keyboard inside the dialog across rebuilds.
    QWidget* focusTarget = primary;
    if (!focusTarget) focusTarget = _body->findChild<QLabel*>(QStringLiteral("teslaLoginWorking"));
    // With Later focused, a storage answer rebuilds the same body and the new Later gets the focus
    // back. Once a sign-in runs there is no Later, and the focus goes to Cancel. The test for an
    // empty name matters because a search with a null name matches any child.
    if (auto* same = _body->findChild<QWidget*>(previousName); same && !previousName.isEmpty())
        focusTarget = same;
    if (focusTarget) focusTarget->setFocus(Qt::OtherFocusReason);
    // The column scrolls only when it would not fit; otherwise the dialog grows with it.
    const int contentWidth = kWidth - 48;
    // The width leaves out the column's side margins, 24 + 24 = 48. heightForWidth() gives a
    // negative number when the height does not depend on the width, and the size hint is used
    // then.
    int needed = _body->heightForWidth(contentWidth);
    if (needed < 0) needed = _body->sizeHint().height();
    _scroll->setFixedHeight(std::min(needed, kMaxBodyHeight));
    // The layout must take in the new scroll height first, or sizeHint() could still answer for
    // the previous body.
    layout()->activate();
    resize(kWidth, sizeHint().height());
    // Every body has its own height: the dialog stays centred over the window.
    if (isVisible()) dialog_chrome::recentre(this);
}

void TeslaLoginPromptDialog::setHeader(IconKind icon, const QColor& color, const QString& title) {
    _icon->setPixmap(icons::icon(icon, color, 32).pixmap(32, 32));
    _title->setText(title);
    setWindowTitle(title);
    setAccessibleName(title);
}

// The label belongs to the current body and goes with it at the next render, so the returned
// pointer is for immediate setup and must not be kept.
QLabel* TeslaLoginPromptDialog::addParagraph(QVBoxLayout* body, const QString& text, bool strong) {
    auto* label = ui::label(text, strong ? ui::TextStyle::bodyStrong : ui::TextStyle::body, QString(), _body);
    label->setWordWrap(true);
    body->addWidget(label);
    return label;
}

// Reads the token without a test, so it may be called only for a state that is signed in.
QPushButton* TeslaLoginPromptDialog::buildSignedInBody(QVBoxLayout* body, const TeslaAuthState& state) {
    const AppLocalizations& m = AppLocalizations::of();
    // An earlier cancel is settled by now and must not be mentioned if the user is signed out
    // again later.
    _cancelledHere = false;
    setHeader(IconKind::checkCircle, AppTheme::current().successColor(), m.teslaLoginDialogTitleLoggedIn());
    addParagraph(body, m.teslaLoginLoggedInBody(state.token->remainingLabel()));
    auto* kept =
        addParagraph(body, tokenInMemory() ? m.teslaLoginTokenInMemory() : m.teslaLoginTokenInKeyring());
    kept->setObjectName(QStringLiteral("teslaLoginTokenStorage"));
    auto* done = ui::button(m.commonDone(), QStringLiteral("filled"), _body);
    done->setObjectName(QStringLiteral("teslaLoginDone"));
    connect(done, &QPushButton::clicked, this, [this] { pop(true); });
    return done;
}

// Shows either the spinner or, when the state carries an error, the error text. Both come with
// Cancel, which is returned as the main button although render() keeps it from being the default.
QPushButton* TeslaLoginPromptDialog::buildWorkingBody(QVBoxLayout* body, const TeslaAuthState& state) {
    const AppLocalizations& m = AppLocalizations::of();
    _cancelledHere = false;
    if (state.error) {
        // The window says the page cannot be reached: nothing is being waited for until it is back.
        setHeader(IconKind::warning, AppTheme::current().warningColor(), m.teslaLoginDialogTitleError());
        // Strong focus lets Tab reach the text, which otherwise takes only the mouse.
        addErrorBox(body, *state.error)->setFocusPolicy(Qt::StrongFocus);
    } else {
        setHeader(IconKind::search, AppTheme::current().accent(), m.teslaLoginDialogTitleWorking());
        auto* spinner = new CircularSpinner(32, _body);
        spinner->setAccessibleName(m.teslaLoginDialogTitleWorking());
        body->addWidget(spinner, 0, Qt::AlignHCenter);
        auto* working = addParagraph(body, m.teslaLoginWorking());
        working->setAlignment(Qt::AlignHCenter);
        working->setFocusPolicy(Qt::StrongFocus);
        working->setObjectName(QStringLiteral("teslaLoginWorking"));
    }
    // The sign-in window may show nothing useful (no network): the user can always give up here.
    auto* cancel = ui::button(m.commonCancel(), QStringLiteral("outlined"), _body);
    cancel->setObjectName(QStringLiteral("teslaLoginCancel"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        // Set before the call, because cancelling may redraw the dialog at once and
        // buildSignInBody() reads the flag to show its notice.
        _cancelledHere = true;
        controller().cancelLogin();
    });
    return cancel;
}

QLabel* TeslaLoginPromptDialog::addErrorBox(QVBoxLayout* body, const QString& text) {
    const AppTheme& theme = AppTheme::current();
    auto* box = new QLabel(text, _body);
    box->setObjectName(QStringLiteral("teslaLoginError"));
    box->setWordWrap(true);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // One error colour serves twice, at a tenth of its strength for the fill and in full for the
    // text.
    box->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 8px; "
                                      "padding: 10px 12px; }")
                           .arg(rgba(theme.scheme().error, 0.10), rgba(theme.scheme().error, 1.0)));
    body->addWidget(box);
    return box;
}

// Signed out or failed: why to sign in, the failure if any, Later and the sign-in itself.
QPushButton* TeslaLoginPromptDialog::buildSignInBody(QVBoxLayout* body, QHBoxLayout* buttons,
                                                     const TeslaAuthState& state) {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    // Only the error status counts as failed; an error text alone does not change the header or
    // the button.
    const bool failed = state.status == TeslaAuthStatus::error;
    if (failed)
        setHeader(IconKind::warning, theme.warningColor(), m.teslaLoginDialogTitleError());
    else
        setHeader(IconKind::lock, theme.scheme().onSurfaceVariant, m.teslaLoginDialogTitle());
    // The user's own Cancel ended the sign-in: the prompt says so rather than starting over unexplained.
    if (_cancelledHere && !failed) {
        auto* cancelled = addParagraph(body, m.teslaLoginCancelledNotice());
        cancelled->setObjectName(QStringLiteral("teslaLoginCancelled"));
    }
    // No count and a count of zero both leave the line out, while 3 shows it in strong type.
    if (_encryptedCount && *_encryptedCount > 0) {
        auto* count = addParagraph(body, m.teslaLoginPromptEncrypted(*_encryptedCount), true);
        count->setObjectName(QStringLiteral("teslaLoginCount"));
    }
    addParagraph(body, m.teslaLoginExplainP1());
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    const QString keyring = m.teslaLoginExplainP2();
#else
    // Here the token is kept by the Secret Service, not by either of the other systems' stores.
    const QString keyring = m.teslaLoginExplainP2Linux();
#endif
    // Without a credential store the token lives in memory for this run only, and the prompt says so.
    addParagraph(body, tokenInMemory() ? m.teslaLoginExplainP2Memory() : keyring)
        ->setObjectName(QStringLiteral("teslaLoginTokenStorage"));
    // A failure may come without a text, and then the header alone tells of it.
    if (failed && state.error) addErrorBox(body, *state.error);
    auto* later = ui::button(m.commonLater(), QStringLiteral("text"), _body);
    later->setObjectName(QStringLiteral("teslaLoginLater"));
    // Later must not take over the default role from the sign-in button when it gets the focus.
    later->setAutoDefault(false);
    connect(later, &QPushButton::clicked, this, [this] { pop(false); });
    buttons->addWidget(later);
    auto* signIn =
        ui::button(failed ? m.commonTryAgain() : m.teslaLoginButton(), QStringLiteral("filled"), _body);
    signIn->setObjectName(QStringLiteral("teslaLoginSignIn"));
    signIn->setIcon(icons::icon(IconKind::lockOpen, Qt::white, 18));
    // The click leaves the dialog open: the working body replaces this one when the listener hears
    // that the sign-in is running.
    connect(signIn, &QPushButton::clicked, this,
            [this] { async::fireAndForget(_login(), QStringLiteral("Tesla sign-in")); });
    return signIn;
}

// The result is stored first, because accept() leads straight into done(), which sends it.
void TeslaLoginPromptDialog::pop(bool loggedIn) {
    _result = TeslaLoginDialogResult{loggedIn};
    accept();
}

// Accepting and rejecting both pass through here, so Escape, a click on the barrier and the
// buttons share one way out. Any code but Accepted clears the result, and the caller then gets
// none.
void TeslaLoginPromptDialog::done(int code) {
    if (code != QDialog::Accepted) _result.reset();
    // A sign-in started here goes on when the prompt is dismissed: only the sign-in window's own close
    // or Cancel ends it.
    _subscription = {};
    // Both listeners go before the signal is sent, so a state change can no longer rebuild the
    // body of a closing dialog.
    _storageSubscription = {};
    // The flag is set before the signal, so a handler that closes the dialog again cannot send a
    // second answer.
    if (!_resolved) {
        _resolved = true;
        emit resolved(_result);
    }
    // Comes last because it hides the dialog, emits finished, which takes the barrier away, and
    // sets off the deletion on close.
    QDialog::done(code);
}

// Covers a dialog destroyed without being closed, for example along with its parent window. The
// coroutine in show() would otherwise wait for ever.
TeslaLoginPromptDialog::~TeslaLoginPromptDialog() {
    if (_resolved) return;
    _resolved = true;
    emit resolved(std::nullopt);
}

// The sign-in can outlast the dialog, so after the wait the object is reached through the guarded
// pointer alone. A sign-in that did not succeed leaves the dialog open for the listener to redraw.
QCoro::Task<void> TeslaLoginPromptDialog::_login() {
    QPointer<TeslaLoginPromptDialog> self(this);
    const bool signedIn = co_await controller().login();
    // A dialog already dismissed has sent its answer and is not accepted again.
    if (signedIn && self && self->isVisible()) self->pop(true);
}

QCoro::Task<std::optional<TeslaLoginDialogResult>> TeslaLoginPromptDialog::show(QWidget* context,
                                                                                std::optional<int> count) {
    // The prompt says where the token will be kept: the store is asked before it opens.
    QPointer<QWidget> guard(context);
    try {
        auto storage = state::futureOf(state::ProviderScope::root(), teslaTokenStorageProvider);
        // Only the waiting matters here: the value is dropped, and tokenInMemory() reads it from
        // the provider when the body is drawn.
        co_await std::move(storage);
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Tesla token storage unknown: ") +
                                  async::describeException(std::current_exception());
    }
    // Tells two cases apart: a caller that passed no widget still gets a dialog without a parent,
    // while one whose widget died during the wait gets none.
    if (context && !guard) co_return std::nullopt;
    // The parent is the top-level window, so the dialog survives if only the calling widget goes
    // away.
    auto* dialog = new TeslaLoginPromptDialog(count, context ? context->window() : nullptr);
    async::Completer<std::optional<TeslaLoginDialogResult>> closed;
    // Connected before the dialog opens, so no close can come too early to be heard.
    connect(dialog, &TeslaLoginPromptDialog::resolved, dialog,
            [closed](std::optional<TeslaLoginDialogResult> result) mutable { closed.complete(result); });
    if (QWidget* window = dialog->parentWidget()) {
        // Modal in effect, but a click beside it dismisses it.
        auto* barrier = new OutsideClickBarrier(window, dialog);
        // Hidden at once, because deleteLater() waits for the event loop and the window would stay
        // dimmed until then.
        connect(dialog, &QDialog::finished, barrier, [barrier] {
            barrier->hide();
            barrier->deleteLater();
        });
        // Removes the barrier when the dialog is destroyed without having emitted finished.
        connect(dialog, &QObject::destroyed, barrier, &QObject::deleteLater);
        // A modal dialog would block the clicks meant for the barrier.
        dialog->setModal(false);
        // The class's own static show() hides the inherited one, so the base has to be named.
        dialog->QDialog::show();
        // The render in the constructor skipped this step because the dialog was not yet visible.
        dialog_chrome::recentre(dialog);
        dialog->raise();
        dialog->activateWindow();
    } else {
        // With no window to cover there is no barrier, and the dialog stays modal.
        dialog->open();
    }
    co_return co_await closed.future();
}

TeslaLoginStatusChip::TeslaLoginStatusChip(QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("teslaLoginChip"));
    setCursor(Qt::PointingHandCursor);
    const AppLocalizations& m = AppLocalizations::of();
    _menu = new QMenu(this);
    _menu->setObjectName(QStringLiteral("teslaLoginChipMenu"));
    QAction* open = _menu->addAction(m.commonOpen());
    open->setData(QStringLiteral("view"));
    QAction* logout = _menu->addAction(m.teslaLoginLogOut());
    logout->setData(QStringLiteral("logout"));
    connect(open, &QAction::triggered, this, [this] { _openDialog(); });
    connect(logout, &QAction::triggered, this, [this] {
        controller().invalidate();
        render();
    });
    // When signed in, render() has attached the menu and a click opens that instead, so the
    // handler acts only for a signed-out user.
    connect(this, &QPushButton::clicked, this, [this] {
        if (!_signedIn) _openDialog();
    });
    _expiryTimer = new QTimer(this);
    _expiryTimer->setInterval(60000);
    // Once a minute (60000 ms) the expiry is checked. The redraw follows even if nothing expired,
    // because the remaining time on the chip changes without any state change.
    connect(_expiryTimer, &QTimer::timeout, this, [this] {
        controller().reconcileExpiry();
        render();
    });
    _expiryTimer->start();
    // The immediate call gives the chip its first look, and render() uses the menu, so the menu
    // must be built before this line.
    _subscription = state::ProviderScope::root().listen(
        teslaAuthProvider, [this](const TeslaAuthState*, const TeslaAuthState&) { render(); },
        {.fireImmediately = true});
}

void TeslaLoginStatusChip::render() {
    const AppLocalizations& m = AppLocalizations::of();
    const AppTheme& theme = AppTheme::current();
    const TeslaAuthState& state = state::ProviderScope::root().read(teslaAuthProvider);
    // Kept for the click handler, so that what a click does matches what the chip shows.
    _signedIn = state.isLoggedIn();
    const QColor color = _signedIn ? theme.successColor() : theme.accent();
    // The token is read only on the signed-in branch.
    const QString text =
        _signedIn ? m.teslaLoginChipLoggedIn(state.token->remainingLabel()) : m.teslaLoginChipLoggedOut();
    setText(ui::buttonText(text));
    setAccessibleName(text);
    setIcon(icons::icon(_signedIn ? IconKind::verified : IconKind::lockOpen, color, 16));
    // Passing null detaches the menu without deleting it: the chip owns it and attaches it again
    // at the next sign-in.
    setMenu(_signedIn ? _menu : nullptr);
    // One colour at four strengths: 0.08 for the fill, 1.0 for the text and the focus border, 0.35
    // for the normal border and 0.16 under the mouse.
    setStyleSheet(
        QStringLiteral("QPushButton#teslaLoginChip { background-color: %1; color: %2; border: 1px solid "
                       "%3; border-radius: 8px; padding: 4px 10px; }"
                       "QPushButton#teslaLoginChip:hover { background-color: %4; }"
                       "QPushButton#teslaLoginChip:focus { border: 2px solid %2; }"
                       "QPushButton#teslaLoginChip::menu-indicator { image: none; width: 0; }")
            .arg(rgba(color, 0.08), rgba(color, 1.0), rgba(color, 0.35), rgba(color, 0.16)));
}

// The dialog's answer is not needed, since a sign-in reaches the chip through its listener. The
// chip is passed as a guarded parameter so that it lives in the coroutine's own frame.
void TeslaLoginStatusChip::_openDialog() {
    async::fireAndForget(
        [](QPointer<QWidget> context) -> QCoro::Task<void> {
            co_await TeslaLoginPromptDialog::show(context);
        }(this),
        QStringLiteral("Tesla sign-in dialog"));
}

TeslaSidebarTitle::TeslaSidebarTitle(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("teslaSidebarTitle"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _label = ui::label(QString(), ui::TextStyle::small, QStringLiteral("secondary"), this);
    layout->addWidget(_label);
    // The label starts empty and the immediate call fills it, so it must exist before the
    // subscription is made.
    _subscription = state::ProviderScope::root().listen(
        teslaAuthProvider,
        [this](const TeslaAuthState*, const TeslaAuthState& next) {
            const AppLocalizations& m = AppLocalizations::of();
            _label->setText(next.isLoggedIn() ? m.sidebarTeslaAuthenticated() : m.sidebarTeslaSection());
        },
        {.fireImmediately = true});
}

QString TeslaSidebarTitle::text() const { return _label->text(); }
