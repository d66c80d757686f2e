#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core_records.h"
#include "platform/block_device.h"
#include "source/file_block_source.h"

namespace quintrel::devices {

namespace rec = quintrel::rec;

// One exclusive descriptor on a block device, shared by every key of this process that
// holds the device; the kernel's claim ends when the last owner lets go.
struct HeldDevice {
    uint64_t deviceNumber = 0;
    std::string path;
    platform::UniqueFd fd;
};

// The raw-device holds of the process, keyed by project and session key (a legacy session's
// token or a scoped visit's id), with starts that wait for another holder, the admission of
// scoped visits and their cancellation. Every method may be called from any thread, also
// while a start of the same key is still waiting.
class RawSessions {
  public:
    static RawSessions& instance();

    rec::RawDeviceSessionStatus begin(const std::string& projectId, const std::string& devicePath,
                                      const std::string& key);
    bool end(const std::string& projectId, const std::string& key);
    bool cancelStart(const std::string& projectId, const std::string& key);

    std::optional<rec::RawDeviceWait> wait(const std::string& projectId) const;
    bool cancelWait(const std::string& projectId);

    int64_t sourceGeneration(const std::string& projectId);
    rec::ScopedRawVisitAdmission admit(const std::string& projectId, const std::string& devicePath,
                                       const std::string& visitId, int64_t generation);
    bool cancelVisit(const std::string& projectId, const std::string& visitId);

    // A new reader of the device of an admitted, uncancelled visit of the project. Throws
    // kReconnectUnavailable when there is none.
    std::shared_ptr<source::FileBlockSource> admittedSource(const std::string& projectId,
                                                            const std::string& devicePath) const;
    bool hasAdmittedVisit(const std::string& projectId) const;

    // Holds a device for this process without a session (image creation). Throws: busy
    // ("source_in_use:" with the mount point when known), access denied, or not a device.
    std::shared_ptr<HeldDevice> holdDevice(const std::string& path);

    // How long a start waits for another holder before it answers refused.
    void setBusyWaitLimit(std::chrono::milliseconds limit);

  private:
    using Key = std::pair<std::string, std::string>;
    struct Session {
        std::string devicePath;
        std::shared_ptr<HeldDevice> device;
        bool admitted = false;
        bool visitCancelled = false;
    };
    struct Start {
        bool cancelled = false;
        bool waitCancelled = false;
        std::optional<rec::DriveHolder> waitingFor;
        std::string waitDetail;
        std::chrono::steady_clock::time_point since;
        int64_t attempts = 0;
    };

    RawSessions() = default;
    // Opens or shares the device; takes _mutex only around the table, never across the open.
    std::shared_ptr<HeldDevice> openShared(const std::string& path, platform::ExclusiveOpenResult& result);

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::map<Key, Session> _sessions;
    std::map<Key, Start> _starts;
    // Keys cancelled or ended before their start reached the core: that start answers cancelled.
    std::set<Key> _retired;
    std::map<uint64_t, std::weak_ptr<HeldDevice>> _devices;
    std::chrono::milliseconds _busyWaitLimit{15000};
};

}  // namespace quintrel::devices
