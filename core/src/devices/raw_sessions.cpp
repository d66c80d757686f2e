/*
 * Keeps the process's exclusive holds on block devices, one session per project and key. begin
 * registers a Start, retries the exclusive open while another holder has the drive, checks the
 * drive against the project and then turns the Start into a Session. For a scoped visit, admit
 * must follow with the matching generation before admittedSource hands out readers. end,
 * cancelStart and cancelWait set flags on a waiting Start and signal _changed, and begin acts on
 * them when it next takes the lock. _mutex guards all the tables but is let go around device opens
 * and snapshots, so state is looked up again afterwards.
 */
#include "devices/raw_sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "devices/device_identity.h"
#include "scan/scan_service.h"
#include "store/project_store.h"

namespace quintrel::devices {

namespace {

using Clock = std::chrono::steady_clock;

rec::RawDeviceSessionStatus status(rec::RawDeviceHold hold, std::string detail = {},
                                   rec::DriveHolder holder = rec::DriveHolder::nobody) {
    return {hold, std::move(detail), holder};
}

// What a scoped raw-device project remembers of its drive; nullopt for any other project.
struct RawProjectFacts {
    std::string sourcePath;
    std::optional<std::string> identity;
};

std::optional<RawProjectFacts> rawProjectFacts(const std::string& projectId) {
    // Other projects, unknown ids and an empty id all give nullopt, which makes begin skip its
    // source and identity checks and makes sourceGeneration and admit throw.
    if (projectId.empty() || !store::ProjectStore::exists(projectId)) return std::nullopt;
    auto store = store::ProjectStore::open(projectId);
    if (store.meta("kind") != std::optional<std::string>("raw_device")) return std::nullopt;
    // A missing source path becomes empty text, while a missing identity stays nullopt so that
    // begin can ask for a fresh selection.
    return RawProjectFacts{store.meta("source_path").value_or(""), store.meta("raw_identity")};
}

}  // namespace

RawSessions& RawSessions::instance() {
    static RawSessions sessions;
    return sessions;
}

void RawSessions::setBusyWaitLimit(std::chrono::milliseconds limit) {
    std::lock_guard lock(_mutex);
    // begin reads the limit again on each busy round, so a new value also applies to starts that
    // are already waiting.
    _busyWaitLimit = limit;
}

// Looks the device up by number rather than path, so two paths to one device share a descriptor.
// That sharing is needed because a second exclusive open would find the device busy, even from
// this process.
std::shared_ptr<HeldDevice> RawSessions::openShared(const std::string& path,
                                                    platform::ExclusiveOpenResult& result) {
    const std::optional<uint64_t> number = platform::blockDeviceNumber(path);
    if (number) {
        std::lock_guard lock(_mutex);
        auto it = _devices.find(*number);
        if (it != _devices.end()) {
            // The table holds weak pointers and so keeps no drive open; lock() succeeds only while
            // a session or another owner still has the device.
            if (auto shared = it->second.lock()) {
                result.outcome = platform::ExclusiveOpen::opened;
                return shared;
            }
        }
    }
    // Opening a slow or failing drive can take the kernel's whole I/O time-out: never under the lock.
    result = platform::openExclusive(path);
    if (result.outcome != platform::ExclusiveOpen::opened) return nullptr;
    auto device = std::make_shared<HeldDevice>();
    device->path = path;
    device->deviceNumber = number.value_or(0);
    device->fd = std::move(result.fd);
    std::lock_guard lock(_mutex);
    // Replaces an expired entry left by an earlier hold of the same device number.
    _devices[device->deviceNumber] = device;
    return device;
}

rec::RawDeviceSessionStatus RawSessions::begin(const std::string& projectId, const std::string& devicePath,
                                               const std::string& key) {
    const Key k{projectId, key};
    {
        std::lock_guard lock(_mutex);
        // end retires its key for good, so a new session needs a new key; beginning an ended one
        // answers cancelled.
        if (_retired.count(k)) return status(rec::RawDeviceHold::cancelled);
        // Beginning a key that already has a session is harmless and opens nothing.
        if (_sessions.count(k)) return status(rec::RawDeviceHold::held);
        Start& s = _starts[k];
        s = Start{};
        s.since = Clock::now();
    }
    // Takes _mutex itself, so it may be called only where begin does not hold the lock; the retry
    // loop erases the entry directly instead.
    auto forget = [&] {
        std::lock_guard lock(_mutex);
        _starts.erase(k);
    };
    const std::optional<RawProjectFacts> project = rawProjectFacts(projectId);
    switch (platform::deviceKind(devicePath)) {
        case platform::DeviceKind::missing:
            forget();
            // A raw-device project knows its drive, so a missing path means the drive is away; for
            // any other project it is simply a file that was not found.
            if (project) return status(rec::RawDeviceHold::refused, kSelectionUnavailable);
            return status(rec::RawDeviceHold::notRawDevice, "File not found: " + devicePath);
        case platform::DeviceKind::notDevice:
            forget();
            return status(rec::RawDeviceHold::notRawDevice);
        case platform::DeviceKind::blockDevice:
            break;
    }
    // A raw-device project may hold just the drive it was made from, compared by exact path here
    // and by content after the open.
    if (project && project->sourcePath != devicePath) {
        forget();
        return status(rec::RawDeviceHold::refused, kSourceMismatch);
    }

    // Declared before the lock, so on an early return the lock is released first and a drive that
    // has to be closed is closed outside it.
    std::shared_ptr<HeldDevice> device;
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_starts[k].cancelled) {
            _starts.erase(k);
            return status(rec::RawDeviceHold::cancelled);
        }
        // openShared takes _mutex itself, so calling it with the lock held would deadlock.
        lock.unlock();
        platform::ExclusiveOpenResult result;
        device = openShared(devicePath, result);
        lock.lock();
        if (device) break;
        // A denied open is thrown to the caller and other failures answer unsupported; just busy
        // goes on to wait and try again.
        if (result.outcome == platform::ExclusiveOpen::denied) {
            _starts.erase(k);
            throw std::runtime_error(result.error);
        }
        if (result.outcome != platform::ExclusiveOpen::busy) {
            _starts.erase(k);
            return status(rec::RawDeviceHold::unsupported, result.error);
        }
        lock.unlock();
        const platform::BusyHolder holder = platform::findHolder(devicePath);
        lock.lock();
        Start& waiting = _starts[k];
        // Set for the first time after a busy open, which is when wait() begins to report this
        // start. A holder that is not a mount is reported as nobody.
        waiting.waitingFor = holder.mounted ? rec::DriveHolder::otherApp : rec::DriveHolder::nobody;
        waiting.waitDetail = holder.mounted ? "mounted at " + holder.mountPoint : std::string();
        ++waiting.attempts;
        // Cancelling the start wins over giving up the wait: the loop top erases the entry and
        // answers cancelled without sleeping.
        if (waiting.cancelled) continue;
        // Checked after an open has been tried, so even a limit of zero gets one attempt. With
        // 15000 ms and undisturbed sleeps of 200 ms that makes about 75 attempts, fewer when opens
        // are slow.
        if (waiting.waitCancelled || Clock::now() - waiting.since >= _busyWaitLimit) {
            auto refused = status(rec::RawDeviceHold::refused, waiting.waitDetail, *waiting.waitingFor);
            _starts.erase(k);
            return refused;
        }
        // Gives up the lock while asleep. The signal comes from this class's cancel and end calls;
        // another program letting go of the drive does not send one, hence the short time-out.
        _changed.wait_for(lock, std::chrono::milliseconds(200));
    }
    lock.unlock();

    if (project) {
        std::optional<std::string> now;
        try {
            // Sampled through the held descriptor, so the drive that is checked is the very one
            // the session will use.
            now = mediaIdentity(platform::snapshotDevice(device->fd.get()));
        } catch (const std::exception&) {
        }
        if (!project->identity) {
            forget();
            return status(rec::RawDeviceHold::refused, kFreshSelectionRequired);
        }
        // A drive that could not be sampled is treated like a different drive. Returning drops the
        // device, which ends the hold if nobody else shares it.
        if (!now || *now != *project->identity) {
            forget();
            return status(rec::RawDeviceHold::refused, kSourceMismatch);
        }
    }

    lock.lock();
    // end or cancelStart may have come while the identity was read. Erasing the Start and storing
    // the Session under one lock leaves no moment in which either of them would find neither.
    bool cancelled = _starts[k].cancelled;
    _starts.erase(k);
    if (cancelled) return status(rec::RawDeviceHold::cancelled);
    _sessions[k] = Session{devicePath, std::move(device)};
    return status(rec::RawDeviceHold::held);
}

