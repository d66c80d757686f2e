#pragma once
#include <stdexcept>
#include <string>

namespace quintrel::source {

// What went wrong with a source. The application classifies failures by the prefix of the
// message text, so every error the source and file-system layers raise starts with one.
enum class SourceErrorKind {
    fileNotFound,       // "File not found:"
    accessDenied,       // "Access denied:"
    ioError,            // "IO error:"
    invalidFilesystem,  // "Invalid filesystem:"
};

const char* sourceErrorPrefix(SourceErrorKind kind);

class SourceError : public std::runtime_error {
  public:
    // The message is the kind's prefix, one space, then detail.
    SourceError(SourceErrorKind kind, const std::string& detail);
    SourceErrorKind kind() const { return _kind; }

  private:
    SourceErrorKind _kind;
};

// Maps an errno from open/stat/read on path to the matching error.
[[noreturn]] void throwForErrno(int err, const std::string& what, const std::string& path);

}  // namespace quintrel::source
