#include "core_bridge/core_lib_binding.h"

CoreLibBinding::CoreLibBinding(std::shared_ptr<DynamicLibrary> library, QString description)
    : _library(std::move(library)), _description(std::move(description)) {}

void* CoreLibBinding::lookupStartup(const char* symbol, bool explainFailure) {
    try {
        return _library->lookupAddress(symbol);
    } catch (const ArgumentError& e) {
        if (!explainFailure) throw;
        throw ArgumentError(QString::fromUtf8(e.what()) +
                            "\nThis often means that the core library was not loaded correctly: it may be "
                            "missing, stale or another library of the same name.\n" +
                            "The library was opened " + _description + "\n" + currentStackTrace());
    }
}

int32_t CoreLibBinding::contentHash() {
    if (!_contentHash) _contentHash = reinterpret_cast<int32_t (*)()>(lookupStartup("core_get_content_hash", true));
    return _contentHash();
}

void CoreLibBinding::storeHostPostCObject(qn_post_fn post) {
    if (!_storePost) _storePost = reinterpret_cast<void (*)(void*)>(lookupStartup("store_host_post_cobject", true));
    _storePost(reinterpret_cast<void*>(post));
}

intptr_t CoreLibBinding::initHostApi(const qn_host_api* api) {
    if (!_initHostApi) _initHostApi = reinterpret_cast<intptr_t (*)(void*)>(lookupStartup("core_init_host_api_dl", false));
    return _initHostApi(const_cast<qn_host_api*>(api));
}

qn_shutdown_fn CoreLibBinding::createShutdownCallback() {
    if (!_createShutdown)
        _createShutdown = reinterpret_cast<void* (*)()>(lookupStartup("core_create_shutdown_callback", false));
    return reinterpret_cast<qn_shutdown_fn>(_createShutdown());
}

void CoreLibBinding::freeWireSyncResult(qn_host_object* reply) {
    if (!_freeSync)
        _freeSync = reinterpret_cast<void (*)(qn_host_object*)>(lookupStartup("core_free_wire_sync_result", false));
    _freeSync(reply);
}
