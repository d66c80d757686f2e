#pragma once

#include <QString>
#include <optional>

#include "services/drives/external_drives.h"

class AppLocalizations;

// The user's message for a core error code; any text it does not know comes back unchanged.
QString exportErrorText(const AppLocalizations& messages, const QString& text, qint64 savedCount = 0,
                        HostPlatform platform = hostPlatform());

// True for the core's word that Tesla's key service could not be reached (nothing was kept).
bool isKeyServiceUnreachable(const QString& text);

// The folder a drive is mounted at, from the core's "mounted at <folder>" detail of a hold or a wait.
std::optional<QString> mountPointOfHoldDetail(const QString& detail);

// The visit's text when the hold on the drive at devicePath could not be ended.
inline constexpr const char* kRawReleaseFailedCode = "scoped_raw_release_failed:";
