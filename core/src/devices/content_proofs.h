#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quintrel::devices {

// Scopes in which the core re-reads the stored clips of a raw-device project from the drive
// and checks that their bytes still hold the video the project recorded. The reading starts
// once a visit of the project is admitted and uses only the visit's hold.
class ContentProofs {
  public:
    static ContentProofs& instance();

    uint64_t begin(const std::string& projectId);
    // Stops the scope's reading and forgets it; unknown handles are ignored.
    void end(uint64_t scope);
    // {clips checked, clips to check} of the project's newest scope that knows its total;
    // empty when there is none.
    std::vector<uint64_t> progress(const std::string& projectId) const;
    // Ids of clips whose bytes on the drive no longer prove out, once the scope is done.
    std::vector<std::string> failures(uint64_t scope) const;
    bool finished(uint64_t scope) const;

  private:
    struct Scope {
        std::string projectId;
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::atomic<bool> totalKnown{false};
        std::atomic<uint64_t> checked{0};
        std::atomic<uint64_t> total{0};
        std::mutex mutex;
        std::condition_variable wake;
        std::vector<std::string> failures;
        std::thread worker;
    };
    ContentProofs() = default;
    ~ContentProofs();
    static void run(Scope& scope);

    mutable std::mutex _mutex;
    std::map<uint64_t, std::shared_ptr<Scope>> _scopes;
    uint64_t _next = 1;
};

}  // namespace quintrel::devices
