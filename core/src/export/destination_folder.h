#pragma once
#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace quintrel::exporting {

// The folder an export writes into. Every file is created relative to the folder's descriptor with
// O_CREAT|O_EXCL|O_NOFOLLOW, under a name that SafeFileName made: nothing is ever written outside
// the folder, no existing file is replaced, and no link is followed.
class DestinationFolder {
  public:
    // Throws std::runtime_error ("File not found:", "Access denied:", "IO error:") when the folder
    // cannot be opened.
    explicit DestinationFolder(const std::string& path);

    struct NewFile {
        platform::UniqueFd fd;
        std::string name;      // the name the file got
        bool renamed = false;  // a file of the wanted name existed already
    };

    // Creates a new empty file named safeName, or "safeName (2)" and so on when the name is taken.
    NewFile create(const std::string& safeName) const;

    // Removes a file this folder created (a failed or unverified copy).
    void remove(const std::string& name) const;

    // True when a regular file of that name exists (no link is followed).
    bool exists(const std::string& name) const;

    // Makes the folder's entries durable. Throws std::runtime_error ("IO error: ...").
    void flush() const;

    int fd() const { return _fd.get(); }
    dev_t device() const { return _device; }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
    platform::UniqueFd _fd;
    dev_t _device = 0;
};

}  // namespace quintrel::exporting
