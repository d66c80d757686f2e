#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/teslacam_fixtures.h"
#include "fs/volume_detector.h"
#include "source/file_block_source.h"

namespace velmora::testing {

// SHA-256 of the bytes of extents, read through the source.
inline std::string sha256OfExtents(const quintrel::source::BlockSource& src,
                                   const std::vector<quintrel::source::Extent>& extents) {
    std::vector<uint8_t> bytes;
    for (const auto& e : extents) {
        size_t at = bytes.size();
        bytes.resize(at + e.length);
        bytes.resize(at + src.readAt(e.sourceOffset, bytes.data() + at, e.length));
    }
    return sha256OfBytes(bytes.data(), bytes.size());
}

inline std::vector<quintrel::fs::FsEntry> walkAll(const quintrel::fs::FileSystem& fs,
                                                  quintrel::fs::WalkResult* result = nullptr) {
    std::vector<quintrel::fs::FsEntry> out;
    quintrel::fs::WalkResult r = fs.walk({}, [&](const quintrel::fs::FsEntry& e) {
        out.push_back(e);
        return true;
    });
    if (result) *result = r;
    return out;
}

// A scratch copy of a file in the build folder, for tests that damage an image.
inline std::string scratchCopy(const std::string& from, const std::string& name) {
    std::string dir = fixtureRoot() + "/scratch";
    std::filesystem::create_directories(dir);
    std::string to = dir + "/" + name;
    copySparse(from, to);
    return to;
}

inline void patchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readFileBytes(const std::string& path, uint64_t offset, size_t length) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> out(length);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    out.resize(static_cast<size_t>(f.gcount()));
    return out;
}

inline std::vector<uint8_t> le32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

}  // namespace velmora::testing
