#include "scan/scan_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>

#include "store/project_store.h"

namespace quintrel::scan {

struct Admission::Ticket {
    std::string projectId;
    std::shared_ptr<ScanJob> job;  // null when another job held the project at admission
    mutable bool claimed = false;  // guarded by the service's mutex
    ~Ticket() { ScanService::instance().withdraw(*this); }
};

namespace {

thread_local const Admission::Ticket* tCurrentAdmission = nullptr;

// Takes the project's cross-process busy lock; nullopt when another process holds it. A project
// whose folder cannot be made has no store to protect, so it gets no file lock (an empty one).
std::optional<platform::UniqueFd> lockProjectFolder(const std::string& projectId, bool create) {
    std::filesystem::path folder = store::ProjectStore::projectFolder(projectId);
    std::error_code ec;
    if (create) std::filesystem::create_directories(folder, ec);
    platform::UniqueFd fd(::open((folder / "scan.lock").c_str(),
                                 O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return fd;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

void ScanJob::enterStage(Stage stage, std::optional<uint64_t> total) {
    _stageDone.store(0, std::memory_order_relaxed);
    _stageTotal.store(total ? *total : kUnknown, std::memory_order_relaxed);
    _stage.store(static_cast<int32_t>(stage), std::memory_order_release);
}

void ScanJob::setStageTotal(std::optional<uint64_t> total) {
    _stageTotal.store(total ? *total : kUnknown, std::memory_order_relaxed);
}

void ScanJob::startByteClock() {
    _bytesScanned.store(0, std::memory_order_relaxed);
    _bytesRead.store(0, std::memory_order_relaxed);
    _byteClockStartNs.store(nowNs(), std::memory_order_relaxed);
}

ProgressSnapshot ScanJob::progress() const {
    ProgressSnapshot p;
    p.stage = static_cast<Stage>(_stage.load(std::memory_order_acquire));
    p.bytesScanned = _bytesScanned.load(std::memory_order_relaxed);
    p.totalBytes = _totalBytes.load(std::memory_order_relaxed);
    p.clipsFound = _clipsFound.load(std::memory_order_relaxed);
    p.stageDone = _stageDone.load(std::memory_order_relaxed);
    uint64_t total = _stageTotal.load(std::memory_order_relaxed);
    if (total != kUnknown) p.stageTotal = total;
    int64_t start = _byteClockStartNs.load(std::memory_order_relaxed);
    if (start > 0) {
        int64_t elapsed = nowNs() - start;
        if (elapsed > 0)
            p.bytesPerSecond =
                static_cast<uint64_t>(static_cast<double>(_bytesRead.load(std::memory_order_relaxed)) * 1e9 /
                                      static_cast<double>(elapsed));
    }
    return p;
}

std::optional<DeletedValidationSnapshot> ScanJob::deletedValidation() const {
    if (!_deletedActive.load(std::memory_order_relaxed)) return std::nullopt;
    DeletedValidationSnapshot d;
    d.candidatesChecked = _candidatesChecked.load(std::memory_order_relaxed);
    d.candidatesTotal = _candidatesTotal.load(std::memory_order_relaxed);
    d.freeSpaceIndexed = _freeIndexed.load(std::memory_order_relaxed);
    d.freeSpaceTotal = _freeTotal.load(std::memory_order_relaxed);
    return d;
}

ScanService& ScanService::instance() {
    static ScanService service;
    return service;
}

Admission::Scope::Scope(const Ticket* ticket) : _previous(tCurrentAdmission) { tCurrentAdmission = ticket; }

Admission::Scope::~Scope() { tCurrentAdmission = _previous; }

ScanService::Lease& ScanService::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        _job = std::move(o._job);
        _lockFd = std::move(o._lockFd);
    }
    return *this;
}

void ScanService::Lease::requireProjectFolder() const {
    // Without a lock there was no folder to hold; opening the store reports what is wrong.
    if (!_job || !_lockFd) return;
    const std::filesystem::path lockFile =
        store::ProjectStore::projectFolder(_job->projectId()) / "scan.lock";
    struct stat held {};
    struct stat named {};
    const bool same = ::fstat(_lockFd.get(), &held) == 0 && ::stat(lockFile.c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (!same)
        throw std::runtime_error("Project store error: the folder of project " + _job->projectId() +
                                 " was removed while its scan ran; nothing was stored");
}

void ScanService::Lease::release() {
    if (_job) {
        ScanService::instance().finish(_job);
        _job.reset();
    }
    _lockFd.reset();
}

Admission ScanService::admit(const std::string& projectId) {
    auto ticket = std::make_shared<Admission::Ticket>();
    ticket->projectId = projectId;
    std::lock_guard lock(_mutex);
    if (!_jobs.count(projectId)) {
        ticket->job = std::make_shared<ScanJob>(projectId, JobKind::discovery);
        _jobs.emplace(projectId, ticket->job);
    }
    return Admission(std::move(ticket));
}

void ScanService::withdraw(Admission::Ticket& ticket) {
    if (!ticket.job) return;
    std::lock_guard lock(_mutex);
    if (ticket.claimed) return;
    auto it = _jobs.find(ticket.projectId);
    if (it != _jobs.end() && it->second == ticket.job) _jobs.erase(it);
}

ScanService::Lease ScanService::begin(const std::string& projectId, JobKind kind) {
    std::shared_ptr<ScanJob> job;
    {
        std::lock_guard lock(_mutex);
        auto it = _jobs.find(projectId);
        const Admission::Ticket* ticket = tCurrentAdmission;
        if (ticket && ticket->projectId == projectId && ticket->job && !ticket->claimed &&
            it != _jobs.end() && it->second == ticket->job) {
            ticket->claimed = true;
            job = ticket->job;
        } else if (it != _jobs.end()) {
            throw ProjectBusy();
        } else {
            job = std::make_shared<ScanJob>(projectId, kind);
            _jobs.emplace(projectId, job);
        }
    }
    job->setKind(kind);
    // From here the lease owns the registration: every way out removes it.
    Lease lease(job, platform::UniqueFd());
    auto fileLock = lockProjectFolder(projectId, true);
    if (!fileLock) throw ProjectBusy();
    lease._lockFd = std::move(*fileLock);
    job->throwIfCancelled();
    return lease;
}

bool ScanService::isBusy(const std::string& projectId) const {
    if (isActive(projectId)) return true;
    return !lockProjectFolder(projectId, false).has_value();
}

void ScanService::finish(const std::shared_ptr<ScanJob>& job) {
    std::lock_guard lock(_mutex);
    auto it = _jobs.find(job->projectId());
    if (it != _jobs.end() && it->second == job) _jobs.erase(it);
}

std::shared_ptr<const ScanJob> ScanService::activeJob(const std::string& projectId) const {
    std::lock_guard lock(_mutex);
    auto it = _jobs.find(projectId);
    return it == _jobs.end() ? nullptr : it->second;
}

std::optional<ProgressSnapshot> ScanService::progress(const std::string& projectId) const {
    auto job = activeJob(projectId);
    if (!job) return std::nullopt;
    return job->progress();
}

std::optional<DeletedValidationSnapshot> ScanService::deletedValidation(const std::string& projectId) const {
    auto job = activeJob(projectId);
    if (!job) return std::nullopt;
    return job->deletedValidation();
}

bool ScanService::cancel(const std::string& projectId) {
    std::shared_ptr<ScanJob> job;
    {
        std::lock_guard lock(_mutex);
        auto it = _jobs.find(projectId);
        if (it == _jobs.end()) return false;
        job = it->second;
    }
    job->requestCancel();
    return true;
}

}  // namespace quintrel::scan
