/*
 * Re-reads a project's recorded clips from its drive on one background thread per scope and lists
 * the clips that now validate worse than the project recorded. The thread first waits for an
 * admitted visit in RawSessions, then loads the clip records from the project store and validates
 * the extents of one clip after another. It shares its progress with the query methods through
 * atomics in Scope and a failure list under the scope's own mutex, while _mutex guards the table
 * of scopes. A scope stays in the table, even when finished, until end or the destructor joins its
 * thread.
 */
#include "devices/content_proofs.h"

#include <chrono>

#include "devices/raw_sessions.h"
#include "mp4/byte_source.h"
#include "mp4/clip_validator.h"
#include "store/project_store.h"

namespace quintrel::devices {

namespace {

// Lower is better, on the same scale as verdictRank, so that run can compare the two. Rank 3 takes
// the remaining assessments, which run leaves out of the check.
int assessmentRank(store::Assessment assessment) {
    switch (assessment) {
        case store::Assessment::intact:
            return 0;
        case store::Assessment::partial:
            return 1;
        case store::Assessment::mediaIncomplete:
            return 2;
        default:
            return 3;
    }
}

// contentFailure and notVideo rank above 2, the worst recorded rank that run lets through, so they
// fail a clip whatever was recorded for it.
int verdictRank(mp4::ClipVerdict v) {
    switch (v) {
        case mp4::ClipVerdict::intact:
            return 0;
        case mp4::ClipVerdict::partial:
            return 1;
        case mp4::ClipVerdict::mediaIncomplete:
            return 2;
        case mp4::ClipVerdict::contentFailure:
            return 3;
        case mp4::ClipVerdict::notVideo:
            break;
    }
    return 4;
}

}  // namespace

ContentProofs& ContentProofs::instance() {
    // The sessions must outlive the workers that read through them, so they are made first.
    RawSessions::instance();
    static ContentProofs proofs;
    return proofs;
}

ContentProofs::~ContentProofs() {
    for (auto& [id, scope] : _scopes) {
        scope->stop = true;
        scope->wake.notify_all();
        if (scope->worker.joinable()) scope->worker.join();
    }
}

uint64_t ContentProofs::begin(const std::string& projectId) {
    auto scope = std::make_shared<Scope>();
    scope->projectId = projectId;
    // The thread gets a bare pointer, so whoever drops the scope must join the thread first, as
    // end and the destructor do.
    scope->worker = std::thread([raw = scope.get()] { run(*raw); });
    std::lock_guard lock(_mutex);
    const uint64_t id = _next++;
    _scopes.emplace(id, std::move(scope));
    return id;
}

void ContentProofs::end(uint64_t scopeId) {
    std::shared_ptr<Scope> scope;
    {
        std::lock_guard lock(_mutex);
        auto it = _scopes.find(scopeId);
        if (it == _scopes.end()) return;
        // Taken out under the lock but joined after it: the worker may still be validating a clip,
        // and the query methods would block on _mutex until it was through.
        scope = std::move(it->second);
        _scopes.erase(it);
    }
    scope->stop = true;
    scope->wake.notify_all();
    if (scope->worker.joinable()) scope->worker.join();
}

std::vector<uint64_t> ContentProofs::progress(const std::string& projectId) const {
    std::lock_guard lock(_mutex);
    // Handles only grow, so walking the map backwards meets the newest scope first.
    for (auto it = _scopes.rbegin(); it != _scopes.rend(); ++it) {
        const Scope& s = *it->second;
        if (s.projectId == projectId && s.totalKnown) return {s.checked.load(), s.total.load()};
    }
    return {};
}

std::vector<std::string> ContentProofs::failures(uint64_t scopeId) const {
    std::lock_guard lock(_mutex);
    auto it = _scopes.find(scopeId);
    if (it == _scopes.end()) return {};
    std::lock_guard scopeLock(it->second->mutex);
    return it->second->failures;
}

bool ContentProofs::finished(uint64_t scopeId) const {
    std::lock_guard lock(_mutex);
    auto it = _scopes.find(scopeId);
    return it != _scopes.end() && it->second->done;
}

void ContentProofs::run(Scope& scope) {
    std::shared_ptr<source::FileBlockSource> drive;
    while (!scope.stop) {
        if (RawSessions::instance().hasAdmittedVisit(scope.projectId)) {
            try {
                drive = RawSessions::instance().admittedSource(scope.projectId, "");
                break;
            } catch (const std::exception&) {
            }
        }
        std::unique_lock lock(scope.mutex);
        // Nothing signals wake when a visit is admitted, so the time-out is what makes the loop
        // look again. A visit that ends between the two RawSessions calls makes admittedSource
        // throw, which also leads back here.
        scope.wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return scope.stop.load(); });
    }
    // Without a reader the scope was stopped while waiting; done stays false.
    if (!drive) return;

    std::vector<store::ClipRecord> clips;
    try {
        if (store::ProjectStore::exists(scope.projectId))
            for (auto& c : store::ProjectStore::open(scope.projectId).loadClips())
                if (!c.encrypted && !c.extents.empty() && assessmentRank(c.facts.assessment) < 3)
                    clips.push_back(std::move(c));
    } catch (const std::exception&) {
    }
    // Stored before totalKnown, because progress reads total as soon as it sees that flag.
    scope.total = clips.size();
    scope.totalKnown = true;
    for (const auto& clip : clips) {
        if (scope.stop) return;
        bool proven = false;
        try {
            std::vector<mp4::Extent> extents;
            for (const auto& e : clip.extents) extents.push_back({e.sourceOffset, e.length});
            mp4::ExtentByteSource view(*drive, std::move(extents));
            mp4::ValidateOptions options;
            options.knownLength = clip.size;
            auto v = mp4::ClipValidator::validate(view, options);
            // A clip recorded as partial (1) passes when it now reads intact (0) or partial (1)
            // and fails as mediaIncomplete (2). An exception leaves proven false, so an unreadable
            // clip counts as a failure.
            proven = verdictRank(v.verdict) <= assessmentRank(clip.facts.assessment);
        } catch (...) {
        }
        if (!proven) {
            std::lock_guard lock(scope.mutex);
            scope.failures.push_back(clip.id);
        }
        // Counts failed clips too, so five clips with two failures still end at {5, 5}.
        ++scope.checked;
    }
    scope.done = true;
}

}  // namespace quintrel::devices
