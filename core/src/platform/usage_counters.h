#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quintrel::platform {

// Usage events, counted in usage_counts.json of the core's data folder and never sent
// anywhere. Only coarse values are kept: anything that is not a short lower-case
// word is counted as "other", so no name, path or identifier is ever stored.
class UsageCounters {
  public:
    static UsageCounters& instance();
    // Answers "recorded", or "dropped" while usage statistics are off.
    std::string record(const std::string& event,
                       const std::vector<std::pair<std::string, std::string>>& dimensions);
    std::string summary();

  private:
    void loadLocked();
    std::mutex _mutex;
    bool _loaded = false;
    std::map<std::string, std::map<std::string, long long>> _counts;
};

std::string coarseValue(const std::string& value);

}  // namespace quintrel::platform
