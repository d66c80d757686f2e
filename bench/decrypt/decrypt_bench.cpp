// Decryption throughput of an encrypted clip read in order, as an export reads it. Prints MB/s of
// plaintext for a 256 MB clip read in 4 MB pieces (target: well above a fast USB drive's 300 MB/s).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/encrypted_clip.h"
#include "encrypted_fixture.h"

using namespace quintrel;

int main() {
    constexpr size_t kSize = 256u << 20;
    std::vector<uint8_t> plain(kSize);
    for (size_t i = 0; i < kSize; ++i) plain[i] = uint8_t(i * 2654435761u >> 24);
    std::memcpy(plain.data(),
                "\0\0\0\x18"
                "ftypisom",
                12);
    const auto car = testing::makeTestCar("5YJ3E7EB0KF000001");
    const auto key = testing::randomFileKey();
    const auto file = std::make_shared<std::vector<uint8_t>>(testing::encryptClip(plain, car, key));
    const auto source = std::make_shared<mp4::MemoryByteSource>(*file);
    const crypto::DecryptedClip clip(source, crypto::EncryptedHeader::read(*source), key);

    std::vector<uint8_t> piece(4u << 20);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < clip.size(); at += piece.size()) clip.readAt(at, piece.data(), piece.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("decrypt: %.0f MB/s (%zu MB in %.2f s)\n", kSize / 1e6 / seconds, kSize >> 20, seconds);
    return 0;
}
