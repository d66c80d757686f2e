/*
 * Holds the Tesla sign-in state and keeps it in step with a stored token. At start the controller
 * restores a saved token; login() gets a new one from the web view host, shows it at once and
 * saves it in the background. Writes to the store pass through one queue, _persist(), so a save
 * and a later clear cannot overtake each other. Rejected tokens are remembered for the
 * controller's life, and restore, login and queued saves check that set before they use a token.
 */
#include "providers/tesla_auth_provider.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include "async/fire_and_forget.h"
#include "core_api.h"

const state::Provider<std::shared_ptr<TeslaTokenStore>> teslaTokenStoreProvider(
    QStringLiteral("teslaTokenStore"), [](state::Ref&) -> std::shared_ptr<TeslaTokenStore> {
        return std::make_shared<KeychainTeslaTokenStore>();
    });

const state::FutureProvider<TeslaTokenStorage> teslaTokenStorageProvider(
    QStringLiteral("teslaTokenStorage"), [](state::Ref ref) -> QCoro::Task<TeslaTokenStorage> {
        return ref.read(teslaTokenStoreProvider)->storage();
    });

const state::Provider<std::shared_ptr<TeslaLoginWebViewHost>> teslaLoginWebViewHostProvider(
    QStringLiteral("teslaLoginWebViewHost"), [](state::Ref&) -> std::shared_ptr<TeslaLoginWebViewHost> {
        return std::make_shared<UnavailableTeslaLoginWebViewHost>();
    });

const state::NotifierProvider<TeslaAuthController> teslaAuthProvider(QStringLiteral("teslaAuth"), [] {
    return std::make_shared<TeslaAuthController>();
});

const state::FutureProviderFamily<qint32, QString> encryptedUndecryptedCountProvider(
    QStringLiteral("encryptedUndecryptedCount"),
    [](state::Ref, QString projectId) -> QCoro::Task<qint32> {
        // A failure is logged and becomes 0, so to a caller it looks the same as a project with
        // nothing left to decrypt.
        try {
            co_return co_await core_api::getEncryptedUndecryptedCount(core_api::ProjectId(projectId));
        } catch (...) {
            qDebug().noquote() << QStringLiteral("encryptedUndecryptedCount(%1) failed: %2")
                                      .arg(projectId, async::describeException(std::current_exception()));
            co_return 0;
        }
    },
    state::Lifetime::keepAlive);

QCoro::Task<void> KeychainTeslaTokenStore::save(TeslaToken token) {
    // The expiry is stored in whole seconds since the epoch, so load() gives it back in UTC
    // without its milliseconds.
    co_await core_api::saveTeslaToken(token.jwt(), token.expiresAt().toSecsSinceEpoch());
}

QCoro::Task<std::optional<TeslaToken>> KeychainTeslaTokenStore::load() {
    const auto record = co_await core_api::loadTeslaToken();
    if (!record) co_return std::nullopt;
    co_return TeslaToken(record->jwt, QDateTime::fromSecsSinceEpoch(record->expiresAtSeconds, Qt::UTC));
}

QCoro::Task<void> KeychainTeslaTokenStore::clear() { co_await core_api::clearTeslaToken(); }

QCoro::Task<TeslaTokenStorage> KeychainTeslaTokenStore::storage() {
    const auto storage = co_await core_api::getTeslaTokenStorage();
    // Anything other than the credential store is reported as memory.
    co_return storage == core_bridge::TeslaTokenStorage::credentialStore ? TeslaTokenStorage::credentialStore
                                                                         : TeslaTokenStorage::memory;
}

