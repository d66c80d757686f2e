#pragma once
// Loop devices standing in for USB drives. Attaching needs root; where the system refuses,
// attach() answers nothing and the test skips.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "teslacam_fixtures.h"

namespace velmora::testing {

inline std::optional<std::string> commandOutput(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (::pclose(pipe) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline bool isBlockDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

class LoopDevice {
  public:
    // Attaches file; with partitions its partition nodes (path + "p1", ...) are made too.
    static std::optional<LoopDevice> attach(const std::string& file, int partitions = 0,
                                            bool readOnly = false) {
        auto path = commandOutput(std::string("losetup --find --show ") + (readOnly ? "--read-only " : "") +
                                  shellQuote(file));
        if (!path || path->empty()) return std::nullopt;
        LoopDevice loop(*path);
        if (partitions > 0) {
            // Some kernels do not read partition tables of loop devices themselves.
            if (!isBlockDevice(loop.partition(1))) commandOutput("partx -a " + shellQuote(*path));
            for (int i = 0; i < 50 && !isBlockDevice(loop.partition(partitions)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!isBlockDevice(loop.partition(partitions))) return std::nullopt;
        }
        return loop;
    }
    // Points this loop device at another file, as when a drive is swapped.
    // The kernel frees a detached device once its last opener lets go (udev's probe, or a drive
    // listing in another test program, slow under the sanitizers on a loaded machine, for seconds):
    // until then the set-up answers busy.
    bool reattach(const std::string& file) {
        detach();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (commandOutput("losetup " + shellQuote(_path) + " " + shellQuote(file))) {
                _attached = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void detach() {
        if (!_attached) return;
        _attached = false;
        commandOutput("partx -d " + shellQuote(_path));
        for (int i = 0; i < 50; ++i) {
            if (commandOutput("losetup -d " + shellQuote(_path))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~LoopDevice() { detach(); }
    LoopDevice(LoopDevice&& other) noexcept : _path(std::move(other._path)), _attached(other._attached) {
        other._attached = false;
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    LoopDevice& operator=(LoopDevice&&) = delete;

    const std::string& path() const { return _path; }
    std::string partition(int n) const { return _path + "p" + std::to_string(n); }

  private:
    explicit LoopDevice(std::string path) : _path(std::move(path)), _attached(true) {}
    std::string _path;
    bool _attached = false;
};

// Mounts a device or image while alive.
class Mount {
  public:
    static std::optional<Mount> make(const std::string& source, const std::string& folder,
                                     const std::string& options = "") {
        std::filesystem::create_directories(folder);
        std::string command = "mount " + (options.empty() ? "" : "-o " + options + " ") + shellQuote(source) +
                              " " + shellQuote(folder);
        if (!commandOutput(command)) return std::nullopt;
        return Mount(folder);
    }
    ~Mount() {
        if (!_folder.empty()) commandOutput("umount " + shellQuote(_folder));
    }
    Mount(Mount&& other) noexcept : _folder(std::move(other._folder)) { other._folder.clear(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    Mount& operator=(Mount&&) = delete;
    const std::string& folder() const { return _folder; }

  private:
    explicit Mount(std::string folder) : _folder(std::move(folder)) {}
    std::string _folder;
};

}  // namespace velmora::testing
