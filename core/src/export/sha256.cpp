/*
 * Feeds bytes into one OpenSSL digest context and renders the 32-byte result as lowercase hex;
 * updates may come in any number, then one finish, after which the context takes no more data.
 */
#include "export/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quintrel::exporting {

Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx || EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when the constructor throws, so the context is freed here;
        // freeing null is harmless.
        EVP_MD_CTX_free(_ctx);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(_ctx); }

void Sha256::update(const void* data, size_t size) {
    if (size && EVP_DigestUpdate(_ctx, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

Sha256::Digest Sha256::finish() {
    Digest d{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(_ctx, d.data(), &n) != 1 || n != d.size())
        throw std::runtime_error("SHA-256 failed");
    return d;
}

std::string Sha256::hex(const Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : digest) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace quintrel::exporting
