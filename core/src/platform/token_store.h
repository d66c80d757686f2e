#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quintrel::platform {

struct StoredToken {
    std::string jwt;
    int64_t expiresAtSeconds = 0;
};

// Where the Tesla access token is kept. Errors never carry the token.
class TokenStore {
  public:
    virtual ~TokenStore() = default;
    // Throws std::runtime_error when the token cannot be stored.
    virtual void save(const StoredToken& token) = 0;
    // nullopt when none is stored or what is stored cannot be read.
    virtual std::optional<StoredToken> load() = 0;
    virtual void clear() = 0;
    virtual const char* name() const = 0;
};

// The desktop's Secret Service; null when no session bus offers one.
std::unique_ptr<TokenStore> makeSecretServiceTokenStore();
// The Windows Credential Manager; null elsewhere.
std::unique_ptr<TokenStore> makeCredentialManagerTokenStore();

enum class TokenStorage { credentialStore, memory };

// The store this system uses: the platform's credential store when there is one; else, and when that
// store refuses a save, the process's memory for this run only. The token is never written to a file.
class TeslaTokenStore {
  public:
    static constexpr size_t kMaxTokenBytes = 64 * 1024;
    // Throws std::runtime_error for an empty token or one longer than kMaxTokenBytes.
    static void save(const StoredToken& token);
    static std::optional<StoredToken> load();
    static void clear();
    // Where the next save keeps the token, or where the last one kept it.
    static TokenStorage storage();

    // Where earlier versions left the token in the clear; the first load moves it to this store.
    static std::filesystem::path formerFile();

    // The token as stored: JSON of the jwt and its expiry.
    static std::string encode(const StoredToken& token);
    static std::optional<StoredToken> decode(const std::string& text);
};

}  // namespace quintrel::platform
