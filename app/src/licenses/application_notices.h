#pragma once

#include "licenses/license_registry.h"

// The application's own libraries: one entry read from the bundled asset when the notices page asks.
QList<LicenseEntry> applicationNotices();

inline constexpr const char* kApplicationNoticesAsset = ":/THIRD_PARTY_APP.txt";
