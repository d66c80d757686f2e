#include "platform/token_store.h"

#if !defined(_WIN32) && !defined(__APPLE__)
#include <libsecret/secret.h>

#include <cstdlib>
#include <stdexcept>

namespace quintrel::platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.velmora.TeslaToken",
        SECRET_SCHEMA_NONE,
        {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

constexpr const char* kAccount = "tesla";

// libsecret's messages can name items, never secrets; they are dropped all the same.
void dropError(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

class SecretServiceTokenStore final : public TokenStore {
  public:
    void save(const StoredToken& token) override {
        GError* error = nullptr;
        const std::string text = TeslaTokenStore::encode(token);
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Velmora Tesla account",
                                       text.c_str(), nullptr, &error, "account", kAccount, nullptr);
        dropError(error);
        if (!ok) throw std::runtime_error("the Tesla access token could not be stored in the keyring");
    }
    std::optional<StoredToken> load() override {
        GError* error = nullptr;
        gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "account", kAccount, nullptr);
        dropError(error);
        if (!text) return std::nullopt;
        std::optional<StoredToken> token = TeslaTokenStore::decode(text);
        secret_password_free(text);
        return token;
    }
    void clear() override {
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "account", kAccount, nullptr);
        dropError(error);
    }
    const char* name() const override { return "secret-service"; }
};

}  // namespace

std::unique_ptr<TokenStore> makeSecretServiceTokenStore() {
    // Without a session bus libsecret would try to start one; the file store serves instead.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    dropError(error);
    if (!service) return nullptr;
    g_object_unref(service);
    return std::make_unique<SecretServiceTokenStore>();
}

}  // namespace quintrel::platform
#else
namespace quintrel::platform {
std::unique_ptr<TokenStore> makeSecretServiceTokenStore() { return nullptr; }
}  // namespace quintrel::platform
#endif
