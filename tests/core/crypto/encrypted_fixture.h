#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quintrel::testing {

// A test car: its P-256 key pair as the key stand-in holds it.
struct TestCar {
    std::string vin;
    std::string privateKeyPem;
    std::array<uint8_t, 65> publicKey{};
    std::array<uint8_t, 32> privateScalar{};
};

TestCar makeTestCar(const std::string& vin);
std::array<uint8_t, 16> randomFileKey();

// The stand-in's wrapping: AES-128-GCM under SHA-256(private scalar || key id)[0..16).
std::array<uint8_t, 44> wrapFileKey(const TestCar& car, uint32_t keyId,
                                    const std::array<uint8_t, 16>& fileKey);

struct EncryptOptions {
    uint32_t keyId = 7;
    uint64_t timestamp = 1767225600;
};

// The clip as the car writes it: 8192-byte header, then 4096-byte AES-128-CBC pages whose IVs are
// MD5(MD5(file key) || decimal page number, zero-padded to 32 bytes).
std::vector<uint8_t> encryptClip(const std::vector<uint8_t>& plain, const TestCar& car,
                                 const std::array<uint8_t, 16>& fileKey, const EncryptOptions& options = {});

// Big-endian writes into a header, for damaging one on purpose.
void putBe64(std::vector<uint8_t>& bytes, size_t offset, uint64_t value);

}  // namespace quintrel::testing
