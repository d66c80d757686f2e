#pragma once
#include <QString>
#include <memory>

#include "core_bridge/dynamic_library.h"
#include "quintrel_core_abi.h"

// The opened library's own start-up and housekeeping functions, each looked up on
// first use, and the description of how the library was opened.
class CoreLibBinding {
public:
    CoreLibBinding(std::shared_ptr<DynamicLibrary> library, QString description);

    int32_t contentHash();
    void storeHostPostCObject(qn_post_fn post);
    intptr_t initHostApi(const qn_host_api* api);
    qn_shutdown_fn createShutdownCallback();
    void freeWireSyncResult(qn_host_object* reply);

    const QString& description() const { return _description; }
    const std::shared_ptr<DynamicLibrary>& library() const { return _library; }

private:
    void* lookupStartup(const char* symbol, bool explainFailure);

    std::shared_ptr<DynamicLibrary> _library;
    QString _description;
    int32_t (*_contentHash)() = nullptr;
    void (*_storePost)(void*) = nullptr;
    intptr_t (*_initHostApi)(void*) = nullptr;
    void* (*_createShutdown)() = nullptr;
    void (*_freeSync)(qn_host_object*) = nullptr;
};