bool RawSessions::end(const std::string& projectId, const std::string& key) {
    const Key k{projectId, key};
    std::shared_ptr<HeldDevice> released;  // closed after the lock is let go
    std::lock_guard lock(_mutex);
    bool found = false;
    if (auto it = _starts.find(k); it != _starts.end()) {
        // Just marked, since begin is still working with the entry and erases it itself.
        it->second.cancelled = true;
        found = true;
    }
    if (auto it = _sessions.find(k); it != _sessions.end()) {
        released = std::move(it->second.device);
        _sessions.erase(it);
        found = true;
    }
    // A start of this key that has not reached the core yet must not take the drive.
    _retired.insert(k);
    // Wakes a sleeping start so that it answers cancelled at once instead of after the rest of its
    // 200 ms.
    _changed.notify_all();
    return found;
}

bool RawSessions::cancelStart(const std::string& projectId, const std::string& key) {
    const Key k{projectId, key};
    std::lock_guard lock(_mutex);
    if (auto it = _starts.find(k); it != _starts.end()) {
        it->second.cancelled = true;
        _changed.notify_all();
        return true;
    }
    // The start has already become a session, which takes end to release; false tells the caller
    // so.
    if (_sessions.count(k)) return false;
    // Neither a start nor a session is known, so the cancel has overtaken its start; retiring the
    // key makes that start answer cancelled when it arrives.
    _retired.insert(k);
    return true;
}

