#include "platform/diagnostic_log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"
#include "platform/settings_store.h"
#include "platform/usage_counters.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"
#endif

namespace quintrel::platform {
namespace {

constexpr uintmax_t kRotateAtBytes = 4 * 1024 * 1024;
constexpr size_t kMaxEntryBytes = 16 * 1024;
std::mutex g_logMutex;

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// One line per entry, whatever the message holds.
std::string singleLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string homeDirectory() {
#ifdef _WIN32
    const char* home = std::getenv("USERPROFILE");
#else
    const char* home = std::getenv("HOME");
#endif
    std::string text = home ? home : "";
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    return text.size() > 1 ? text : std::string();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool isTokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

size_t tokenRunEnd(const std::string& text, size_t from) {
    while (from < text.size() && isTokenChar(text[from])) ++from;
    return from;
}

// JWTs ("eyJ" and at least six more characters, up to two dotted parts) and runs of 40 or more
// token characters become "[masked]". One pass: a log line can be any length.
std::string maskedTokens(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t runEnd = 0;
    for (size_t i = 0; i < text.size();) {
        if (!isTokenChar(text[i])) {
            out.push_back(text[i++]);
            continue;
        }
        if (i >= runEnd) runEnd = tokenRunEnd(text, i);
        if (text.compare(i, 3, "eyJ") == 0 && runEnd - i >= 9) {
            size_t end = runEnd;
            for (int part = 0; part < 2 && end < text.size() && text[end] == '.'; ++part)
                end = tokenRunEnd(text, end + 1);
            out += "[masked]";
            i = end;
            continue;
        }
        if (runEnd - i >= 40) {
            out += "[masked]";
            i = runEnd;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

// A log entry keeps its first kMaxEntryBytes (masked first, so no token is cut in half and left
// readable) and says how much was left out.
std::string bounded(std::string text) {
    if (text.size() <= kMaxEntryBytes) return text;
    size_t cut = kMaxEntryBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const size_t dropped = text.size() - cut;
    text.resize(cut);
    return text + " [" + std::to_string(dropped) + " more bytes not logged]";
}

// The bundle goes to a file the user named: never through a link, never into a folder.
void requireBundleTarget(const std::filesystem::path& target) {
    const std::string text = target.string();
    if (text.empty()) throw std::runtime_error("File not found: no path given for the diagnostics bundle");
    if (text.find('\0') != std::string::npos)
        throw std::runtime_error("Invalid path: the diagnostics bundle path holds a NUL character");
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..")
        throw std::runtime_error("Invalid path: the diagnostics bundle needs a file name, not a folder: " +
                                 text);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(target, ec);
    if (std::filesystem::is_symlink(status))
        throw std::runtime_error("Invalid path: the diagnostics bundle destination is a symbolic link: " +
                                 text);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error("Invalid path: the diagnostics bundle destination is not a file: " + text);
    // A bundle never replaces a file: the one named may be anything of the user's.
    if (std::filesystem::exists(status))
        throw std::runtime_error("Invalid path: the diagnostics bundle destination already exists: " + text);
    // The folder it goes into, named as the user gave it.
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    const auto folder = std::filesystem::status(parent, ec);
    if (!std::filesystem::exists(folder))
        throw std::runtime_error("File not found: the folder for the diagnostics bundle does not exist: " +
                                 parent.string());
    if (!std::filesystem::is_directory(folder))
        throw std::runtime_error("Invalid path: the diagnostics bundle's folder is not a folder: " +
                                 parent.string());
}

}  // namespace

std::string DiagnosticLog::masked(std::string text) {
    // Access and refresh tokens (JWTs and long opaque strings) never leave in a log or bundle.
    text = maskedTokens(text);
    // The user's home folder names the user; paths keep their shape below it.
    const std::string home = homeDirectory();
    if (!home.empty()) replaceAll(text, home, "~");
    return text;
}

std::filesystem::path DiagnosticLog::currentFile() { return logDirectory() / "velmora-core.log"; }

void DiagnosticLog::write(const std::string& level, const std::string& message) {
    if (!SettingsStore::instance().current().diagnosticLoggingEnabled) return;
    std::lock_guard lock(g_logMutex);
    const auto file = currentFile();
    std::error_code ec;
    if (std::filesystem::exists(file, ec) && std::filesystem::file_size(file, ec) > kRotateAtBytes) {
        auto previous = file;
        previous += ".1";
        std::filesystem::rename(file, previous, ec);
    }
    std::ofstream out(file, std::ios::app);
    out << timestamp() << ' ' << bounded(masked(singleLine(level))) << ' '
        << bounded(masked(singleLine(message))) << '\n';
}

uint64_t DiagnosticLog::exportBundle(const std::filesystem::path& target) {
    const Settings settings = SettingsStore::instance().current();
    std::ostringstream bundle;
    bundle << "Velmora diagnostics\n";
    bundle << "created: " << timestamp() << "\n";
    bundle << "application: " << SettingsStore::instance().appInfo() << "\n";
#ifndef _WIN32
    utsname info{};
    if (uname(&info) == 0)
        bundle << "system: " << info.sysname << ' ' << info.release << ' ' << info.machine << "\n";
#endif
    bundle << "settings: telemetry=" << settings.telemetryEnabled
           << " analyticsChoiceMade=" << settings.analyticsChoiceMade
           << " diagnosticLogging=" << settings.diagnosticLoggingEnabled
           << " approximatePreviews=" << settings.approximatePreviewEnabled << "\n";
    bundle << "\nusage counters:\n" << UsageCounters::instance().summary() << "\n";
    {
        std::lock_guard lock(g_logMutex);
        auto previous = currentFile();
        previous += ".1";
        bundle << "\ndiagnostic log:\n" << readFile(previous) << readFile(currentFile());
    }
    // Lines from before masking existed, and anything else gathered here, are masked once more.
    std::string text;
    std::istringstream lines(bundle.str());
    for (std::string line; std::getline(lines, line);) text += masked(line) + "\n";
    requireBundleTarget(target);
#ifndef _WIN32
    // O_EXCL: a file or link put in place after the check is refused too, never replaced.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno == EEXIST)
        throw std::runtime_error("Invalid path: the diagnostics bundle destination already exists: " +
                                 target.string());
    if (!fd && errno == ENOTDIR)
        throw std::runtime_error("Invalid path: the diagnostics bundle's folder is not a folder: " +
                                 target.string());
    if (!fd)
        throw std::runtime_error("IO error: cannot write " + target.string() + ": " + std::strerror(errno));
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw std::runtime_error("IO error: cannot write " + target.string() + ": " +
                                     std::strerror(errno));
        done += static_cast<size_t>(n);
    }
#else
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("IO error: cannot write " + target.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw std::runtime_error("IO error: cannot write " + target.string());
#endif
    return text.size();
}

}  // namespace quintrel::platform
