#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <memory>
#include <optional>

#include "async/shared_future.h"
#include "models/tesla_token.h"
#include "services/tesla/tesla_login_web_view_host.h"
#include "state/family.h"
#include "state/future_provider.h"
#include "state/notifier_provider.h"
#include "state/provider.h"

// Where the token is kept: the system's credential store, or, where there is none (or it refused the
// token), the core's memory for this run only.
enum class TeslaTokenStorage { credentialStore, memory };

// Where the token outlives a run; the core keeps it in the system's credential store.
class TeslaTokenStore {
  public:
    virtual ~TeslaTokenStore() = default;
    virtual QCoro::Task<void> save(TeslaToken token) = 0;
    virtual QCoro::Task<std::optional<TeslaToken>> load() = 0;
    virtual QCoro::Task<void> clear() = 0;
    // Where a token saved now is kept (or where the last one was kept).
    virtual QCoro::Task<TeslaTokenStorage> storage() = 0;
};

class KeychainTeslaTokenStore : public TeslaTokenStore {
  public:
    QCoro::Task<void> save(TeslaToken token) override;
    QCoro::Task<std::optional<TeslaToken>> load() override;
    QCoro::Task<void> clear() override;
    QCoro::Task<TeslaTokenStorage> storage() override;
};

extern const state::Provider<std::shared_ptr<TeslaTokenStore>> teslaTokenStoreProvider;
// Read anew after every save; the sign-in dialog says which of the two holds the token.
extern const state::FutureProvider<TeslaTokenStorage> teslaTokenStorageProvider;
// The views put the desktop sign-in window in at start-up.
extern const state::Provider<std::shared_ptr<TeslaLoginWebViewHost>> teslaLoginWebViewHostProvider;

class TeslaAuthController : public state::Notifier<TeslaAuthState> {
  public:
    TeslaAuthController() = default;

    QCoro::Task<bool> login();
    // Gives up a sign-in in progress: its window closes and the state goes back as after a closed window.
    void cancelLogin();
    QCoro::Task<bool> ensureAuthenticated();
    void invalidate();
    QCoro::Task<void> rejectCredential(std::optional<TeslaToken> token);
    void reconcileExpiry();

    // Serialises every store operation in request order; one failure never blocks the next.
    QCoro::Task<void> _persist(std::function<QCoro::Task<void>(std::shared_ptr<TeslaTokenStore>)> operation);
    // Resolves once the restore at start has run (for callers that must not race it).
    async::SharedFuture<void> restored() const { return _restored; }

  protected:
    TeslaAuthState build() override;

  private:
    QCoro::Task<void> _restore();
    QCoro::Task<void> clearIfHolding(QString jwt);
    bool isRejected(const TeslaToken& token) const { return _rejectedJwts->contains(token.jwt()); }

    async::SharedFuture<void> _persistChain;
    async::SharedFuture<void> _restored;
    // Shared with queued saves, which look again right before they write. Never stored.
    std::shared_ptr<QSet<QString>> _rejectedJwts = std::make_shared<QSet<QString>>();
    // Lets the sign-in host's notices reach a controller only while it lives.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

extern const state::NotifierProvider<TeslaAuthController> teslaAuthProvider;

// The project's encrypted clips not yet decrypted; 0 when the core cannot say.
extern const state::FutureProviderFamily<qint32, QString> encryptedUndecryptedCountProvider;
