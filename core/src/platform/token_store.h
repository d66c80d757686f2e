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

// A file of the core's data folder that only the user may read.
std::unique_ptr<TokenStore> makeFileTokenStore(std::filesystem::path file);
// The desktop's Secret Service; null when no session bus offers one.
std::unique_ptr<TokenStore> makeSecretServiceTokenStore();
// The Windows Credential Manager; null elsewhere.
std::unique_ptr<TokenStore> makeCredentialManagerTokenStore();

// The store this system uses: the platform's credential store when there is one, else the file.
class TeslaTokenStore {
  public:
    static constexpr size_t kMaxTokenBytes = 64 * 1024;
    // Throws std::runtime_error for an empty token or one longer than kMaxTokenBytes.
    static void save(const StoredToken& token);
    static std::optional<StoredToken> load();
    static void clear();

    static std::filesystem::path fallbackFile();

    // The token as stored: JSON of the jwt and its expiry.
    static std::string encode(const StoredToken& token);
    static std::optional<StoredToken> decode(const std::string& text);
};

}  // namespace quintrel::platform
