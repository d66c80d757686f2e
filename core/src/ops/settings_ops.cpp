/*
 * Reads and changes the stored settings, writes and bundles the diagnostic log, and records usage
 * events. Getters read the current settings from SettingsStore on each call, and the setters for
 * single choices go through its update with a small function that changes one field. The record
 * functions build name and value pairs, turn the counts they get as numbers into ranges with
 * countBucket, and return the string that UsageCounters gives back.
 */
#include "core_ops.h"
#include "platform/diagnostic_log.h"
#include "platform/paths.h"
#include "platform/settings_store.h"
#include "platform/usage_counters.h"

namespace quintrel::ops {
namespace {

using platform::Settings;
using platform::SettingsStore;
using platform::UsageCounters;

// Both ends of a range belong to it: 5 gives "2-5", 6 gives "6-20", 100 gives "21-100" and 101 is
// the first to give "100+". The tests depend on their order, as each one assumes that smaller
// counts have already returned.
std::string countBucket(uint32_t n) {
    if (n == 0) return "0";
    if (n == 1) return "1";
    if (n <= 5) return "2-5";
    if (n <= 20) return "6-20";
    if (n <= 100) return "21-100";
    return "100+";
}

}  // namespace

void setDiagnosticAppInfo(const std::string& buildString) {
    SettingsStore::instance().setAppInfo(buildString);
}

bool telemetryEnabled() { return SettingsStore::instance().current().telemetryEnabled; }

bool setTelemetryEnabled(bool on) {
    // The new value is passed beside the lambda, which captures nothing. The answer of update goes
    // back to the caller, so a false has to be checked there; it is not raised here.
    return SettingsStore::instance().update([](Settings& s, bool v) { s.telemetryEnabled = v; }, on);
}

bool analyticsChoiceMade() { return SettingsStore::instance().current().analyticsChoiceMade; }

void setAnalyticsChoiceMade() {
    // The lambda ignores its value, since this call can only mark the choice as made and not take
    // it back. As the function returns nothing, a failed update has to be raised to reach the
    // caller.
    if (!SettingsStore::instance().update([](Settings& s, bool) { s.analyticsChoiceMade = true; }, true))
        throw std::runtime_error("IO error: the analytics choice could not be stored");
}

bool diagnosticLoggingEnabled() { return SettingsStore::instance().current().diagnosticLoggingEnabled; }

bool setDiagnosticLoggingEnabled(bool on) {
    return SettingsStore::instance().update([](Settings& s, bool v) { s.diagnosticLoggingEnabled = v; }, on);
}

bool approximatePreviewEnabled() { return SettingsStore::instance().current().approximatePreviewEnabled; }

bool setApproximatePreviewEnabled(bool on) {
    return SettingsStore::instance().update([](Settings& s, bool v) { s.approximatePreviewEnabled = v; }, on);
}

void diagnosticLog(const std::string& level, const std::string& message) {
    platform::DiagnosticLog::write(level, message);
}

std::string diagnosticLogDir() { return platform::logDirectory().string(); }

uint64_t exportDiagnosticsBundle(const std::string& filePath) {
    // Refuses an empty path before the log module is called, so no export is tried for it.
    if (filePath.empty())
        throw std::runtime_error("File not found: no path given for the diagnostics bundle");
    // A NUL would end the path early at the system call and name another file.
    if (filePath.find('\0') != std::string::npos)
        throw std::runtime_error("Invalid path: the diagnostics bundle path holds a NUL character");
    return platform::DiagnosticLog::exportBundle(filePath);
}

std::string recordScanFailed(const std::string& reason) {
    // The reason goes into the event word for word, so any grouping of reasons has to be done by
    // the caller.
    return UsageCounters::instance().record("scan_failed", {{"reason", reason}});
}

std::string recordScanCompleted(const std::string& sourceKind, const std::string& filesystemLabel,
                                const std::string& sizeBucket, const std::string& durationBucket,
                                const std::string& clipCountBucket) {
    // All five values arrive as finished text, the clip count included, so countBucket is not
    // applied here as it is in the events below.
    return UsageCounters::instance().record("scan_completed", {{"source", sourceKind},
                                                               {"filesystem", filesystemLabel},
                                                               {"size", sizeBucket},
                                                               {"duration", durationBucket},
                                                               {"clips", clipCountBucket}});
}

std::string recordRecoveryBatch(uint32_t saved, uint32_t notSaved, uint32_t extraCount,
                                const std::string& extraText) {
    // extraCount is recorded under "skipped" and extraText, unchanged, under "kind".
    return UsageCounters::instance().record("recovery_batch", {{"saved", countBucket(saved)},
                                                               {"not_saved", countBucket(notSaved)},
                                                               {"skipped", countBucket(extraCount)},
                                                               {"kind", extraText}});
}

std::string recordClipExported(uint32_t saved, uint32_t exportedExtra) {
    return UsageCounters::instance().record(
        "clip_exported", {{"saved", countBucket(saved)}, {"extra", countBucket(exportedExtra)}});
}

std::string recordDecryptBatch(bool keysFetched, uint32_t attempted, uint32_t saved, uint32_t notSaved) {
    // Exact counts are lost here: 7 attempted and 19 attempted both give "6-20".
    return UsageCounters::instance().record("decrypt_batch", {{"keys_fetched", keysFetched ? "yes" : "no"},
                                                              {"attempted", countBucket(attempted)},
                                                              {"saved", countBucket(saved)},
                                                              {"not_saved", countBucket(notSaved)}});
}

std::string recordDecryptFetch(const std::string& keyFetchStatus, uint32_t keyFetches,
                               uint32_t keyFetchExtra) {
    return UsageCounters::instance().record("decrypt_fetch", {{"status", keyFetchStatus},
                                                              {"fetches", countBucket(keyFetches)},
                                                              {"extra", countBucket(keyFetchExtra)}});
}

}  // namespace quintrel::ops
