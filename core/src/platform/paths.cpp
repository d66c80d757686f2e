#include "platform/paths.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace quintrel::platform {
namespace {

std::filesystem::path baseDataDirectory() {
    if (const char* configured = std::getenv("QUINTREL_CORE_DATA_DIR"); configured && *configured)
        return std::filesystem::path(configured);
#ifdef _WIN32
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
        return std::filesystem::path(local) / "Velmora" / "core";
#elif defined(__APPLE__)
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / "Library" / "Application Support" / "Velmora" / "core";
#else
    if (const char* xdg = std::getenv("XDG_DATA_HOME");
        xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        return std::filesystem::path(xdg) / "Velmora" / "core";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "share" / "Velmora" / "core";
#endif
    throw std::runtime_error("no per-user data folder: HOME is not set");
}

}  // namespace

std::filesystem::path dataDirectory() {
    auto dir = baseDataDirectory();
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path logDirectory() {
    auto dir = dataDirectory() / "logs";
    std::filesystem::create_directories(dir);
    return dir;
}

void writeFileAtomically(const std::filesystem::path& target, const std::string& contents) {
    const auto tid = std::hash<std::thread::id>{}(std::this_thread::get_id());
#ifndef _WIN32
    const long pid = static_cast<long>(getpid());
#else
    const long pid = 0;
#endif
    auto temp = target;
    temp += "." + std::to_string(pid) + "." + std::to_string(tid) + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("IO error: cannot write " + temp.string());
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.flush();
        if (!out) throw std::runtime_error("IO error: cannot write " + temp.string());
    }
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        throw std::runtime_error("IO error: cannot replace " + target.string());
    }
}

}  // namespace quintrel::platform
