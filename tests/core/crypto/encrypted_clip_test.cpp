/*
 * Encrypts real and trimmed video clips in memory and checks that reading them back gives the
 * original bytes. The path is the same throughout: the encryption helper builds a file image, the
 * header is parsed from it, and a clip object made from source, header and file key serves
 * plaintext reads. An image is an 8192-byte header followed by encrypted 4096-byte pages, the last
 * one padded, so the tests concentrate on page boundaries, the stated plaintext size, damaged
 * headers and wrong keys.
 */
#include "crypto/encrypted_clip.h"

#include <gtest/gtest.h>

#include <random>

#include "encrypted_fixture.h"
#include "media_fixtures.h"

namespace quintrel::crypto {
namespace {
namespace fx = testing::fixtures;
using testing::encryptClip;
using testing::makeTestCar;
using testing::randomFileKey;

const testing::TestCar& car() {
    // Built once on first use, so the tests encrypt for the same car and can compare header fields
    // with it later.
    static const auto c = makeTestCar("5YJ3E7EB0KF000001");
    return c;
}

std::vector<uint8_t> readAll(const mp4::ByteSource& s) {
    std::vector<uint8_t> out(s.size());
    // A short read is reported but does not stop the test; the buffer still comes back at full
    // size.
    EXPECT_EQ(s.readAt(0, out.data(), out.size()), out.size());
    return out;
}

std::shared_ptr<mp4::MemoryByteSource> memory(const std::vector<uint8_t>& bytes) {
    return std::make_shared<mp4::MemoryByteSource>(bytes);
}

struct Fixture {
    std::vector<uint8_t> plain;
    FileKey key;
    std::vector<uint8_t> file;
};

Fixture encrypted(std::vector<uint8_t> plain) {
    // The argument is moved from here, so the next line must encrypt f.plain and not plain.
    Fixture f{std::move(plain), randomFileKey(), {}};
    f.file = encryptClip(f.plain, car(), f.key);
    return f;
}

// Returns the message raised while parsing the header or constructing the clip, or an empty string
// when both succeed. It reads no plaintext, so an error seen through it was found on opening.
// Exceptions of other types pass through to the test.
std::string errorOf(const std::vector<uint8_t>& file, const FileKey& key) {
    try {
        const auto source = memory(file);
        DecryptedClip clip(source, EncryptedHeader::read(*source), key);
        return "";
    } catch (const EncryptedClipError& e) {
        return e.what();
    }
}

TEST(EncryptedClip, DecryptsRealClipsByteExact) {
    for (const auto& path : {fx::h264Clip(), fx::hevcClip(), fx::faststartClip()}) {
        SCOPED_TRACE(path.filename().string());
        auto f = encrypted(fx::readFile(path));
        ASSERT_NE(f.plain.size() % 4096, 0u) << "the fixture should end in a padded page";
        const auto source = memory(f.file);
        const auto header = EncryptedHeader::read(*source);
        EXPECT_EQ(header.plainSize, f.plain.size());
        EXPECT_EQ(header.vin, car().vin);
        EXPECT_EQ(header.keyId, 7u);
        EXPECT_EQ(header.timestamp, 1767225600u);
        EXPECT_TRUE(std::equal(header.publicKey.begin(), header.publicKey.end(), car().publicKey.begin()));
        DecryptedClip clip(source, header, f.key);
        EXPECT_EQ(readAll(clip), f.plain);
    }
}

TEST(EncryptedClip, ReadsAtAnyOffsetMatchThePlaintext) {
    auto f = encrypted(fx::readFile(fx::h264Clip()));
    const auto source = memory(f.file);
    DecryptedClip clip(source, EncryptedHeader::read(*source), f.key);
    // The fixed seed repeats the same offsets and lengths on every run, so a failure can be
    // reproduced.
    std::mt19937 random(42);
    // The fixed reads aim at page edges. Offset 4095 with length 8194 takes the last byte of page
    // 0, all of pages 1 and 2 and the first byte of page 3. The read of 10 bytes at the final byte
    // must return 1. The last entry needs a clip of at least 5000 bytes, or its offset would wrap.
    std::vector<std::pair<uint64_t, size_t>> reads = {{0, 1},
                                                      {4095, 2},
                                                      {4096, 4096},
                                                      {4095, 8194},
                                                      {f.plain.size() - 1, 10},
                                                      {f.plain.size() - 5000, 5000}};
    for (int i = 0; i < 50; ++i) reads.push_back({random() % f.plain.size(), size_t(random() % 20000 + 1)});
    for (const auto& [offset, length] : reads) {
        std::vector<uint8_t> got(length);
        const size_t n = clip.readAt(offset, got.data(), length);
        // Reads are cut at the plaintext end, not at the end of the padded page. The offsets lie
        // inside the clip, so the subtraction cannot wrap.
        const size_t expected = std::min<uint64_t>(length, f.plain.size() - offset);
        ASSERT_EQ(n, expected) << offset;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(n), f.plain.begin() + long(offset))) << offset;
    }
    uint8_t byte;
    EXPECT_EQ(clip.readAt(f.plain.size(), &byte, 1), 0u);
}

