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

// While it lives, every proof a listing queues ends before the listing goes on: what is proven
// while the listing runs then does not depend on how soon the pool takes the proofs up, nor on
// the close stopping the ones still running.
class EveryProofEndsWhileListing {
  public:
    explicit EveryProofEndsWhileListing(std::function<void(const std::string&)> onStarted = {}) {
        auto shared = _shared;
        quintrel::scan::ListingProofSettings settings;
        settings.onHandedOver = [shared](const std::string&) {
            std::unique_lock lock(shared->mutex);
            const uint64_t mine = ++shared->queued;
            // Bounded only so that a broken pool fails the test instead of hanging it.
            shared->changed.wait_for(lock, std::chrono::seconds(60), [&] { return shared->ended >= mine; });
        };
        settings.onProofStarted = [onStarted](const std::string& projectId) {
            if (onStarted) onStarted(projectId);
        };
        settings.onProofEnded = [shared](const std::string&) {
            {
                std::lock_guard lock(shared->mutex);
                ++shared->ended;
            }
            shared->changed.notify_all();
        };
        quintrel::scan::setListingProofSettings(std::move(settings));
    }
    ~EveryProofEndsWhileListing() { quintrel::scan::setListingProofSettings({}); }
    EveryProofEndsWhileListing(const EveryProofEndsWhileListing&) = delete;
    EveryProofEndsWhileListing& operator=(const EveryProofEndsWhileListing&) = delete;

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t queued = 0;
        uint64_t ended = 0;
    };
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

}  // namespace listing_proofs_fixture
