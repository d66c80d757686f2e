#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/unique_fd.h"

namespace quintrel::scan {

// Same indices as the wire's scan stages.
enum class Stage : int32_t {
    preparing,
    carving,
    filenames,
    validating,
    classifying,
    planningDeleted,
    evaluatingDeleted,
    salvaging,
    indexing,
    evaluatingContinuation,
    continuation,
    orphanDirectory,
    orphanUtf16,
    matchingNames,
    applyingNames,
    inferring,
    loading,
};

inline constexpr const char* kScanCancelledText = "scan cancelled";
inline constexpr const char* kProjectBusyText = "project scan already active";

class ScanCancelled : public std::runtime_error {
  public:
    ScanCancelled() : std::runtime_error(kScanCancelledText) {}
};

class ProjectBusy : public std::runtime_error {
  public:
    ProjectBusy() : std::runtime_error(kProjectBusyText) {}
};

struct ProgressSnapshot {
    Stage stage = Stage::preparing;
    uint64_t bytesScanned = 0;
    uint64_t totalBytes = 0;
    int64_t clipsFound = 0;
    uint64_t bytesPerSecond = 0;
    uint64_t stageDone = 0;
    std::optional<uint64_t> stageTotal;
};

struct DeletedValidationSnapshot {
    int64_t candidatesChecked = 0;
    int64_t candidatesTotal = 0;
    int64_t freeSpaceIndexed = 0;
    int64_t freeSpaceTotal = 0;
};

enum class JobKind { discovery, finish, salvage, live, reconcile, encryptedAssessment };

// The shared state of one running job: written by the job, read by the queries. Every field is an
// atomic, so queries never wait on the job.
class ScanJob {
  public:
    ScanJob(std::string projectId, JobKind kind) : _projectId(std::move(projectId)), _kind(kind) {}

    const std::string& projectId() const { return _projectId; }
    JobKind kind() const { return _kind.load(std::memory_order_relaxed); }
    void setKind(JobKind kind) { _kind.store(kind, std::memory_order_relaxed); }

    void requestCancel() { _cancel.store(true, std::memory_order_relaxed); }
    bool cancelRequested() const { return _cancel.load(std::memory_order_relaxed); }
    void throwIfCancelled() const {
        if (cancelRequested()) throw ScanCancelled();
    }

    void enterStage(Stage stage, std::optional<uint64_t> total = std::nullopt);
    void setStageTotal(std::optional<uint64_t> total);
    void setStageDone(uint64_t done) { _stageDone.store(done, std::memory_order_relaxed); }
    void advanceStage(uint64_t n = 1) { _stageDone.fetch_add(n, std::memory_order_relaxed); }

    void setTotalBytes(uint64_t total) { _totalBytes.store(total, std::memory_order_relaxed); }
    void startByteClock();
    // Bytes of the source accounted for (read, or known from the file system).
    void addBytesScanned(uint64_t n) { _bytesScanned.fetch_add(n, std::memory_order_relaxed); }
    // Bytes actually read: the rate is theirs.
    void addBytesRead(uint64_t n) { _bytesRead.fetch_add(n, std::memory_order_relaxed); }

    void setClipsFound(int64_t n) { _clipsFound.store(n, std::memory_order_relaxed); }
    void addClipsFound(int64_t n = 1) { _clipsFound.fetch_add(n, std::memory_order_relaxed); }
    void addEncryptedFound(int64_t n = 1) { _encryptedFound.fetch_add(n, std::memory_order_relaxed); }
    int64_t clipsFound() const { return _clipsFound.load(std::memory_order_relaxed); }
    int64_t encryptedFound() const { return _encryptedFound.load(std::memory_order_relaxed); }

    // The check of deleted candidates; its snapshot exists only while it runs.
    void beginDeletedValidation() { _deletedActive.store(true, std::memory_order_relaxed); }
    void endDeletedValidation() { _deletedActive.store(false, std::memory_order_relaxed); }
    void setCandidatesTotal(int64_t n) { _candidatesTotal.store(n, std::memory_order_relaxed); }
    void addCandidateChecked() { _candidatesChecked.fetch_add(1, std::memory_order_relaxed); }
    void setFreeSpace(int64_t indexed, int64_t total) {
        _freeIndexed.store(indexed, std::memory_order_relaxed);
        _freeTotal.store(total, std::memory_order_relaxed);
    }

