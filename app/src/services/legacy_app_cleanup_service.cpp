/*
 * Provides a shared service whose lookup completes at once with no path found.
 */
#include "services/legacy_app_cleanup_service.h"

LegacyAppCleanupService& LegacyAppCleanupService::instance() {
    static LegacyAppCleanupService service;
    return service;
}

QCoro::Task<std::optional<QString>> LegacyAppCleanupService::findLegacyApp() { co_return std::nullopt; }
