#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "scan/project_operations.h"

namespace listing_proofs_fixture {

// While it lives, every proof a listing queues starts before the listing goes on: what is proven
// while the listing runs then does not depend on how soon the pool takes the proofs up.
class EveryProofStartsWhileListing {
  public:
    explicit EveryProofStartsWhileListing(std::function<void(const std::string&)> onStarted = {}) {
        auto shared = _shared;
        quintrel::scan::ListingProofSettings settings;
        settings.onHandedOver = [shared](const std::string&) {
            std::unique_lock lock(shared->mutex);
            const uint64_t mine = ++shared->queued;
            // Bounded only so that a broken pool fails the test instead of hanging it.
            shared->changed.wait_for(lock, std::chrono::seconds(60), [&] { return shared->started >= mine; });
        };
        settings.onProofStarted = [shared, onStarted](const std::string& projectId) {
            {
                std::lock_guard lock(shared->mutex);
                ++shared->started;
            }
            shared->changed.notify_all();
            if (onStarted) onStarted(projectId);
        };
        quintrel::scan::setListingProofSettings(std::move(settings));
    }
    ~EveryProofStartsWhileListing() { quintrel::scan::setListingProofSettings({}); }
    EveryProofStartsWhileListing(const EveryProofStartsWhileListing&) = delete;
    EveryProofStartsWhileListing& operator=(const EveryProofStartsWhileListing&) = delete;

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t queued = 0;
        uint64_t started = 0;
    };
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

}  // namespace listing_proofs_fixture
