#pragma once
#include <sys/types.h>

#include <string>

namespace quintrel::exporting {

// The folder an export writes into. Every file is created relative to the folder's descriptor with
// O_CREAT|O_EXCL|O_NOFOLLOW, under a name that SafeFileName made: nothing is ever written outside
// the folder, no existing file is replaced, and no link is followed.
class DestinationFolder {
  public:
    // Throws std::runtime_error ("File not found:", "Access denied:", "IO error:") when the folder
    // cannot be opened.
    explicit DestinationFolder(const std::string& path);
    ~DestinationFolder();
    DestinationFolder(const DestinationFolder&) = delete;
    DestinationFolder& operator=(const DestinationFolder&) = delete;

    struct NewFile {
        int fd = -1;
        std::string name;      // the name the file got
        bool renamed = false;  // a file of the wanted name existed already
    };

    // Creates a new empty file named safeName, or "safeName (2)" and so on when the name is taken.
    NewFile create(const std::string& safeName) const;

    // Removes a file this folder created (a failed or unverified copy).
    void remove(const std::string& name) const;

    // True when a regular file of that name exists (no link is followed).
    bool exists(const std::string& name) const;

    int fd() const { return _fd; }
    dev_t device() const { return _device; }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
    int _fd = -1;
    dev_t _device = 0;
};

}  // namespace quintrel::exporting
