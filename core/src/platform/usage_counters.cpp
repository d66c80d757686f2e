/*
 * Counts listed usage events in memory and mirrors the totals to a JSON file. record() passes an
 * event through the telemetry setting and the published list, then loads the earlier totals once,
 * raises the counters and rewrites the whole file. summary() reads the same map, so both hold
 * _mutex around loadLocked() and their use of _counts.
 */
#include "platform/usage_counters.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/settings_store.h"
#include "quintrel_usage_events.h"

namespace quintrel::platform {
namespace {

std::filesystem::path countsFile() { return dataDirectory() / "usage_counts.json"; }

// Only what the published list names is counted, so the list the user reads stays complete.
bool listed(const std::string& event, const std::vector<std::pair<std::string, std::string>>& dimensions) {
    for (const auto& entry : quintrel_usage_events) {
        if (event != entry.name) continue;
        for (const auto& dimension : dimensions) {
            bool known = false;
            // Entries may hold null names, which are skipped; one unknown dimension rejects the
            // whole event.
            for (const char* name : entry.dimensions) known = known || (name && dimension.first == name);
            if (!known) return false;
        }
        return true;
    }
    return false;
}

}  // namespace

std::string coarseValue(const std::string& value) {
    // Length is capped at 32 bytes, and a space or slash fails below: "hevc" stays, "my clip"
    // becomes "other".
    if (value.empty() || value.size() > 32) return "other";
    for (char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '+' || c == '<' || c == '>' || c == '.';
        if (!ok) return "other";
    }
    return value;
}

UsageCounters& UsageCounters::instance() {
    static auto* counters = new UsageCounters;
    return *counters;
}

void UsageCounters::loadLocked() {
    if (_loaded) return;
    // Set before reading, so a missing or malformed file is not read again and counting starts
    // from empty.
    _loaded = true;
    try {
        std::ifstream in(countsFile());
        if (!in) return;
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (!json.is_object()) return;
        for (const auto& [event, values] : json.items()) {
            if (!values.is_object()) continue;
            for (const auto& [key, count] : values.items())
                if (count.is_number_integer()) _counts[event][key] = count.get<long long>();
        }
    } catch (const std::exception&) {
        _counts.clear();
    }
}

std::string UsageCounters::record(const std::string& event,
                                  const std::vector<std::pair<std::string, std::string>>& dimensions) {
    if (!SettingsStore::instance().current().telemetryEnabled) return "dropped";
    if (!listed(event, dimensions)) return "dropped";
    std::lock_guard lock(_mutex);
    loadLocked();
    auto& counts = _counts[event];
    ++counts["count"];
    // A dimension codec with value hevc raises "codec=hevc"; the "=" keeps it apart from the
    // event's own "count".
    for (const auto& [name, value] : dimensions) ++counts[name + "=" + coarseValue(value)];
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [e, values] : _counts)
        for (const auto& [k, v] : values) json[e][k] = v;
    try {
        // Written under the lock, so that concurrent calls cannot store an older total over a
        // newer one.
        writeFileAtomically(countsFile(), json.dump(2) + "\n");
    } catch (const std::exception&) {
        return "dropped";
    }
    return "recorded";
}

std::string UsageCounters::summary() {
    std::lock_guard lock(_mutex);
    loadLocked();
    std::string out;
    for (const auto& [event, values] : _counts)
        for (const auto& [key, count] : values) out += event + " " + key + " " + std::to_string(count) + "\n";
    return out;
}

}  // namespace quintrel::platform