    ProgressSnapshot progress() const;
    std::optional<DeletedValidationSnapshot> deletedValidation() const;

  private:
    static constexpr uint64_t kUnknown = UINT64_MAX;
    std::string _projectId;
    std::atomic<JobKind> _kind;
    std::atomic<bool> _cancel{false};
    std::atomic<int32_t> _stage{0};
    std::atomic<uint64_t> _stageDone{0};
    std::atomic<uint64_t> _stageTotal{kUnknown};
    std::atomic<uint64_t> _bytesScanned{0};
    std::atomic<uint64_t> _totalBytes{0};
    std::atomic<uint64_t> _bytesRead{0};
    std::atomic<int64_t> _byteClockStartNs{0};
    std::atomic<int64_t> _clipsFound{0};
    std::atomic<int64_t> _encryptedFound{0};
    std::atomic<bool> _deletedActive{false};
    std::atomic<int64_t> _candidatesChecked{0};
    std::atomic<int64_t> _candidatesTotal{0};
    std::atomic<int64_t> _freeIndexed{0};
    std::atomic<int64_t> _freeTotal{0};
};

// A call that will start a project's job, registered when the call is accepted and before
// it is queued: a cancel sent while the call waits for a worker stops it. Copies share one
// registration, withdrawn when the last copy goes unless the job took it over.
class Admission {
  public:
    struct Ticket;
    Admission() = default;
    explicit Admission(std::shared_ptr<Ticket> ticket) : _ticket(std::move(ticket)) {}

    // While the returned guard lives, ScanService::begin on this thread takes over this
    // admission's registration.
    class Scope {
      public:
        explicit Scope(const Ticket* ticket);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        const Ticket* _previous;
    };
    [[nodiscard]] Scope enter() const { return Scope(_ticket.get()); }

  private:
    std::shared_ptr<Ticket> _ticket;
};

// One busy lock, cancel token and set of progress counters per project. The registry's mutex guards
// only the map and is never held while a job works. The busy lock also holds an flock on a file in
// the project's folder, so that a second process scanning the project is refused too.
class ScanService {
  public:
    static ScanService& instance();

    // Holds a project's busy lock for the life of one job.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& o) noexcept = default;
        Lease& operator=(Lease&& o) noexcept;
        ~Lease() { release(); }
        ScanJob& job() const { return *_job; }
        void release();
        // Throws std::runtime_error when the project's folder (the one whose lock the lease holds)
        // is gone or was replaced: results written now would land nowhere.
        void requireProjectFolder() const;

      private:
        friend class ScanService;
        Lease(std::shared_ptr<ScanJob> job, platform::UniqueFd lockFd)
            : _job(std::move(job)), _lockFd(std::move(lockFd)) {}
        std::shared_ptr<ScanJob> _job;
        platform::UniqueFd _lockFd;
    };

    // Registers a call for projectId that will begin a job (see Admission). Never throws for a
    // busy project: begin reports that.
    Admission admit(const std::string& projectId);

    // Throws ProjectBusy ("project scan already active") when a job of the project runs, here or
    // in another process, and ScanCancelled when the admitted call was cancelled before it began.
    Lease begin(const std::string& projectId, JobKind kind);

    // A job of the project runs in this process or another.
    bool isBusy(const std::string& projectId) const;

    std::optional<ProgressSnapshot> progress(const std::string& projectId) const;
    std::optional<DeletedValidationSnapshot> deletedValidation(const std::string& projectId) const;
    std::shared_ptr<const ScanJob> activeJob(const std::string& projectId) const;
    bool isActive(const std::string& projectId) const { return activeJob(projectId) != nullptr; }

    // Asks the project's running job to stop; false when none runs.
    bool cancel(const std::string& projectId);

  private:
    friend struct Admission::Ticket;
    void finish(const std::shared_ptr<ScanJob>& job);
    void withdraw(Admission::Ticket& ticket);

    mutable std::mutex _mutex;
    std::unordered_map<std::string, std::shared_ptr<ScanJob>> _jobs;
};

}  // namespace quintrel::scan