TEST(EncryptedClip, PlaintextOfWholePagesNeedsNoPadding) {
    auto plain = fx::readFile(fx::h264Clip());
    plain.resize(3 * 4096);
    auto f = encrypted(plain);
    // Three full pages add exactly 12288 bytes to the header, 20480 in total; an extra padding
    // page would show up here.
    EXPECT_EQ(f.file.size(), 8192u + 3 * 4096);
    const auto source = memory(f.file);
    EXPECT_EQ(readAll(DecryptedClip(source, EncryptedHeader::read(*source), f.key)), plain);
}

TEST(EncryptedClip, FilesThatDoNotParseGiveClearErrors) {
    const auto f = encrypted(fx::readFile(fx::h264Clip()));
    // Length of the encrypted pages alone, which is the largest plaintext size they can hold; one
    // more byte must be refused.
    const size_t body = f.file.size() - 8192;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* error;
    };
    // The first eight bytes hold the plaintext size in big-endian order. A size of 100 needs one
    // page, so it is refused for leaving pages over, just as a size beyond the pages is. The
    // all-ones size would wrap to a small number if it were rounded up to a page by plain
    // addition.
    const std::vector<Case> cases = {
        {"truncated header", [](auto& b) { b.resize(5000); }, "shorter than its 8192-byte header"},
        {"magic", [](auto& b) { b[9] ^= 1; }, "does not carry the encrypted clip header"},
        {"size larger than the pages", [&](auto& b) { testing::putBe64(b, 0, body + 1); }, "does not fit"},
        {"size far smaller than the pages", [&](auto& b) { testing::putBe64(b, 0, 100); }, "does not fit"},
        {"size of zero", [](auto& b) { testing::putBe64(b, 0, 0); }, "size of 0 bytes"},
        {"huge size", [](auto& b) { testing::putBe64(b, 0, ~0ull); }, "does not fit"},
        {"last page cut", [](auto& b) { b.resize(b.size() - 4096); }, "does not fit"},
        {"public key", [](auto& b) { b[4100] = 0x02; }, "no uncompressed public key"},
        {"vin", [](auto& b) { b[4170] = '\n'; }, "vehicle identification number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        auto bytes = f.file;
        c.damage(bytes);
        // An image that opens without error yields an empty string, in which the expected text is
        // not found, so that fails as well.
        EXPECT_NE(errorOf(bytes, f.key).find(c.error), std::string::npos) << errorOf(bytes, f.key);
    }
}

TEST(EncryptedClip, AWrongKeyIsRefusedNotDecryptedIntoGarbage) {
    const auto f = encrypted(fx::readFile(fx::h264Clip()));
    // Shows that the right key opens this file, so the refusals below come from the key alone.
    EXPECT_EQ(errorOf(f.file, f.key), "");
    auto wrong = f.key;
    // A single flipped bit must be enough. Header parsing takes no key, so the refusal comes from
    // the clip's constructor.
    wrong[0] ^= 0x80;
    EXPECT_EQ(errorOf(f.file, wrong), "the key does not decrypt this clip");
    EXPECT_EQ(errorOf(f.file, randomFileKey()), "the key does not decrypt this clip");
}

TEST(EncryptedClip, IdentityNamesTheWrappedKey) {
    const auto plain = fx::readFile(fx::h264Clip());
    const auto key = randomFileKey();
    const auto a = encryptClip(plain, car(), key);
    const auto b = encryptClip(plain, car(), key);  // wrapped again with a fresh nonce
    // The memory source is gone after this statement while the header is used further down, so the
    // header must not refer back to it.
    const auto ha = EncryptedHeader::read(*memory(a));
    EXPECT_EQ(ha.identity(), EncryptedHeader::read(*memory(a)).identity());
    // Clip, car and file key are the same in both images; only the wrapping differs, and that
    // alone must change the identity.
    EXPECT_NE(ha.identity(), EncryptedHeader::read(*memory(b)).identity());
    EXPECT_EQ(ha.identity().size(), 64u);
}

}  // namespace
}  // namespace quintrel::crypto
