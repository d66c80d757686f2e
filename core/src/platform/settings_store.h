#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace quintrel::platform {

// The application's few settings, kept in settings.json of the core's data folder.
struct Settings {
    bool telemetryEnabled = false;
    bool analyticsChoiceMade = false;
    bool diagnosticLoggingEnabled = false;
    bool approximatePreviewEnabled = false;
    // Where Tesla's file keys are fetched; $QUINTREL_KEY_SERVICE_URL overrides it.
    std::string keyServiceUrl = "https://dashcam.tesla.com";
};

class SettingsStore {
  public:
    static SettingsStore& instance();

    Settings current();
    // Applies the change and stores it; false when it could not be stored (the value is kept unchanged).
    bool update(void (*change)(Settings&, bool), bool value);

    void setAppInfo(std::string buildString);
    std::string appInfo();

  private:
    Settings loadLocked();
    std::mutex _mutex;
    std::optional<Settings> _cached;
    std::string _appInfo;
};

}  // namespace quintrel::platform
