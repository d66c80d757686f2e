#pragma once
#include <cstddef>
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

    // A failed read's: the medium itself is gone (the device or file vanished, a transport
    // ended), not a part of it unreadable.
    bool mediumGone() const { return _mediumGone; }
    // A failed read's: how many bytes from its start were read before the failure.
    size_t readBefore() const { return _readBefore; }
    SourceError& withMediumGone(bool gone) {
        _mediumGone = gone;
        return *this;
    }
    SourceError& withReadBefore(size_t bytes) {
        _readBefore = bytes;
        return *this;
    }

  private:
    SourceErrorKind _kind;
    bool _mediumGone = false;
    size_t _readBefore = 0;
};

// Whether a read's errno says that the medium is gone rather than unreadable in a place.
bool errnoMeansGone(int err);

// Maps an errno from open/stat/read on path to the matching error.
[[noreturn]] void throwForErrno(int err, const std::string& what, const std::string& path);

}  // namespace quintrel::source
