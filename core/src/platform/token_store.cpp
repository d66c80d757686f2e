#include "platform/token_store.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"
#include "platform/private_file.h"

namespace quintrel::platform {
namespace {

class FileTokenStore final : public TokenStore {
  public:
    explicit FileTokenStore(std::filesystem::path file) : _file(std::move(file)) {}

    void save(const StoredToken& token) override {
        writePrivateFileAtomically(_file, TeslaTokenStore::encode(token));
    }
    std::optional<StoredToken> load() override {
        const auto text = readSmallFile(_file);
        return text ? TeslaTokenStore::decode(*text) : std::nullopt;
    }
    void clear() override {
        std::error_code ec;
        std::filesystem::remove(_file, ec);
    }
    const char* name() const override { return "file"; }

  private:
    std::filesystem::path _file;
};

std::unique_ptr<TokenStore> platformStore() {
    if (auto store = makeCredentialManagerTokenStore()) return store;
    return makeSecretServiceTokenStore();
}

}  // namespace

std::unique_ptr<TokenStore> makeFileTokenStore(std::filesystem::path file) {
    return std::make_unique<FileTokenStore>(std::move(file));
}

std::filesystem::path TeslaTokenStore::fallbackFile() { return dataDirectory() / "tesla_token.json"; }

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
    auto file = makeFileTokenStore(fallbackFile());
    if (auto store = platformStore()) {
        store->save(token);
        // No copy stays behind in the file once the credential store holds the token.
        file->clear();
        return;
    }
    file->save(token);
}

std::optional<StoredToken> TeslaTokenStore::load() {
    if (auto store = platformStore())
        if (auto token = store->load()) return token;
    return makeFileTokenStore(fallbackFile())->load();
}

void TeslaTokenStore::clear() {
    if (auto store = platformStore()) store->clear();
    makeFileTokenStore(fallbackFile())->clear();
}

}  // namespace quintrel::platform
