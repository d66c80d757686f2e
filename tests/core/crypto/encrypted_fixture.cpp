/*
 * Builds encrypted clips for tests with OpenSSL. A key pair is made for a car, a random file key
 * is wrapped under that car's private scalar, and the clip is encrypted page by page with the file
 * key, behind a header that carries the wrapped key. A reader can recover the file key only with
 * the same car's scalar and the key id stored in the header.
 */
#include "encrypted_fixture.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace quintrel::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

std::array<uint8_t, 16> md5(const uint8_t* data, size_t size) {
    std::array<uint8_t, 16> out{};
    unsigned int n = 0;
    check(EVP_Digest(data, size, out.data(), &n, EVP_md5(), nullptr) == 1, "md5");
    return out;
}

void putBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace

// Writes over existing bytes and never grows the vector, so at + 8 must lie within it. 5000 is
// 0x1388: six bytes 00, then 13 88.
void putBe64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (56 - 8 * i));
}

TestCar makeTestCar(const std::string& vin) {
    TestCar car;
    car.vin = vin;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "keygen");
    size_t n = 0;
    check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, car.publicKey.data(),
                                          car.publicKey.size(), &n) == 1 &&
              n == 65,
          "public key");
    BIGNUM* d = nullptr;
    check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "private key");
    // Pads with leading zeros, so a scalar with a zero top byte still fills all 32 bytes that
    // wrapFileKey hashes.
    check(BN_bn2binpad(d, car.privateScalar.data(), 32) == 32, "scalar");
    BN_clear_free(d);
    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "pem");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
    car.privateKeyPem.assign(data, size_t(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return car;
}

std::array<uint8_t, 16> randomFileKey() {
    std::array<uint8_t, 16> k{};
    check(RAND_bytes(k.data(), int(k.size())) == 1, "rand");
    return k;
}

std::array<uint8_t, 44> wrapFileKey(const TestCar& car, uint32_t keyId,
                                    const std::array<uint8_t, 16>& fileKey) {
    uint8_t material[36];
    std::memcpy(material, car.privateScalar.data(), 32);
    for (int i = 0; i < 4; ++i) material[32 + i] = uint8_t(keyId >> (24 - 8 * i));
    uint8_t digest[32];
    unsigned int n = 0;
    check(EVP_Digest(material, sizeof material, digest, &n, EVP_sha256(), nullptr) == 1, "sha256");
    std::array<uint8_t, 44> out{};
    // The result is laid out as a 12-byte nonce, 16 bytes of ciphertext and a 16-byte tag: 12 + 16
    // + 16 = 44.
    check(RAND_bytes(out.data(), 12) == 1, "nonce");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // AES-128 takes just the first 16 of the 32 digest bytes as its key.
    check(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, digest, out.data()) == 1, "gcm init");
    check(EVP_EncryptUpdate(ctx, out.data() + 12, &len, fileKey.data(), 16) == 1 && len == 16, "gcm");
    check(EVP_EncryptFinal_ex(ctx, out.data() + 28, &len) == 1, "gcm final");
    // The tag exists only after the final call, which adds no bytes in GCM, so offset 28 is still
    // free.
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 28) == 1, "gcm tag");
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::vector<uint8_t> encryptClip(const std::vector<uint8_t>& plain, const TestCar& car,
                                 const std::array<uint8_t, 16>& fileKey, const EncryptOptions& options) {
    std::vector<uint8_t> out(8192, 0);
    putBe64(out, 0, plain.size());
    uint8_t salt[4];
    check(RAND_bytes(salt, 4) == 1, "rand");
    const uint32_t a =
        (uint32_t(salt[0]) << 24) | (uint32_t(salt[1]) << 16) | (uint32_t(salt[2]) << 8) | salt[3];
    putBe32(out, 8, a);
    putBe32(out, 12, a ^ 0x3C81B7F5u);
    putBe32(out, 4096, options.keyId);
    // The fields follow each other without gaps: 4100 + 65 = 4165, + 17 = 4182, + 8 = 4190. The
    // VIN must have at least 17 characters, because 17 are read.
    std::memcpy(out.data() + 4100, car.publicKey.data(), 65);
    std::memcpy(out.data() + 4165, car.vin.data(), 17);
    putBe64(out, 4182, options.timestamp);
    const auto wrapped = wrapFileKey(car, options.keyId, fileKey);
    std::memcpy(out.data() + 4190, wrapped.data(), wrapped.size());

    const auto keyDigest = md5(fileKey.data(), fileKey.size());
    // Rounds up: 5000 bytes give 2 pages, the second with 904 bytes of clip and zeros after them.
    // An empty clip gives the header alone.
    const size_t pages = (plain.size() + 4095) / 4096;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (size_t p = 0; p < pages; ++p) {
        uint8_t page[4096] = {};
        const size_t take = std::min<size_t>(4096, plain.size() - p * 4096);
        std::memcpy(page, plain.data() + p * 4096, take);
        uint8_t ivInput[32] = {};
        std::memcpy(ivInput, keyDigest.data(), 16);
        const std::string number = std::to_string(p);
        std::memcpy(ivInput + 16, number.data(), number.size());
        const auto iv = md5(ivInput, 32);
        uint8_t cipher[4096 + 16];
        int len = 0;
        int tail = 0;
        check(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, fileKey.data(), iv.data()) == 1,
              "cbc init");
        // A page is a whole number of AES blocks. With padding on, each would grow to 4112 bytes
        // and fail the length check below.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        check(EVP_EncryptUpdate(ctx, cipher, &len, page, 4096) == 1, "cbc");
        check(EVP_EncryptFinal_ex(ctx, cipher + len, &tail) == 1 && len + tail == 4096, "cbc final");
        out.insert(out.end(), cipher, cipher + 4096);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

}  // namespace quintrel::testing
