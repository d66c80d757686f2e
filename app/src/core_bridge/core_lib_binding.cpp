/*
 * Looks up the core library's start-up and housekeeping functions by symbol name and calls them
 * through typed pointers. Apart from freeWireSyncResult(), the calls go through resolve(), which
 * fills a member slot on first use and answers from it afterwards. A failed lookup throws and
 * leaves the slot null, so the next use tries again.
 */
#include "core_bridge/core_lib_binding.h"

CoreLibBinding::CoreLibBinding(std::shared_ptr<DynamicLibrary> library, QString description)
    : _library(std::move(library)), _description(std::move(description)) {}

template <class Fn>
Fn CoreLibBinding::resolve(Fn& slot, const char* symbol, bool explainFailure) {
    if (slot) return slot;
    try {
        slot = _library->lookup<Fn>(symbol);
    } catch (const ArgumentError& e) {
        if (!explainFailure) throw;
        // The lookup error's own text stays in front, so matching on its substrings still works
        // with the hint added.
        throw ArgumentError(
            QString::fromUtf8(e.what()) +
            QStringLiteral("\nThis often means that the core library was not loaded correctly: "
                           "it may be missing, stale or another library of the same name.\n"
                           "The library was opened ") +
            _description + QLatin1Char('\n') + currentStackTrace());
    }
    return slot;
}

int32_t CoreLibBinding::contentHash() { return resolve(_contentHash, QN_SYMBOL_CONTENT_HASH, true)(); }

void CoreLibBinding::storeHostPostCObject(qn_post_fn post) {
    resolve(_storePost, QN_SYMBOL_STORE_POST, true)(reinterpret_cast<void*>(post));
}

intptr_t CoreLibBinding::initHostApi(const qn_host_api* api) {
    return resolve(_initHostApi, QN_SYMBOL_INIT_HOST_API, false)(const_cast<qn_host_api*>(api));
}

qn_shutdown_fn CoreLibBinding::createShutdownCallback() {
    return reinterpret_cast<qn_shutdown_fn>(resolve(_createShutdown, QN_SYMBOL_CREATE_SHUTDOWN, false)());
}

void CoreLibBinding::resolveAll() {
    resolve(_contentHash, QN_SYMBOL_CONTENT_HASH, true);
    resolve(_storePost, QN_SYMBOL_STORE_POST, true);
    resolve(_initHostApi, QN_SYMBOL_INIT_HOST_API, false);
    resolve(_createShutdown, QN_SYMBOL_CREATE_SHUTDOWN, false);
    resolve(_freeSync, QN_SYMBOL_FREE_SYNC_RESULT, false);
}

void CoreLibBinding::freeWireSyncResult(qn_host_object* reply) noexcept {
    // Does not resolve on demand: a failed lookup would throw out of a noexcept function and end
    // the process. The slot must already have been filled by resolveAll().
    if (_freeSync) _freeSync(reply);
}
