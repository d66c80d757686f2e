#include "source/source_error.h"

#include <cerrno>
#include <cstring>

namespace quintrel::source {

const char* sourceErrorPrefix(SourceErrorKind kind) {
    switch (kind) {
        case SourceErrorKind::fileNotFound:
            return "File not found:";
        case SourceErrorKind::accessDenied:
            return "Access denied:";
        case SourceErrorKind::ioError:
            return "IO error:";
        case SourceErrorKind::invalidFilesystem:
            return "Invalid filesystem:";
    }
    return "IO error:";
}

SourceError::SourceError(SourceErrorKind kind, const std::string& detail)
    : std::runtime_error(std::string(sourceErrorPrefix(kind)) + " " + detail), _kind(kind) {}

bool errnoMeansGone(int err) {
    switch (err) {
        case ENODEV:
        case ENXIO:
        case ENOTCONN:
        case ESHUTDOWN:
        case EBADF:
#ifdef ENOMEDIUM
        case ENOMEDIUM:
#endif
            return true;
        default:
            return false;
    }
}

void throwForErrno(int err, const std::string& what, const std::string& path) {
    std::string detail = what + " " + path + " (" + std::strerror(err) + ")";
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ENXIO:
        case ENODEV:
            throw SourceError(SourceErrorKind::fileNotFound, path);
        case EACCES:
        case EPERM:
        case EROFS:
            throw SourceError(SourceErrorKind::accessDenied, detail);
        default:
            throw SourceError(SourceErrorKind::ioError, detail);
    }
}

}  // namespace quintrel::source
