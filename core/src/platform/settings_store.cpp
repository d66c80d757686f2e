#include "platform/settings_store.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/paths.h"

namespace quintrel::platform {
namespace {

std::filesystem::path settingsFile() { return dataDirectory() / "settings.json"; }

}  // namespace

SettingsStore& SettingsStore::instance() {
    static auto* store = new SettingsStore;
    return *store;
}

Settings SettingsStore::loadLocked() {
    if (_cached) return *_cached;
    Settings s;
    try {
        std::ifstream in(settingsFile());
        if (in) {
            const auto json = nlohmann::json::parse(in, nullptr, false);
            if (json.is_object()) {
                s.telemetryEnabled = json.value("telemetryEnabled", s.telemetryEnabled);
                s.analyticsChoiceMade = json.value("analyticsChoiceMade", s.analyticsChoiceMade);
                s.diagnosticLoggingEnabled =
                    json.value("diagnosticLoggingEnabled", s.diagnosticLoggingEnabled);
                s.approximatePreviewEnabled =
                    json.value("approximatePreviewEnabled", s.approximatePreviewEnabled);
                if (const auto url = json.find("keyServiceUrl"); url != json.end() && url->is_string())
                    s.keyServiceUrl = url->get<std::string>();
            }
        }
    } catch (const std::exception&) {
        // An unreadable file counts as defaults; the next change rewrites it.
    }
    _cached = s;
    return s;
}

Settings SettingsStore::current() {
    std::lock_guard lock(_mutex);
    return loadLocked();
}

bool SettingsStore::update(void (*change)(Settings&, bool), bool value) {
    std::lock_guard lock(_mutex);
    Settings next = loadLocked();
    change(next, value);
    const nlohmann::json json = {
        {"telemetryEnabled", next.telemetryEnabled},
        {"analyticsChoiceMade", next.analyticsChoiceMade},
        {"diagnosticLoggingEnabled", next.diagnosticLoggingEnabled},
        {"approximatePreviewEnabled", next.approximatePreviewEnabled},
        {"keyServiceUrl", next.keyServiceUrl},
    };
    try {
        writeFileAtomically(settingsFile(), json.dump(2) + "\n");
    } catch (const std::exception&) {
        return false;
    }
    _cached = next;
    return true;
}

void SettingsStore::setAppInfo(std::string buildString) {
    std::lock_guard lock(_mutex);
    _appInfo = std::move(buildString);
}

std::string SettingsStore::appInfo() {
    std::lock_guard lock(_mutex);
    return _appInfo;
}

}  // namespace quintrel::platform
