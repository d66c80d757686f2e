#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mp4/byte_source.h"

namespace quintrel::crypto {

// Our reading of the car's encrypted clip layout, kept in one place so that a real file can
// correct it: every integer big-endian, the key fields packed from offset 4096.
namespace layout {
inline constexpr uint64_t kHeaderSize = 8192;
inline constexpr uint64_t kPageSize = 4096;
inline constexpr uint32_t kMagic = 0x3C81B7F5;
inline constexpr size_t kKeyIdOffset = 4096;
inline constexpr size_t kPublicKeyOffset = 4100;
inline constexpr size_t kPublicKeySize = 65;
inline constexpr size_t kVinOffset = 4165;
inline constexpr size_t kVinSize = 17;
inline constexpr size_t kTimestampOffset = 4182;
inline constexpr size_t kWrappedKeyOffset = 4190;
inline constexpr size_t kWrappedKeySize = 44;
inline constexpr size_t kFileKeySize = 16;
}  // namespace layout

using FileKey = std::array<uint8_t, layout::kFileKeySize>;

// A file that is not an encrypted clip we can read, or whose key does not open it.
class EncryptedClipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct EncryptedHeader {
    uint64_t plainSize = 0;
    uint32_t keyId = 0;
    std::array<uint8_t, layout::kPublicKeySize> publicKey{};
    std::string vin;
    uint64_t timestamp = 0;
    std::array<uint8_t, layout::kWrappedKeySize> wrappedKey{};

    // Parses and checks the header against the file's length; throws EncryptedClipError.
    static EncryptedHeader read(const mp4::ByteSource& file);
    static EncryptedHeader parse(const uint8_t* header, uint64_t fileSize);

    // Names the wrapped key: equal for copies of one file, so a key is asked for once.
    std::string identity() const;

    static uint64_t pagesFor(uint64_t plainSize) {
        return (plainSize + layout::kPageSize - 1) / layout::kPageSize;
    }
};

// The initialisation vector of body page n.
std::array<uint8_t, 16> pageIv(const FileKey& key, uint64_t page);

// The plaintext of an encrypted clip, decrypted page by page as it is read. Safe for concurrent
// reads. Throws EncryptedClipError when the key does not open the file.
class DecryptedClip final : public mp4::ByteSource {
  public:
    DecryptedClip(std::shared_ptr<const mp4::ByteSource> file, const EncryptedHeader& header,
                  const FileKey& key);

    uint64_t size() const override { return _plainSize; }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override;
    std::string describe() const override { return _file->describe() + " (decrypted)"; }

  private:
    void decryptPages(uint64_t firstPage, uint64_t count, uint8_t* out) const;

    std::shared_ptr<const mp4::ByteSource> _file;
    uint64_t _plainSize;
    FileKey _key;
    std::array<uint8_t, 16> _keyDigest{};
};

}  // namespace quintrel::crypto
