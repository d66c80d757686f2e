/*
 * Checks the header of an encrypted clip and serves the body as plaintext at any offset. A header
 * is parsed first, then handed with the file and its key to the decrypting source, whose
 * constructor tries the key on the first page. Each body page is encrypted with AES-128-CBC on its
 * own, under an initialisation vector made from the key and the page number, so a read decrypts
 * just the pages it touches. Failures are thrown as EncryptedClipError.
 */
#include "crypto/encrypted_clip.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "export/sha256.h"
#include "mp4/endian.h"

namespace quintrel::crypto {
namespace {

std::array<uint8_t, 16> md5(const uint8_t* data, size_t size) {
    std::array<uint8_t, 16> out{};
    unsigned int length = 0;
    if (!EVP_Digest(data, size, out.data(), &length, EVP_md5(), nullptr) || length != out.size())
        throw EncryptedClipError("MD5 is not available");
    return out;
}

// Hashes a 32-byte block: the key's digest, then the page number as decimal text, filled up with
// zeros. Page 12 gives the characters '1' and '2' and 14 zero bytes. The cap of 16 keeps a longer
// number inside the block.
std::array<uint8_t, 16> ivFromDigest(const std::array<uint8_t, 16>& keyDigest, uint64_t page) {
    uint8_t input[32] = {};
    std::memcpy(input, keyDigest.data(), keyDigest.size());
    const std::string number = std::to_string(page);
    std::memcpy(input + 16, number.data(), std::min<size_t>(number.size(), 16));
    return md5(input, sizeof input);
}

// Frees the context also when a page throws. The pointer may be null after a failed allocation, so
// the user tests it.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

EncryptedHeader EncryptedHeader::read(const mp4::ByteSource& file) {
    std::vector<uint8_t> header(layout::kHeaderSize);
    if (file.size() < layout::kHeaderSize || !file.readExact(0, header.data(), header.size()))
        throw EncryptedClipError("the encrypted clip is shorter than its " +
                                 std::to_string(layout::kHeaderSize) + "-byte header");
    return parse(header.data(), file.size());
}

// The buffer must hold the whole 8192-byte header: the length check here is on the file, not on
// the buffer.
EncryptedHeader EncryptedHeader::parse(const uint8_t* h, uint64_t fileSize) {
    if (fileSize < layout::kHeaderSize)
        throw EncryptedClipError("the encrypted clip is shorter than its " +
                                 std::to_string(layout::kHeaderSize) + "-byte header");
    // The magic is not stored as such: the words at offsets 8 and 12 must give it when combined by
    // XOR.
    if ((mp4::be32(h + 8) ^ mp4::be32(h + 12)) != layout::kMagic)
        throw EncryptedClipError("the file does not carry the encrypted clip header");
    EncryptedHeader out;
    out.plainSize = mp4::be64(h);
    if (out.plainSize == 0) throw EncryptedClipError("the encrypted clip's header gives a size of 0 bytes");
    const uint64_t body = fileSize - layout::kHeaderSize;
    // A plaintext of 5000 bytes needs 2 pages, 8192 bytes. A body of 8192 to 12287 bytes is
    // accepted; from 12288 on, a whole page would be left over.
    const uint64_t needed = pagesFor(out.plainSize) * layout::kPageSize;
    // A size that is not the body's, rounded up to whole pages, is a header we cannot trust.
    if (out.plainSize > body || needed > body || body - needed >= layout::kPageSize)
        throw EncryptedClipError("the encrypted clip's header gives a size of " +
                                 std::to_string(out.plainSize) + " bytes, which does not fit its " +
                                 std::to_string(body) + " bytes of encrypted pages");
    out.keyId = mp4::be32(h + layout::kKeyIdOffset);
    std::memcpy(out.publicKey.data(), h + layout::kPublicKeyOffset, layout::kPublicKeySize);
    // 0x04 marks an uncompressed curve point, with both coordinates following it in the other 64
    // bytes.
    if (out.publicKey[0] != 0x04)
        throw EncryptedClipError("the encrypted clip's header holds no uncompressed public key");
    // The field has a fixed length and no terminating zero, so the length is passed.
    out.vin.assign(reinterpret_cast<const char*>(h + layout::kVinOffset), layout::kVinSize);
    if (!std::all_of(out.vin.begin(), out.vin.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }))
        throw EncryptedClipError("the encrypted clip's header holds no valid vehicle identification number");
    out.timestamp = mp4::be64(h + layout::kTimestampOffset);
    std::memcpy(out.wrappedKey.data(), h + layout::kWrappedKeyOffset, layout::kWrappedKeySize);
    return out;
}

// A parsed header's fields have fixed lengths, so they are hashed one after another without
// separators. The numbers are written high byte first, which gives the same name on any machine.
// Changing the order or a width changes every name.
std::string EncryptedHeader::identity() const {
    exporting::Sha256 hash;
    hash.update(vin.data(), vin.size());
    uint8_t numbers[12];
    for (int i = 0; i < 4; ++i) numbers[i] = uint8_t(keyId >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) numbers[4 + i] = uint8_t(timestamp >> (56 - 8 * i));
    hash.update(numbers, sizeof numbers);
    hash.update(publicKey.data(), publicKey.size());
    hash.update(wrappedKey.data(), wrappedKey.size());
    return exporting::Sha256::hex(hash.finish());
}

// Gives the same vector as decryptPages uses, but hashes the key on each call, where the class
// keeps the digest.
std::array<uint8_t, 16> pageIv(const FileKey& key, uint64_t page) {
    return ivFromDigest(md5(key.data(), key.size()), page);
}

// The header must be the one read from this same file. The members are all set before the body
// runs, because the trial read at its end already uses them.
DecryptedClip::DecryptedClip(std::shared_ptr<const mp4::ByteSource> file, const EncryptedHeader& header,
                             const FileKey& key)
    : _file(std::move(file)),
      _plainSize(header.plainSize),
      _key(key),
      _keyDigest(md5(key.data(), key.size())) {
    if (_file->size() < layout::kHeaderSize + EncryptedHeader::pagesFor(_plainSize) * layout::kPageSize)
        throw EncryptedClipError("the encrypted clip is shorter than its header says");
    // Every clip starts with its file-type box; anything else means the key is not this file's.
    uint8_t first[16];
    // With padding off, a wrong key gives garbage instead of an error, so the box type at bytes 4
    // to 7 is what tells. A clip with under 8 bytes of plaintext is refused too.
    if (readAt(0, first, sizeof first) < 8 || std::memcmp(first + 4, "ftyp", 4) != 0)
        throw EncryptedClipError("the key does not decrypt this clip");
}

// Reads the pages into out and decrypts them in place; out must have room for count whole pages.
// Page numbers count from the end of the header.
void DecryptedClip::decryptPages(uint64_t firstPage, uint64_t count, uint8_t* out) const {
    const size_t bytes = size_t(count * layout::kPageSize);
    if (!_file->readExact(layout::kHeaderSize + firstPage * layout::kPageSize, out, bytes))
        throw EncryptedClipError("the encrypted clip ends before its last page");
    // One context per call, so that concurrent reads share no cipher state.
    CipherContext c;
    if (!c.ctx) throw EncryptedClipError("AES is not available");
    for (uint64_t i = 0; i < count; ++i) {
        // The vector takes the page's number in the body, not its place in this batch, or a read
        // starting mid-file would decrypt wrongly.
        const auto iv = ivFromDigest(_keyDigest, firstPage + i);
        uint8_t* page = out + i * layout::kPageSize;
        int written = 0;
        int tail = 0;
        // Each page starts a new chain. Padding is off because pages are full: otherwise the last
        // block would be checked and cut as padding, and the total would not be 4096.
        if (!EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, _key.data(), iv.data()) ||
            !EVP_CIPHER_CTX_set_padding(c.ctx, 0) ||
            !EVP_DecryptUpdate(c.ctx, page, &written, page, int(layout::kPageSize)) ||
            !EVP_DecryptFinal_ex(c.ctx, page + written, &tail) || written + tail != int(layout::kPageSize))
            throw EncryptedClipError("a page of the encrypted clip cannot be decrypted");
    }
}

