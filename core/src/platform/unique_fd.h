/*
 * Move-only owner of a file descriptor, in which every close goes through reset() and -1 stands
 * for holding nothing.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace quintrel::platform {

// Owns one POSIX file descriptor; closes it once, on every path out.
class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : _fd(fd) {}
    ~UniqueFd() { reset(); }

    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : _fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // The source gives up its descriptor first, then the one held here is closed; moving onto
        // itself changes nothing.
        if (this != &other) reset(other.release());
        return *this;
    }

    [[nodiscard]] int get() const noexcept { return _fd; }
    // Descriptor 0 is valid, so only negatives count as empty.
    [[nodiscard]] bool valid() const noexcept { return _fd >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    int release() noexcept { return std::exchange(_fd, -1); }
    void reset(int fd = -1) noexcept {
        const int old = std::exchange(_fd, fd);
        if (old >= 0) ::close(old);
    }

  private:
    int _fd = -1;
};

}  // namespace quintrel::platform
