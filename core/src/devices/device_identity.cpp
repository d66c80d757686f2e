/*
 * Derives three values from a snapshot of a block device: a generation number that follows the
 * medium's present state, an identity that survives replugging, and a signed text showing that
 * this process issued a selection for a path. The first and the last cover the device number,
 * size, disk sequence and sampled sectors, while the identity uses just the size and a masked
 * first sector. Verifying takes a new snapshot, issues the authority again and compares the two
 * texts, so no table of issued authorities is kept.
 */
#include "devices/device_identity.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "export/sha256.h"

namespace quintrel::devices {

namespace {

using exporting::Sha256;

// Writes the number lowest byte first whatever the machine's own order: 0x0102 becomes 02 01 and
// six zero bytes.
void addNumber(Sha256& h, uint64_t v) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    h.update(bytes, sizeof bytes);
}

std::string sampleDigest(const platform::DeviceSnapshot& s) {
    Sha256 h;
    // The lengths fix where one sample ends and the next starts; without them "ab" + "c" and "a" +
    // "bc" would give the same digest.
    addNumber(h, s.firstSectors.size());
    h.update(s.firstSectors.data(), s.firstSectors.size());
    addNumber(h, s.lastSectors.size());
    h.update(s.lastSectors.data(), s.lastSectors.size());
    return Sha256::hex(h.finish());
}

const std::array<uint8_t, 32>& processKey() {
    static std::array<uint8_t, 32> key{};
    static std::once_flag once;
    // The key lives in memory alone, so authorities die with the process. When the lambda throws,
    // call_once leaves the flag unset and the next call tries again.
    std::call_once(once, [] {
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
            throw std::runtime_error("cannot make a selection key");
    });
    return key;
}

std::string mac(const std::string& payload) {
    const auto& key = processKey();
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), out, sizeof out,
                   &length))
        throw std::runtime_error("cannot sign a selection");
    static const char* hex = "0123456789abcdef";
    std::string text;
    // SHA-256 gives 32 bytes, hence 64 lowercase hex digits.
    for (size_t i = 0; i < length; ++i) {
        text.push_back(hex[out[i] >> 4]);
        text.push_back(hex[out[i] & 15]);
    }
    return text;
}

// path, device number, size, disk sequence and sampled sectors, separated by NUL bytes.
std::string authorityPayload(const std::string& path, const platform::DeviceSnapshot& s) {
    std::string p = "sel1";
    for (const std::string& part : {path, std::to_string(s.deviceNumber), std::to_string(s.size),
                                    std::to_string(s.diskSequence), sampleDigest(s)}) {
        // A path cannot contain a NUL byte, so two different sets of parts cannot run together
        // into the same payload.
        p.push_back('\0');
        p += part;
    }
    return p;
}

}  // namespace

int64_t sourceGeneration(const platform::DeviceSnapshot& s) {
    Sha256 h;
    addNumber(h, s.deviceNumber);
    addNumber(h, s.size);
    addNumber(h, s.diskSequence);
    std::string samples = sampleDigest(s);
    h.update(samples.data(), samples.size());
    auto d = h.finish();
    uint64_t v = 0;
    // Takes the first eight digest bytes, highest first; the mask below clears the top bit so that
    // the signed result is not negative.
    for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
    return static_cast<int64_t>(v & 0x7fffffffffffffffull);
}

std::string mediaIdentity(const platform::DeviceSnapshot& s) {
    std::vector<uint8_t> first(s.firstSectors.begin(),
                               s.firstSectors.begin() + std::min<size_t>(512, s.firstSectors.size()));
    // exFAT keeps its dirty flag and percentage in use in the boot sector.
    if (first.size() == 512 && std::memcmp(first.data() + 3, "EXFAT   ", 8) == 0) {
        // Cleared in the copy, so that mounting or filling the card does not turn it into another
        // drive.
        first[106] = first[107] = 0;
        first[112] = 0;
    }
    Sha256 h;
    h.update(first.data(), first.size());
    // RawSessions::begin compares this text with the one stored in the project, so a change to its
    // form or input makes stored projects mismatch.
    return "v1:" + std::to_string(s.size) + ":" + Sha256::hex(h.finish());
}

std::string issueSelectionAuthority(const std::string& path, const platform::DeviceSnapshot& snapshot) {
    const std::string payload = authorityPayload(path, snapshot);
    // Device number 2049 with sequence 7 gives "sel1.2049.7." and 64 hex digits. Path, size and
    // samples enter through the MAC alone.
    return "sel1." + std::to_string(snapshot.deviceNumber) + "." + std::to_string(snapshot.diskSequence) +
           "." + mac(payload);
}

platform::DeviceSnapshot snapshotPath(const std::string& path) {
    if (platform::deviceKind(path) != platform::DeviceKind::blockDevice)
        throw std::runtime_error(std::string(kSelectionUnavailable) + ": " + path + " is not a drive");
    // Opened without O_EXCL, so a drive that is mounted or held elsewhere can still be sampled.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw std::runtime_error(std::string(kSelectionUnavailable) + ": cannot open " + path);
    try {
        return platform::snapshotDevice(fd.get());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(kSelectionUnavailable) + ": " + e.what());
    }
}

std::string verifySelectionAuthority(const std::string& path, const std::string& authority) {
    // Turns away foreign text before the drive is touched.
    if (authority.rfind("sel1.", 0) != 0) throw std::runtime_error(kFreshSelectionRequired);
    const auto snapshot = snapshotPath(path);
    const std::string expected = issueSelectionAuthority(path, snapshot);
    // The lengths must match first, because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. It takes the same time wherever the texts differ.
    if (authority.size() != expected.size() ||
        CRYPTO_memcmp(authority.data(), expected.data(), expected.size()) != 0)
        throw std::runtime_error(kFreshSelectionRequired);
    // Comes from the same snapshot that was just checked, so the identity belongs to the device
    // the authority was verified for.
    return mediaIdentity(snapshot);
}

}  // namespace quintrel::devices
