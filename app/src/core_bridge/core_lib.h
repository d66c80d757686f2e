#pragma once
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

#include "async/shared_future.h"
#include "core_lib_api.h"

class CoreLibBinding;
class CoreCallHandler;

// The bridge's single entry object: owns the opened core library and the API object.
class CoreLib {
  public:
    static CoreLib& instance();

    // Opens the library, checks its interface hash and sets up the reply plumbing.
    QCoro::Task<void> init();
    bool isInitialized() const { return _api != nullptr; }

    CoreLibApi& api();
    // The API object, or the not-initialised state error.
    static CoreLibApi& apiOrThrow();
    std::shared_ptr<CoreLibBinding> binding() const { return _binding; }

    // Where the library is looked for first; empty when the variable is unset.
    static QString libraryDirectory();
    static QString libraryFileName();

  private:
    CoreLib() = default;
    QCoro::Task<void> runInit();

    std::shared_ptr<CoreLibBinding> _binding;
    std::shared_ptr<CoreLibApi> _api;
    // The initialisation under way, which later callers join.
    async::SharedFuture<void> _initRun;
};