// Returns fewer bytes than asked at the end of the plaintext, and 0 from there on. The filling of
// the last page is never handed out.
size_t DecryptedClip::readAt(uint64_t offset, void* buffer, size_t length) const {
    if (offset >= _plainSize || length == 0) return 0;
    length = size_t(std::min<uint64_t>(length, _plainSize - offset));
    // Limits the working buffer to 256 pages, 1 MiB, however long the read is.
    constexpr uint64_t kPagesPerRead = 256;
    auto* out = static_cast<uint8_t*>(buffer);
    std::vector<uint8_t> pages;
    size_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t firstPage = at / layout::kPageSize;
        const uint64_t lastPage = (offset + length - 1) / layout::kPageSize;
        const uint64_t count = std::min(kPagesPerRead, lastPage - firstPage + 1);
        pages.resize(size_t(count * layout::kPageSize));
        decryptPages(firstPage, count, pages.data());
        // Only the first round can start inside a page. Reading 5000 bytes at offset 5000 decrypts
        // pages 1 and 2, skips 904 bytes and takes 5000 of the 7288 left.
        const uint64_t skip = at - firstPage * layout::kPageSize;
        const size_t take = size_t(std::min<uint64_t>(length - done, pages.size() - skip));
        std::memcpy(out + done, pages.data() + skip, take);
        done += take;
    }
    return done;
}

}  // namespace quintrel::crypto
