#pragma once
#include <cstdint>

#include "export/sha256.h"
#include "mp4/byte_source.h"

namespace quintrel::exporting {

struct CopyReport {
    uint64_t bytes = 0;
    Sha256::Digest digest{};  // of the source bytes, taken as they were copied
};

// Byte-exact copies whose proof is what the destination's medium holds: the source is read once in
// large pieces (the kernel reading ahead) and hashed on the way, and after the copy is flushed it is
// read back past the page cache and hashed again.
class VerifiedCopier {
  public:
    static constexpr size_t kPiece = 8u << 20;

    // Copies all of `from` into the empty file toFd, straight to the medium where its file system
    // takes direct writes. Throws std::runtime_error ("IO error: ...") on a read or write failure.
    static CopyReport copy(const mp4::ByteSource& from, int toFd);

    // Flushes the file to its medium and reads it back from there (direct reads, or its cached pages
    // dropped first where the file system takes no direct reads). Throws
    // std::runtime_error ("IO error: ...") unless the medium holds exactly the copied bytes.
    static void confirmOnMedium(int fd, const CopyReport& expected);

    // The two steps of confirmOnMedium, for callers that flush many copies together first.
    static void flush(int fd);
    static void confirmFlushed(int fd, const CopyReport& expected);

    // SHA-256 of a file's bytes from its start, read through the descriptor.
    static Sha256::Digest hashFile(int fd, uint64_t& bytes);
};

}  // namespace quintrel::exporting
