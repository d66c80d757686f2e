/*
 * Declares a streaming SHA-256 whose object owns its digest context; copying is deleted because
 * two copies would free the same one.
 */
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

namespace quintrel::exporting {

// SHA-256 through OpenSSL's EVP interface.
class Sha256 {
  public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    Digest finish();

    static std::string hex(const Digest& digest);

  private:
    evp_md_ctx_st* _ctx;
};

}  // namespace quintrel::exporting
