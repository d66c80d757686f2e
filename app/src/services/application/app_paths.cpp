#include "services/application/app_paths.h"

#include <QStandardPaths>

namespace app_paths {

QString applicationSupportDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString perUserDataBase() {
    const QString localAppData = qEnvironmentVariable("LOCALAPPDATA");
    if (!localAppData.isEmpty()) return localAppData;
    // Never the working directory: a relative base would scatter project folders wherever the app starts.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

}  // namespace app_paths