namespace {

// Waits for the earlier operation to end and ignores how it ended; its own caller gets that error.
// The first operation finds a default-made, invalid future and starts without waiting.
QCoro::Task<void> afterPrevious(
    async::SharedFuture<void> previous, std::shared_ptr<TeslaTokenStore> store,
    std::function<QCoro::Task<void>(std::shared_ptr<TeslaTokenStore>)> operation) {
    if (previous.isValid()) {
        try {
            co_await previous;
        } catch (...) {
        }
    }
    co_await operation(std::move(store));
}

// Makes the link the queue waits on: it ends when the operation ends, but never carries its error.
QCoro::Task<void> swallowed(async::SharedFuture<void> future) {
    try {
        co_await future;
    } catch (...) {
    }
}

// Completes from a zero timer, so the caller goes on only after control has returned to the event
// loop.
QCoro::Task<void> nextTurn() {
    async::Completer<void> turn;
    QTimer::singleShot(0, QCoreApplication::instance(), [turn]() mutable { turn.complete(); });
    co_await turn.future();
}

QCoro::Task<void> awaitShared(async::SharedFuture<void> future) { co_await future; }

// For background work whose failure has no one to act on it.
QCoro::Task<void> ignoringErrors(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

}  // namespace

TeslaAuthState TeslaAuthController::build() {
    // The task runs up to its first wait right here, and keeping it as a shared future lets
    // several callers wait for the same restore through restored().
    _restored = async::SharedFuture<void>(_restore());
    return TeslaAuthState::loggedOutState();
}

QCoro::Task<void> TeslaAuthController::_persist(
    std::function<QCoro::Task<void>(std::shared_ptr<TeslaTokenStore>)> operation) {
    // Built before the first wait so that operations queue in the order they were asked for.
    auto store = ref().read(teslaTokenStoreProvider);
    async::SharedFuture<void> next(afterPrevious(_persistChain, std::move(store), std::move(operation)));
    // The chain keeps the swallowed form while the caller gets the raw one. If a save fails and a
    // clear is queued behind it, the save's caller sees the error and the clear still runs.
    _persistChain = async::SharedFuture<void>(swallowed(next));
    return awaitShared(next);
}

// Comparing and clearing form one queued operation, so no other queued save can slip in between,
// and a newer token with a different jwt is left alone.
QCoro::Task<void> TeslaAuthController::clearIfHolding(QString jwt) {
    return _persist([jwt](std::shared_ptr<TeslaTokenStore> store) -> QCoro::Task<void> {
        const auto stored = co_await store->load();
        if (stored && stored->jwt() == jwt) co_await store->clear();
    });
}

QCoro::Task<void> TeslaAuthController::_restore() {
    // build() sets the first state only once this returns control.
    co_await nextTurn();
    try {
        auto store = ref().read(teslaTokenStoreProvider);
        const auto stored = co_await store->load();
        if (!stored || !mounted()) co_return;
        // An expired token is also removed from the store, but only if the store still holds that
        // same one.
        if (!stored->isValid()) {
            co_await clearIfHolding(stored->jwt());
            co_return;
        }
        // A login may have begun or finished, or the token been rejected, while the load waited;
        // the restored token must not overwrite that.
        if (state().status == TeslaAuthStatus::loggedOut && !isRejected(*stored))
            setState(TeslaAuthState::loggedIn(*stored));
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Tesla token restore failed: ") +
                                  async::describeException(std::current_exception());
    }
}

// Only asks the host to stop. The state changes later, when the captureToken() call that login()
// waits on comes back.
void TeslaAuthController::cancelLogin() {
    if (state().status != TeslaAuthStatus::loggingIn) return;
    ref().read(teslaLoginWebViewHostProvider)->cancelCapture();
}

// Resolves to true only when this call signed in. A second call during a running sign-in gets
// false at once and does not join the first.
QCoro::Task<bool> TeslaAuthController::login() {
    if (state().status == TeslaAuthStatus::loggingIn) co_return false;
    // Must be taken before the next line replaces the state, since a cancelled sign-in goes back
    // to this token.
    const std::optional<TeslaToken> previous = state().validToken();
    setState(TeslaAuthState::loggingInState());
    TeslaLoginResult result;
    auto host = ref().read(teslaLoginWebViewHostProvider);
    // While the window shows that the page cannot be reached, the prompt says so instead of waiting.
    host->setNoticeListener([this, alive = std::weak_ptr<int>(_alive)](std::optional<QString> notice) {
        // The listener belongs to the host, which may outlive the controller, so the weak pointer
        // is tested before this is used. A notice that comes after the sign-in ended is ignored.
        if (alive.expired() || state().status != TeslaAuthStatus::loggingIn) return;
        setState(TeslaAuthState{TeslaAuthStatus::loggingIn, {}, std::move(notice)});
    });
    try {
        result = co_await host->captureToken();
        // Removed on both the normal and the failing path, so the host keeps no listener from a
        // finished sign-in.
        host->setNoticeListener(nullptr);
    } catch (...) {
        host->setNoticeListener(nullptr);
        setState(TeslaAuthState::failed(async::describeException(std::current_exception())));
        co_return false;
    }
    if (!mounted()) co_return false;
    switch (result.outcome) {
        case TeslaLoginOutcome::success: {
            if (result.token && isRejected(*result.token)) {
                setState(TeslaAuthState::loggedOutState());
                co_return false;
            }
            // A success without a token counts as signed in, but there is nothing to save.
            if (!result.token) {
                setState(TeslaAuthState{TeslaAuthStatus::loggedIn, {}, {}});
                co_return true;
            }
            const TeslaToken token = *result.token;
            setState(TeslaAuthState::loggedIn(token));
            // Not awaited: login() reports success without waiting for the store, and a failed
            // save leaves the user signed in for this run.
            async::fireAndForget(
                ignoringErrors(
                    _persist([rejected = _rejectedJwts, token, ref = ref()](
                                 std::shared_ptr<TeslaTokenStore> store) mutable -> QCoro::Task<void> {
                        // The save may have waited behind other operations, and the token may have
                        // been rejected meanwhile. The lambda holds the set itself and not the
                        // controller, so it sees later rejections without needing this.
                        if (rejected->contains(token.jwt())) co_return;
                        // The error is held back so that the storage provider is invalidated
                        // whether or not the save worked, and only then thrown on.
                        std::exception_ptr failure;
                        try {
                            co_await store->save(token);
                        } catch (...) {
                            failure = std::current_exception();
                        }
                        // A credential store that refused the token leaves it in memory: the dialog says so.
                        if (ref.mounted()) ref.invalidate(teslaTokenStorageProvider);
                        if (failure) std::rethrow_exception(failure);
                    })),
                QStringLiteral("Save Tesla token"));
            co_return true;
        }
        case TeslaLoginOutcome::cancelled:
            // Checked again, because the earlier token may have expired or been rejected while the
            // window was open.
            if (previous && previous->isValid() && !isRejected(*previous))
                setState(TeslaAuthState::loggedIn(*previous));
            else
                setState(TeslaAuthState::loggedOutState());
            co_return false;
        case TeslaLoginOutcome::unavailable:
            setState(TeslaAuthState::failed(result.message.value_or(
                QStringLiteral("No embedded browser is available for Tesla login."))));
            co_return false;
        case TeslaLoginOutcome::error:
            setState(TeslaAuthState::failed(result.message.value_or(QStringLiteral("Tesla login failed."))));
            co_return false;
    }
    co_return false;
}

QCoro::Task<bool> TeslaAuthController::ensureAuthenticated() {
    if (state().validToken()) co_return true;
    co_return co_await login();
}

// Signs out at once and clears whatever token the store holds when the operation's turn comes. The
// token is not marked as rejected, so the same one may be used again.
void TeslaAuthController::invalidate() {
    setState(TeslaAuthState::loggedOutState());
    async::fireAndForget(
        ignoringErrors(_persist([](std::shared_ptr<TeslaTokenStore> store) { return store->clear(); })),
        QStringLiteral("Clear Tesla token"));
}

QCoro::Task<void> TeslaAuthController::rejectCredential(std::optional<TeslaToken> token) {
    if (!token) co_return;
    // Goes into the set before the first wait, so a save of this token still in the queue finds it
    // and writes nothing.
    _rejectedJwts->insert(token->jwt());
    // A rejection that arrives late, for an older token, does not sign out a newer one.
    if (state().token && state().token->jwt() == token->jwt()) setState(TeslaAuthState::loggedOutState());
    try {
        co_await clearIfHolding(token->jwt());
    } catch (...) {
        qDebug().noquote() << QStringLiteral("Tesla rejected credential persistence failed");
    }
}

// Time passing does not change the state by itself; this call turns an outdated sign-in into a
// signed-out state.
void TeslaAuthController::reconcileExpiry() {
    if (state().status == TeslaAuthStatus::loggedIn && !state().validToken())
        setState(TeslaAuthState::loggedOutState());
}
