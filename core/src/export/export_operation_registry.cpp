#include "export/export_operation_registry.h"

namespace quintrel::exporting {

ExportOperationRegistry& ExportOperationRegistry::instance() {
    static auto* registry = new ExportOperationRegistry;
    return *registry;
}

void ExportOperationRegistry::begin(const std::string& id) {
    std::lock_guard lock(_mutex);
    _open.try_emplace(id);
}

bool ExportOperationRegistry::cancel(const std::string& id) {
    std::lock_guard lock(_mutex);
    auto it = _open.find(id);
    if (it == _open.end()) return false;
    it->second.cancel();
    return true;
}

void ExportOperationRegistry::end(const std::string& id) {
    std::lock_guard lock(_mutex);
    _open.erase(id);
}

media::CancelFlag ExportOperationRegistry::flag(const std::string& id) {
    std::lock_guard lock(_mutex);
    if (auto it = _open.find(id); it != _open.end()) return it->second;
    return {};
}

bool ExportOperationRegistry::isOpen(const std::string& id) {
    std::lock_guard lock(_mutex);
    return _open.count(id) > 0;
}

}  // namespace quintrel::exporting
