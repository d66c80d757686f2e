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

GHashTable* accountAttributes() { return secret_attributes_build(schema(), "account", kAccount, nullptr); }

// One connection to the Secret Service for every call of the process.
class SecretServiceTokenStore final : public TokenStore {
  public:
    explicit SecretServiceTokenStore(SecretService* service) : _service(service) {}
    ~SecretServiceTokenStore() override { g_object_unref(_service); }
    SecretServiceTokenStore(const SecretServiceTokenStore&) = delete;
    SecretServiceTokenStore& operator=(const SecretServiceTokenStore&) = delete;

    void save(const StoredToken& token) override {
        GError* error = nullptr;
        const std::string text = TeslaTokenStore::encode(token);
        GHashTable* attributes = accountAttributes();
        SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
        const gboolean ok =
            secret_service_store_sync(_service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                      "Velmora Tesla account", value, nullptr, &error);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        dropError(error);
        if (!ok) throw std::runtime_error("the Tesla access token could not be stored in the keyring");
    }
    std::optional<StoredToken> load() override {
        GError* error = nullptr;
        GHashTable* attributes = accountAttributes();
        SecretValue* value = secret_service_lookup_sync(_service, schema(), attributes, nullptr, &error);
        g_hash_table_unref(attributes);
        dropError(error);
        if (!value) return std::nullopt;
        const gchar* text = secret_value_get_text(value);
        std::optional<StoredToken> token = text ? TeslaTokenStore::decode(text) : std::nullopt;
        secret_value_unref(value);
        return token;
    }
    void clear() override {
        GError* error = nullptr;
        GHashTable* attributes = accountAttributes();
        secret_service_clear_sync(_service, schema(), attributes, nullptr, &error);
        g_hash_table_unref(attributes);
        dropError(error);
    }
    const char* name() const override { return "secret-service"; }

  private:
    SecretService* _service;
};

}  // namespace

std::unique_ptr<TokenStore> makeSecretServiceTokenStore() {
    // Without a session bus libsecret would try to start one; the token then stays in memory.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    // A bare proxy connects even when nothing on the bus provides the service; a session proves that
    // one answers, so the sign-in never promises a keyring that is not there.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    dropError(error);
    if (!service) return nullptr;
    if (!secret_service_get_session_algorithms(service)) {
        g_object_unref(service);
        return nullptr;
    }
    return std::make_unique<SecretServiceTokenStore>(service);
}

}  // namespace quintrel::platform
#else
namespace quintrel::platform {
std::unique_ptr<TokenStore> makeSecretServiceTokenStore() { return nullptr; }
}  // namespace quintrel::platform
#endif
