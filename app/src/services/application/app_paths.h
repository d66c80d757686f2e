#pragma once

#include <QString>

namespace app_paths {

// The per-user application-support directory ("locale.txt", the project registry, thumbnails, markers).
QString applicationSupportDirectory();

// The base of the per-user project folders: LOCALAPPDATA when set, else the platform's per-user data folder.
QString perUserDataBase();

}  // namespace app_paths