std::optional<rec::RawDeviceWait> RawSessions::wait(const std::string& projectId) const {
    std::lock_guard lock(_mutex);
    for (const auto& [k, s] : _starts) {
        // Skips starts that have not met a busy drive and those about to give up. With several
        // waiting starts, the first in key order is reported.
        if (k.first != projectId || !s.waitingFor || s.cancelled || s.waitCancelled) continue;
        // Counted from the registration in begin, so the time spent in opens is included.
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.since).count();
        return rec::RawDeviceWait{*s.waitingFor, s.waitDetail, static_cast<int64_t>(waited), s.attempts};
    }
    return std::nullopt;
}

bool RawSessions::cancelWait(const std::string& projectId) {
    std::lock_guard lock(_mutex);
    bool any = false;
    for (auto& [k, s] : _starts) {
        if (k.first != projectId) continue;
        // begin looks at this flag only after a busy open, so a start whose next open succeeds
        // still gets the drive.
        s.waitCancelled = true;
        any = true;
    }
    _changed.notify_all();
    return any;
}

int64_t RawSessions::sourceGeneration(const std::string& projectId) {
    auto project = rawProjectFacts(projectId);
    if (!project) throw std::runtime_error("Project " + projectId + " does not read a drive directly");
    std::shared_ptr<HeldDevice> held;
    {
        std::lock_guard lock(_mutex);
        for (const auto& [k, s] : _sessions)
            if (k.first == projectId && s.devicePath == project->sourcePath) {
                // The shared pointer keeps the descriptor open for the read below even if the
                // session is ended meanwhile.
                held = s.device;
                break;
            }
    }
    // The reads run without the lock that the wait poll of the window takes.
    if (held) return devices::sourceGeneration(platform::snapshotDevice(held->fd.get()));
    // Without a session the drive is opened read-only for the snapshot, which claims nothing and
    // throws when the drive is away.
    return devices::sourceGeneration(snapshotPath(project->sourcePath));
}

