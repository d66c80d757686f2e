#include "platform/private_file.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/paths.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quintrel::platform {

void writePrivateFileAtomically(const std::filesystem::path& target, const std::string& contents) {
#ifdef _WIN32
    // The per-user data folder is private to the user on Windows already.
    writeFileAtomically(target, contents);
#else
    std::random_device random;
    auto temp = target;
    temp += "." + std::to_string(random()) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("IO error: cannot write " + target.filename().string());
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0)
            ok = false;
        else
            done += size_t(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    std::error_code ec;
    if (ok) std::filesystem::rename(temp, target, ec);
    if (!ok || ec) {
        std::filesystem::remove(temp, ec);
        throw std::runtime_error("IO error: cannot write " + target.filename().string());
    }
#endif
}

std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, size_t(in.gcount()));
        if (text.size() > limit) return std::nullopt;
    }
    return text;
}

}  // namespace quintrel::platform
