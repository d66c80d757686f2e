#include "scan/scan_service.h"

namespace quintrel::scan {

namespace {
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

ScanService::Lease& ScanService::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        _job = std::move(o._job);
    }
    return *this;
}

void ScanService::Lease::release() {
    if (_job) {
        ScanService::instance().finish(_job);
        _job.reset();
    }
}

ScanService::Lease ScanService::begin(const std::string& projectId, JobKind kind) {
    std::lock_guard lock(_mutex);
    auto it = _jobs.find(projectId);
    if (it != _jobs.end()) throw ProjectBusy();
    auto job = std::make_shared<ScanJob>(projectId, kind);
    _jobs.emplace(projectId, job);
    return Lease(job);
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
