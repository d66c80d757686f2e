#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mp4/byte_source.h"
#include "source/block_source.h"

namespace quintrel::exporting {

struct CopyReport {
    uint64_t bytes = 0;
    uint32_t piecesVerified = 0;
};

// Byte-exact copies. The source range is copied in large pieces; every piece of the written file is
// read back and its SHA-256 compared with the SHA-256 of the same piece of the source, and the copy
// counts only when all agree. The pieces are hashed on several threads while the copy goes on, so
// verifying costs little more than copying.
class VerifiedCopier {
  public:
    static constexpr size_t kPiece = 4u << 20;

    // The same bytes as a read-only image file's ranges, for copies the kernel makes itself.
    struct DirectSource {
        int fd = -1;
        std::vector<source::Extent> extents;
    };

    // Throws std::runtime_error ("IO error: ...") on a read, write or verification failure. With a
    // direct source the bytes go by copy_file_range where the file systems allow it, else as below.
    static CopyReport copy(const mp4::ByteSource& from, int toFd,
                           const std::optional<DirectSource>& direct = std::nullopt);

    // SHA-256 of a file's bytes from its start, read through the descriptor.
    static std::string hashFile(int fd, uint64_t& bytes);
};

}  // namespace quintrel::exporting
