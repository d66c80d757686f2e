#include "platform/token_store.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"
#include "platform/private_file.h"

namespace quintrel::platform {
namespace {

// The token of this run when no credential store took it; it dies with the process. The lock
// guards these fields only and is never held across a call into the credential store, which can
// wait on the desktop (an unlock prompt) for as long as the user takes.
struct MemoryToken {
    std::mutex mutex;
    std::optional<StoredToken> token;
    // Set once the credential store refused a save, so that the application says where the token is.
    bool refused = false;
    // Counts saves and clears: the last one begun has the last word on the fields above.
    uint64_t generation = 0;
};

MemoryToken& tokenInMemory() {
    static MemoryToken m;
    return m;
}

// The credential store, connected once for the process; null when there is none. Never destroyed:
// a worker may still be inside it while the process exits.
TokenStore* platformStore() {
    static TokenStore* const store = [] {
        if (auto made = makeCredentialManagerTokenStore()) return made.release();
        return makeSecretServiceTokenStore().release();
    }();
    return store;
}

// A token that earlier versions wrote in the clear must not outlive this one.
void removeFormerFile() {
    std::error_code ec;
    std::filesystem::remove(TeslaTokenStore::formerFile(), ec);
}

// Keeps the token where this system keeps tokens: the credential store, else this run's memory.
void keep(MemoryToken& m, const StoredToken& token, uint64_t generation) {
    bool stored = false;
    bool refused = false;
    if (TokenStore* store = platformStore()) {
        try {
            store->save(token);
            stored = true;
        } catch (const std::runtime_error&) {
            // A locked or refusing keyring: the sign-in still holds for this run.
            refused = true;
        }
    }
    std::lock_guard lock(m.mutex);
    if (m.generation != generation) return;
    if (stored) {
        m.token.reset();
        m.refused = false;
        return;
    }
    if (refused) m.refused = true;
    m.token = token;
}

uint64_t begin(MemoryToken& m) {
    std::lock_guard lock(m.mutex);
    return ++m.generation;
}

// The token an earlier version left in its file moves to where this one keeps tokens, so that an
// update does not sign the user out; the file goes either way.
void adoptFormerFile(MemoryToken& m) {
    std::error_code ec;
    if (!std::filesystem::exists(TeslaTokenStore::formerFile(), ec)) return;
    const auto text = readSmallFile(TeslaTokenStore::formerFile(), 2 * TeslaTokenStore::kMaxTokenBytes);
    removeFormerFile();
    const auto token = text ? TeslaTokenStore::decode(*text) : std::nullopt;
    if (!token || token->jwt.size() > TeslaTokenStore::kMaxTokenBytes) return;
    uint64_t generation = 0;
    {
        std::lock_guard lock(m.mutex);
        if (m.token) return;
        generation = ++m.generation;
    }
    keep(m, *token, generation);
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
    keep(m, token, begin(m));
}

std::optional<StoredToken> TeslaTokenStore::load() {
    MemoryToken& m = tokenInMemory();
    adoptFormerFile(m);
    {
        std::lock_guard lock(m.mutex);
        if (m.token) return m.token;
    }
    if (TokenStore* store = platformStore()) return store->load();
    return std::nullopt;
}

void TeslaTokenStore::clear() {
    removeFormerFile();
    MemoryToken& m = tokenInMemory();
    {
        std::lock_guard lock(m.mutex);
        ++m.generation;
        m.token.reset();
    }
    if (TokenStore* store = platformStore()) store->clear();
}

TokenStorage TeslaTokenStore::storage() {
    TokenStore* store = platformStore();
    MemoryToken& m = tokenInMemory();
    std::lock_guard lock(m.mutex);
    if (m.refused || m.token) return TokenStorage::memory;
    return store ? TokenStorage::credentialStore : TokenStorage::memory;
}

}  // namespace quintrel::platform
