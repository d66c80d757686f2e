#pragma once

#include "licenses/license_registry.h"

// The application's own libraries, one entry per library, read from the bundled asset when the notices
// page asks.
QList<LicenseEntry> applicationNotices();

// Cuts a notices document into its titled sections: the lead package gets the text before the first
// title, each package the section whose title begins with its name.
QList<LicenseEntry> splitNoticeSections(const QString& text, const QString& leadPackage,
                                        const QStringList& packages);

inline constexpr const char* kApplicationNoticesAsset = ":/THIRD_PARTY_APP.txt";