rec::ScopedRawVisitAdmission RawSessions::admit(const std::string& projectId, const std::string& devicePath,
                                                const std::string& visitId, int64_t generation) {
    auto project = rawProjectFacts(projectId);
    if (!project) throw std::runtime_error("Project " + projectId + " does not read a drive directly");
    std::shared_ptr<HeldDevice> held;
    {
        std::lock_guard lock(_mutex);
        auto it = _sessions.find({projectId, visitId});
        // The visit must hold the project's own drive under this very path; otherwise nothing is
        // read and the generation is answered as 0.
        if (it == _sessions.end() || it->second.devicePath != devicePath || devicePath != project->sourcePath)
            return {0, false, false};
        held = it->second.device;
    }
    const int64_t now = devices::sourceGeneration(platform::snapshotDevice(held->fd.get()));
    std::lock_guard lock(_mutex);
    // The visit may have been cancelled or ended while the drive was read.
    auto it = _sessions.find({projectId, visitId});
    // Compares the device as well as the key, so the result of this read is not applied to another
    // hold.
    if (it == _sessions.end() || it->second.device != held) return {now, false, false};
    // A caller expecting generation 41 on a drive now at 57 gets 57 and no admission. A mismatch
    // also withdraws an earlier admission, and a cancelled visit cannot be admitted again.
    const bool admitted = now == generation && !it->second.visitCancelled;
    it->second.admitted = admitted;
    return {now, admitted, false};
}

bool RawSessions::cancelVisit(const std::string& projectId, const std::string& visitId) {
    {
        std::lock_guard lock(_mutex);
        auto it = _sessions.find({projectId, visitId});
        if (it == _sessions.end()) return false;
        // The session and its hold on the drive remain until end; what stops is the handing out of
        // new readers.
        it->second.visitCancelled = true;
        it->second.admitted = false;
    }
    // Called after the lock is released, so that cancelling the scan cannot block or re-enter this
    // class while _mutex is held.
    scan::ScanService::instance().cancel(projectId);
    return true;
}

std::shared_ptr<source::FileBlockSource> RawSessions::admittedSource(const std::string& projectId,
                                                                     const std::string& devicePath) const {
    std::lock_guard lock(_mutex);
    for (const auto& [k, s] : _sessions) {
        if (k.first != projectId || !s.admitted || s.visitCancelled) continue;
        // An empty path accepts whichever drive the admitted visit holds, as ContentProofs relies
        // on.
        if (!devicePath.empty() && s.devicePath != devicePath) continue;
        // The duplicate shares the open file description, so the exclusive claim lasts while the
        // duplicate is open, even after the session ends. If duplicating fails, the caller gets
        // the same error as for a missing visit.
        int fd = ::fcntl(s.device->fd.get(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        return source::FileBlockSource::adopt(fd, s.devicePath);
    }
    throw std::runtime_error(std::string(kReconnectUnavailable) + ": the drive is not held for project " +
                             projectId);
}

bool RawSessions::hasAdmittedVisit(const std::string& projectId) const {
    // The answer can be outdated once the lock is released, so callers must still expect
    // admittedSource to throw.
    std::lock_guard lock(_mutex);
    for (const auto& [k, s] : _sessions)
        if (k.first == projectId && s.admitted && !s.visitCancelled) return true;
    return false;
}

std::shared_ptr<HeldDevice> RawSessions::holdDevice(const std::string& path) {
    platform::ExclusiveOpenResult result;
    // Makes one attempt and does not wait for a busy drive as begin does. A drive already held by
    // a session of this process is shared, not refused.
    auto device = openShared(path, result);
    if (device) return device;
    switch (result.outcome) {
        case platform::ExclusiveOpen::busy: {
            // The holder is looked up after the failed open to word the message, for example
            // "source_in_use: /dev/sdb is mounted at /mnt/card".
            auto holder = platform::findHolder(path);
            throw std::runtime_error(
                "source_in_use: " + path +
                (holder.mounted ? " is mounted at " + holder.mountPoint : " is in use by another program"));
        }
        case platform::ExclusiveOpen::notDevice:
            throw std::runtime_error("Invalid source: " + path + " is not a drive");
        default:
            throw std::runtime_error(result.error);
    }
}

}  // namespace quintrel::devices
