/*
 * Keeps the access token in the Windows Credential Manager as one generic credential whose blob is
 * the encoded JSON. Built elsewhere, the factory returns null, and platformStore() then turns to
 * the Secret Service.
 */
#include "platform/token_store.h"

#ifdef _WIN32
#include <wincred.h>
#include <windows.h>

#include <stdexcept>

namespace quintrel::platform {
namespace {

constexpr const wchar_t* kTarget = L"Velmora/TeslaToken";

class CredentialManagerTokenStore final : public TokenStore {
  public:
    void save(const StoredToken& token) override {
        std::string text = TeslaTokenStore::encode(token);
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = const_cast<wchar_t*>(kTarget);
        // CredWriteW refuses a blob above a limit far below kMaxTokenBytes; save then throws, and
        // keep() holds the token in memory for this run.
        credential.CredentialBlobSize = DWORD(text.size());
        credential.CredentialBlob = reinterpret_cast<LPBYTE>(text.data());
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        credential.UserName = const_cast<wchar_t*>(L"tesla");
        const BOOL ok = CredWriteW(&credential, 0);
        // Wiped before the check, so the throw leaves no plain token in this buffer.
        SecureZeroMemory(text.data(), text.size());
        if (!ok)
            throw std::runtime_error("the Tesla access token could not be stored in the Credential Manager");
    }
    std::optional<StoredToken> load() override {
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &credential)) return std::nullopt;
        // The blob carries no terminator, so its size sets the length; the copy must come before
        // CredFree.
        std::string text(reinterpret_cast<const char*>(credential->CredentialBlob),
                         credential->CredentialBlobSize);
        CredFree(credential);
        return TeslaTokenStore::decode(text);
    }
    void clear() override { CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0); }
    const char* name() const override { return "credential-manager"; }
};

}  // namespace

std::unique_ptr<TokenStore> makeCredentialManagerTokenStore() {
    return std::make_unique<CredentialManagerTokenStore>();
}

}  // namespace quintrel::platform
#else
namespace quintrel::platform {
std::unique_ptr<TokenStore> makeCredentialManagerTokenStore() { return nullptr; }
}  // namespace quintrel::platform
#endif
