#include "platform/token_store.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"
#include "platform/private_file.h"

namespace quintrel::platform {
namespace {

// The token of this run when no credential store took it; it dies with the process.
struct MemoryToken {
    std::mutex mutex;
    std::optional<StoredToken> token;
    // Set once the credential store refused a save, so that the application says where the token is.
    bool refused = false;
};

MemoryToken& tokenInMemory() {
    static MemoryToken m;
    return m;
}

std::unique_ptr<TokenStore> platformStore() {
    if (auto store = makeCredentialManagerTokenStore()) return store;
    return makeSecretServiceTokenStore();
}

// A token that earlier versions wrote in the clear must not outlive this one.
void removeFormerFile() {
    std::error_code ec;
    std::filesystem::remove(TeslaTokenStore::formerFile(), ec);
}

// The token an earlier version left in its file moves to where this one keeps tokens, so that an
// update does not sign the user out; the file goes either way. The caller holds m.mutex.
void adoptFormerFile(MemoryToken& m) {
    std::error_code ec;
    if (!std::filesystem::exists(TeslaTokenStore::formerFile(), ec)) return;
    const auto text = readSmallFile(TeslaTokenStore::formerFile(), 2 * TeslaTokenStore::kMaxTokenBytes);
    removeFormerFile();
    const auto token = text ? TeslaTokenStore::decode(*text) : std::nullopt;
    if (!token || token->jwt.size() > TeslaTokenStore::kMaxTokenBytes || m.token) return;
    if (auto store = platformStore()) {
        try {
            store->save(*token);
            return;
        } catch (const std::runtime_error&) {
            m.refused = true;
        }
    }
    m.token = token;
}

}  // namespace

std::filesystem::path TeslaTokenStore::formerFile() { return dataDirectory() / "tesla_token.json"; }

std::string TeslaTokenStore::encode(const StoredToken& token) {
    return nlohmann::json{{"jwt", token.jwt}, {"expiresAtSeconds", token.expiresAtSeconds}}.dump();
}

std::optional<StoredToken> TeslaTokenStore::decode(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto jwt = json.find("jwt");
    const auto expiry = json.find("expiresAtSeconds");
    if (jwt == json.end() || !jwt->is_string() || jwt->get<std::string>().empty()) return std::nullopt;
    if (expiry == json.end() || !expiry->is_number_integer()) return std::nullopt;
    return StoredToken{jwt->get<std::string>(), expiry->get<int64_t>()};
}

void TeslaTokenStore::save(const StoredToken& token) {
    if (token.jwt.empty()) throw std::runtime_error("the Tesla access token is empty");
    // What is saved must load again: the stores read back far less than a megabyte.
    if (token.jwt.size() > kMaxTokenBytes)
        throw std::runtime_error("the Tesla access token is too long: " + std::to_string(token.jwt.size()) +
                                 " bytes, at most " + std::to_string(kMaxTokenBytes) + " are kept");
    removeFormerFile();
    MemoryToken& m = tokenInMemory();
    std::lock_guard lock(m.mutex);
    if (auto store = platformStore()) {
        try {
            store->save(token);
            m.token.reset();
            m.refused = false;
            return;
        } catch (const std::runtime_error&) {
            // A locked or refusing keyring: the sign-in still holds for this run.
            m.refused = true;
        }
    }
    m.token = token;
}

std::optional<StoredToken> TeslaTokenStore::load() {
    MemoryToken& m = tokenInMemory();
    std::lock_guard lock(m.mutex);
    adoptFormerFile(m);
    if (m.token) return m.token;
    if (auto store = platformStore()) return store->load();
    return std::nullopt;
}

void TeslaTokenStore::clear() {
    removeFormerFile();
    MemoryToken& m = tokenInMemory();
    std::lock_guard lock(m.mutex);
    m.token.reset();
    if (auto store = platformStore()) store->clear();
}

TokenStorage TeslaTokenStore::storage() {
    MemoryToken& m = tokenInMemory();
    std::lock_guard lock(m.mutex);
    if (m.refused || m.token) return TokenStorage::memory;
    return platformStore() ? TokenStorage::credentialStore : TokenStorage::memory;
}

}  // namespace quintrel::platform
