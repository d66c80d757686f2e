#pragma once
#include <QString>
#include <memory>

#include "core_bridge/dynamic_library.h"
#include "quintrel_core_abi.h"

// The opened library's own start-up and housekeeping functions and the description
// of how the library was opened. Each function is looked up the first time it is
// needed; start-up calls resolveAll, so a missing one fails initialisation with the
// lookup error instead of a later call (or a release) failing.
class CoreLibBinding {
  public:
    CoreLibBinding(std::shared_ptr<DynamicLibrary> library, QString description);

    int32_t contentHash();
    void storeHostPostCObject(qn_post_fn post);
    intptr_t initHostApi(const qn_host_api* api);
    qn_shutdown_fn createShutdownCallback();
    // Looks up the functions that have not been used yet.
    void resolveAll();
    // Only after resolveAll.
    void freeWireSyncResult(qn_host_object* reply) noexcept;

    const QString& description() const { return _description; }
    const std::shared_ptr<DynamicLibrary>& library() const { return _library; }

  private:
    template <class Fn>
    Fn resolve(Fn& slot, const char* symbol, bool explainFailure);

    std::shared_ptr<DynamicLibrary> _library;
    QString _description;
    qn_content_hash_fn _contentHash = nullptr;
    qn_store_post_fn _storePost = nullptr;
    qn_init_host_api_fn _initHostApi = nullptr;
    qn_create_shutdown_fn _createShutdown = nullptr;
    qn_free_sync_result_fn _freeSync = nullptr;
};
