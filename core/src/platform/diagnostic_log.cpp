#include "platform/diagnostic_log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"
#include "platform/settings_store.h"
#include "platform/usage_counters.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace quintrel::platform {
namespace {

constexpr uintmax_t kRotateAtBytes = 4 * 1024 * 1024;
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

}  // namespace

std::string DiagnosticLog::masked(std::string text) {
    // Access and refresh tokens (JWTs and long opaque strings) never leave in a log or bundle.
    static const std::regex token(R"(eyJ[A-Za-z0-9_-]{6,}(\.[A-Za-z0-9_-]*){0,2}|[A-Za-z0-9_-]{40,})");
    text = std::regex_replace(text, token, "[masked]");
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
    out << timestamp() << ' ' << singleLine(level) << ' ' << masked(singleLine(message)) << '\n';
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
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("IO error: cannot write " + target.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw std::runtime_error("IO error: cannot write " + target.string());
    return text.size();
}

}  // namespace quintrel::platform
