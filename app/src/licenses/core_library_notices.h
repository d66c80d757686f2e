#pragma once

#include "licenses/license_registry.h"

// The native core's notices: one entry read from the bundled asset when the notices page asks for it.
QList<LicenseEntry> coreLibraryNotices();

inline constexpr const char* kCoreNoticesAsset = ":/THIRD_PARTY_CORE.txt";
