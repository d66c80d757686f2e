#include "platform/diagnostic_log.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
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

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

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
    out << timestamp() << ' ' << singleLine(level) << ' ' << singleLine(message) << '\n';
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
    const std::string text = bundle.str();
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("IO error: cannot write " + target.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw std::runtime_error("IO error: cannot write " + target.string());
    return text.size();
}

}  // namespace quintrel::platform
