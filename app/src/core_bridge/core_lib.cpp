/*
 * Finds, opens and checks the core library, then publishes the API object through which the
 * application calls it. init() starts a run of runInit() that callers arriving meanwhile share.
 * The run compares content hashes, resolves the start-up functions and installs the reply callback
 * before it sets _api. As _api is set last, a run that throws leaves isInitialized() false.
 */
#include "core_bridge/core_lib.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <mutex>

#include "contract_hash.h"
#include "core_bridge/core_call_handler.h"
#include "core_bridge/core_lib_binding.h"
#include "core_bridge/reply_ports.h"
#include "core_lib_api_impl.h"

namespace {

const char* kCoreBaseName = "quintrel_core";
const char* kDevelopmentBuildDir = "../quintrel_core/target/release/";

// The core is given the address of this struct, so it has static storage and does not end with the
// initialisation run.
qn_host_api g_hostApi{1, &ReplyPorts::hostPost};

// Holds the core's shutdown callback for the rest of the process.
struct ShutdownWatcher {
    qn_shutdown_fn callback = nullptr;
    std::once_flag called;
    void fire() {
        // However often fire() is called, the callback runs once; a null callback is skipped.
        std::call_once(called, [this] {
            if (callback) callback(nullptr);
        });
    }
};

ShutdownWatcher* g_shutdownWatcher = nullptr;

}  // namespace

CoreLib& CoreLib::instance() {
    static CoreLib lib;
    return lib;
}

QString CoreLib::libraryFileName() {
    return DynamicLibrary::platformFileName(QString::fromLatin1(kCoreBaseName));
}

QString CoreLib::libraryDirectory() {
    // An empty variable counts as unset. The separator is added because runInit() simply joins
    // directory and file name: "/opt/core" becomes "/opt/core/".
    const QByteArray configured = qgetenv("QUINTREL_CORE_LIB_DIR");
    if (!configured.isEmpty()) {
        QString dir = QString::fromLocal8Bit(configured);
        if (!dir.endsWith(QLatin1Char('/')) && !dir.endsWith(QLatin1Char('\\'))) dir += QLatin1Char('/');
        return dir;
    }
    // Relative to the current working directory, so the result depends on where the process was
    // started.
    return QDir::current().absoluteFilePath(QString::fromLatin1(kDevelopmentBuildDir));
}

// Dereferences without a check, so init() must have completed; apiOrThrow() is the checked way in.
CoreLibApi& CoreLib::api() { return *_api; }

CoreLibApi& CoreLib::apiOrThrow() {
    auto& lib = instance();
    if (!lib._api)
        throw StateError(QStringLiteral(
            "The core bridge has not been initialised: await CoreLib::init() before calling the core."));
    return *lib._api;
}

QCoro::Task<void> CoreLib::init() {
    if (isInitialized())
        throw StateError(
            QStringLiteral("Should not initialize the core bridge twice: CoreLib::init was already done."));
    // Joins a run still in progress, and starts a new one when there is none or the last one
    // finished without setting _api.
    if (!_initRun.isValid() || _initRun.isReady()) _initRun = async::SharedFuture<void>(runInit());
    const async::SharedFuture<void> run = _initRun;
    co_await run;
}

QCoro::Task<void> CoreLib::runInit() {
    const QString candidate = QDir::cleanPath(libraryDirectory() + libraryFileName());
    std::shared_ptr<DynamicLibrary> library;
    QString description;
    if (QFileInfo::exists(candidate)) {
        library = DynamicLibrary::open(candidate);
        description = QStringLiteral("by open(") + candidate + QLatin1Char(')');
    } else {
        // A bare file name leaves the search to the system loader. The description records which
        // way was taken and ends up in lookup errors.
        library = DynamicLibrary::open(libraryFileName());
        description = QStringLiteral("by open(") + libraryFileName() + QStringLiteral(")(after trying ") +
                      candidate + QStringLiteral(" but it does not exist)");
    }
    auto binding = std::make_shared<CoreLibBinding>(library, description);
    // No other core function is called until the hashes match, because the two sides may disagree
    // on signatures and record layouts.
    const int32_t libraryHash = binding->contentHash();
    if (libraryHash != kCoreContentHash)
        throw StateError(
            QStringLiteral("Content hash on the application side (%1) is different from the core "
                           "library side (%2): the application and the core library are out of "
                           "sync and must be rebuilt together.")
                .arg(kCoreContentHash)
                .arg(libraryHash));
    // Every start-up and housekeeping function now, so that none can fail later.
    binding->resolveAll();
    auto handler = std::make_shared<CoreCallHandler>();
    auto api = std::make_shared<CoreLibApiImpl>(handler, std::make_shared<CoreLibWire>(library), binding);
    // The reply callback is handed over before _api is published, so no call made through the API
    // can precede it.
    binding->storeHostPostCObject(&ReplyPorts::hostPost);
    binding->initHostApi(&g_hostApi);
    // Created once and never deleted, since the quit handler uses it through the global pointer.
    // The application object must exist by now for that handler to be connected.
    if (!g_shutdownWatcher) {
        auto* watcher = new ShutdownWatcher;
        watcher->callback = binding->createShutdownCallback();
        g_shutdownWatcher = watcher;
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [] { g_shutdownWatcher->fire(); });
    }
    _binding = binding;
    _api = api;
    co_return;
}
