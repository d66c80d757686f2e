/*
 * Keeps the cancel flags of running export operations in memory, keyed by id. An operation is
 * entered by begin, may be cancelled from another thread, and leaves through end, which drops what
 * is kept under its id. Cancels that arrive before begin wait in a bounded queue. One mutex guards
 * all three containers, and each method takes it once and calls no other locking method, as the
 * mutex is not recursive.
 */
#include "export/export_operation_registry.h"

#include <algorithm>

namespace quintrel::exporting {

ExportOperationRegistry& ExportOperationRegistry::instance() {
    // Never deleted, so threads still running at process exit find it intact.
    static auto* registry = new ExportOperationRegistry;
    return *registry;
}

void ExportOperationRegistry::begin(const std::string& id) {
    std::lock_guard lock(_mutex);
    auto [it, added] = _open.try_emplace(id);
    // A repeated begin keeps the existing flag, including a cancel already made.
    if (!added) return;
    if (auto early = std::find(_cancelledEarly.begin(), _cancelledEarly.end(), id);
        early != _cancelledEarly.end()) {
        it->second.cancel();
        _cancelledEarly.erase(early);
    }
}

bool ExportOperationRegistry::cancel(const std::string& id) {
    std::lock_guard lock(_mutex);
    auto it = _open.find(id);
    if (it == _open.end()) {
        if (std::find(_cancelledEarly.begin(), _cancelledEarly.end(), id) == _cancelledEarly.end()) {
            _cancelledEarly.push_back(id);
            // The 257th remembered id pushes out the oldest, so cancels of ids that never begin
            // cannot pile up.
            if (_cancelledEarly.size() > kRememberedCancels) _cancelledEarly.pop_front();
        }
        return false;
    }
    it->second.cancel();
    return true;
}

void ExportOperationRegistry::end(const std::string& id) {
    std::lock_guard lock(_mutex);
    _open.erase(id);
    _renamed.erase(id);
    _cancelledEarly.erase(std::remove(_cancelledEarly.begin(), _cancelledEarly.end(), id),
                          _cancelledEarly.end());
}

media::CancelFlag ExportOperationRegistry::flag(const std::string& id) {
    std::lock_guard lock(_mutex);
    if (auto it = _open.find(id); it != _open.end()) return it->second;
    if (std::find(_cancelledEarly.begin(), _cancelledEarly.end(), id) != _cancelledEarly.end()) {
        media::CancelFlag cancelled;
        cancelled.cancel();
        return cancelled;
    }
    return {};
}

std::optional<media::CancelFlag> ExportOperationRegistry::openFlag(const std::string& id) {
    std::lock_guard lock(_mutex);
    if (auto it = _open.find(id); it != _open.end()) return it->second;
    return std::nullopt;
}

bool ExportOperationRegistry::isOpen(const std::string& id) {
    std::lock_guard lock(_mutex);
    return _open.count(id) > 0;
}

void ExportOperationRegistry::noteRenamed(const std::string& id, const std::vector<std::string>& clipIds) {
    std::lock_guard lock(_mutex);
    // Names noted after end are dropped; otherwise they would stay in the map with no later end to
    // clear them.
    if (clipIds.empty() || !_open.count(id)) return;
    _renamed[id].insert(clipIds.begin(), clipIds.end());
}

std::set<std::string> ExportOperationRegistry::renamed(const std::string& id) {
    std::lock_guard lock(_mutex);
    const auto it = _renamed.find(id);
    return it == _renamed.end() ? std::set<std::string>{} : it->second;
}

}  // namespace quintrel::exporting
