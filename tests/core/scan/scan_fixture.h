/*
 * Builds a disk image with a Python script when needed and hands tests its path along with the
 * parsed JSON that describes it. The first call to fat32() does the work under a file lock, and
 * later calls in the same process return the same object. clipsWithStatus() filters that JSON and
 * so triggers the build itself. The two SHA-256 helpers return lowercase hex, so a digest of a
 * file and one of scattered extents can be compared as strings.
 */
#pragma once
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "source/block_source.h"
#include "store/clip_record.h"

// The FAT32 TeslaCam image of make_scan_fixture.py, built once per build folder and shared by the
// scan test binaries (a file lock keeps parallel builds apart).
namespace scan_fixture {

namespace fsys = std::filesystem;

struct Fixture {
    fsys::path image;
    nlohmann::json truth;
};

inline const Fixture& fat32() {
    // A static local is initialised once, even with several threads calling. If the lambda throws,
    // the next call tries again.
    static Fixture f = [] {
        fsys::path dir = fsys::path(VELMORA_FIXTURE_DIR) / "test-fixtures" / "scan-fat32";
        fsys::create_directories(dir);
        // A second process blocks in flock until the first has finished building, then finds the
        // result fresh and skips the script. O_CLOEXEC keeps the python child from inheriting the
        // descriptor.
        int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock the fixture folder");
        fsys::path script =
            fsys::path(VELMORA_SOURCE_DIR) / "tests" / "core" / "scan" / "make_scan_fixture.py";
        fsys::path truthFile = dir / "truth.json";
        // Editing the script makes it newer than truth.json and forces a rebuild; equal times
        // count as fresh.
        bool fresh =
            fsys::exists(truthFile) && fsys::last_write_time(truthFile) >= fsys::last_write_time(script);
        if (!fresh) {
            std::string cmd = "python3 '" + script.string() + "' '" + dir.string() + "'";
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture maker failed");
        }
        ::flock(lock, LOCK_UN);
        ::close(lock);
        Fixture fx;
        fx.image = dir / "teslacam_fat32.img";
        std::ifstream in(truthFile);
        fx.truth = nlohmann::json::parse(in);
        return fx;
    }();
    return f;
}

inline std::string hex(const unsigned char* d, unsigned int n) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        // High nibble first: 0xA7 gives "a7".
        s.push_back(h[d[i] >> 4]);
        s.push_back(h[d[i] & 15]);
    }
    return s;
}

inline std::string sha256File(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // gcount() matters for the last, short block: 2.5 MiB is hashed as 1, 1 and 0.5 MiB, and
        // the short read then ends the loop.
        EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    return hex(d, n);
}

inline std::string sha256Extents(const quintrel::source::BlockSource& src,
                                 const std::vector<quintrel::store::SourceExtent>& extents) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf;
    // Extents feed one digest in list order, so their order changes the result. A short read adds
    // only the bytes actually got.
    for (const auto& e : extents) {
        buf.resize(e.length);
        size_t got = src.readAt(e.sourceOffset, buf.data(), buf.size());
        EVP_DigestUpdate(ctx, buf.data(), got);
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    return hex(d, n);
}

inline std::vector<nlohmann::json> clipsWithStatus(const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (const auto& c : fat32().truth["clips"])
        if (c["status"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

inline quintrel::store::CameraPosition cameraOf(const nlohmann::json& truthClip) {
    auto c = quintrel::store::cameraFromFileName(truthClip["camera"].get<std::string>());
    return c ? *c : quintrel::store::CameraPosition::unknown;
}

}  // namespace scan_fixture
