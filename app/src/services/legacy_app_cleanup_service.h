#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// Finds a leftover installation of the application that Velmora replaced.
class LegacyAppCleanupService {
  public:
    static LegacyAppCleanupService& instance();

    // The path of the leftover installation, or none. Only macOS can have one; elsewhere it is always none.
    QCoro::Task<std::optional<QString>> findLegacyApp();

  private:
    LegacyAppCleanupService() = default;
};
