/*
 * Keeps one process-wide list of notice sources and calls them in registration order on each
 * collect, without caching.
 */
#include "licenses/license_registry.h"

namespace {
QList<LicenseRegistry::Source>& sources() {
    // Created on first use, so registering does not depend on static initialization order.
    static QList<LicenseRegistry::Source> list;
    return list;
}
}  // namespace

void LicenseRegistry::addLicense(Source source) { sources().append(std::move(source)); }

QList<LicenseEntry> LicenseRegistry::collect() {
    QList<LicenseEntry> entries;
    for (const auto& source : std::as_const(sources())) entries += source();
    return entries;
}

int LicenseRegistry::sourceCount() { return static_cast<int>(sources().size()); }

void LicenseRegistry::reset() { sources().clear(); }
