#include "proof/listing_proofs.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "fs/volume_detector.h"
#include "mp4/byte_source.h"
#include "runtime/runtime.h"
#include "source/source_error.h"
#include "source/stretch_cache.h"

namespace quintrel::scan {

namespace {

uint64_t bytesOf(const std::vector<source::Extent>& extents) {
    uint64_t n = 0;
    for (const auto& e : extents) n += e.length;
    return n;
}

ClipRuns runsOf(const std::vector<source::Extent>& extents) {
    ClipRuns runs;
    runs.reserve(extents.size());
    for (const auto& e : extents) runs.emplace_back(e.sourceOffset, e.length);
    return runs;
}

}  // namespace

ProofLayout proofLayoutOf(const std::shared_ptr<const source::BlockSource>& file) {
    ProofLayout layout;
    try {
        const fs::OpenedVolume volume = fs::openVolume(file);
        layout.clusterBytes = volume.fileSystem->geometry().clusterSize;
        layout.clusterOrigin = volume.fileSystem->geometry().dataOffset;
    } catch (const source::SourceError&) {
        layout.clusterBytes = 0;
    }
    return layout;
}

ClipProof proveClip(const source::BlockSource& file, const std::vector<source::Extent>& extents,
                    std::optional<uint64_t> knownLength, ProofLayout layout,
                    const std::shared_ptr<media::ProofBudget>& budget,
                    const std::function<bool()>& stopRequested, media::CancelFlag cancel, size_t slot,
                    std::chrono::milliseconds timeLimit) {
    // Its many small reads, close together, made as a few large requests.
    const source::StretchedReads stretched(file, extents);
    mp4::ExtentByteSource view(stretched, extents);
    mp4::ValidateOptions vo;
    vo.check = mp4::SampleCheck::full;
    vo.knownLength = knownLength.value_or(view.size());
    vo.stopRequested = [cancel, stopRequested] {
        return cancel.cancelled() || (stopRequested && stopRequested());
    };
    media::FrameDecodeOptions decode;
    decode.cancel = std::move(cancel);
    decode.stopRequested = stopRequested;
    decode.shared = budget;
    decode.budgetSlot = slot;
    decode.timeLimit = timeLimit;
    decode.layout = media::ClusterLayout{layout.clusterBytes, layout.clusterOrigin, extents};
    ClipProof proof;
    proof.validation = media::validateDecoded(view, vo, decode);
    // Zeros stood where the drive failed: read once the proof's reads are done.
    proof.unreadable = view.unreadableWithin(0, view.size());
    return proof;
}

struct ListingProofs::State {
    std::shared_ptr<const source::BlockSource> file;
    std::once_flag layoutRead;
    ProofLayout layout;
    std::function<bool()> stopRequested;
    std::function<void()> onProofStarted;
    std::function<void()> onProofEnded;
    Limits limits;
    std::shared_ptr<media::ProofBudget> budget;
    media::CancelFlag cancel;

    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable started;  // a queued clip was taken up
    std::deque<std::vector<source::Extent>> queue;
    uint64_t queuedBytes = 0;
    std::set<ClipRuns> offered;
    std::map<ClipRuns, ClipProof> proofs;
    unsigned submitted = 0;  // jobs handed to the pool that have not ended (started or not)
    unsigned running = 0;    // of them, the ones that started
    bool closed = false;
    std::optional<std::chrono::steady_clock::time_point> firstStart;

    bool stopped() const { return cancel.cancelled() || (stopRequested && stopRequested()); }

    // One job of the pool: proves queued clips until none is left, then ends. It ends in the same
    // hold of the lock that finds the queue empty, so a clip offered meanwhile starts another job.
    void work() {
        {
            std::lock_guard lock(mutex);
            if (closed) {
                --submitted;
                return;
            }
            ++running;
        }
        bool ready = true;
        try {
            std::call_once(layoutRead, [this] { layout = proofLayoutOf(file); });
        } catch (...) {
            ready = false;  // the finish reads it again
        }
        for (;;) {
            std::vector<source::Extent> extents;
            {
                std::lock_guard lock(mutex);
                if (!ready || closed || queue.empty()) {
                    --running;
                    --submitted;
                    idle.notify_all();
                    return;
                }
                extents = std::move(queue.front());
                queue.pop_front();
                queuedBytes -= bytesOf(extents);
                started.notify_all();
                if (!firstStart) firstStart = std::chrono::steady_clock::now();
            }
            if (stopped()) {
                if (onProofEnded) onProofEnded();
                continue;
            }
            if (onProofStarted) onProofStarted();
            std::optional<ClipProof> proof;
            try {
                proof = proveClip(*file, extents, std::nullopt, layout, budget, stopRequested, cancel);
            } catch (...) {
                // The finish proves it again and meets the failure there, as it would have.
            }
            // A proof the stop, the close or the budget reached proves nothing: the finish does it
            // again. One the budget stopped after it found damage says less than a whole proof would.
            if (proof && !proof->validation.unproven && !stopped() && budget->fits()) {
                std::lock_guard lock(mutex);
                if (!closed) proofs.emplace(runsOf(extents), std::move(*proof));
            }
            if (onProofEnded) onProofEnded();
        }
    }
};

ListingProofs::ListingProofs(std::shared_ptr<const source::BlockSource> file,
                             std::function<bool()> stopRequested, Limits limits, uint64_t proofPixels,
                             std::function<void()> onProofStarted, std::function<void()> onProofEnded)
    : _state(std::make_shared<State>()) {
    _state->file = std::move(file);
    _state->stopRequested = std::move(stopRequested);
    _state->onProofStarted = std::move(onProofStarted);
    _state->onProofEnded = std::move(onProofEnded);
    if (limits.workers == 0) limits.workers = std::max(1u, std::thread::hardware_concurrency() / 2);
    _state->limits = limits;
    _state->budget = std::make_shared<media::ProofBudget>(proofPixels);
}

ListingProofs::~ListingProofs() {
    // Left without close: the listing failed or was cancelled, nothing proven is wanted.
    _state->cancel.cancel();
    close();
}

bool ListingProofs::offer(const std::vector<source::Extent>& extents) {
    State& s = *_state;
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || extents.empty() || s.queue.size() >= s.limits.queuedClips ||
            s.offered.size() >= s.limits.heldProofs)
            return false;
        if (!s.offered.insert(runsOf(extents)).second) return false;
        s.queue.push_back(extents);
        s.queuedBytes += bytesOf(extents);
        if (s.submitted >= s.limits.workers) return true;
        ++s.submitted;
    }
    startWorker();
    return true;
}

void ListingProofs::startWorker() {
    try {
        runtime::submitJob([state = _state] { state->work(); });
    } catch (...) {
        // No room on the pool: the clips wait for a running job, or for the finish.
        std::lock_guard lock(_state->mutex);
        --_state->submitted;
    }
}

void ListingProofs::awaitRoom(uint64_t queuedBytes) const {
    State& s = *_state;
    std::unique_lock lock(s.mutex);
    // The cancel is a flag of the job, told to no one: looked at a few times a second.
    while (!s.closed && s.running > 0 && s.queuedBytes > queuedBytes && !s.stopped())
        s.started.wait_for(lock, std::chrono::milliseconds(50));
}

ListingProofResults ListingProofs::close() {
    State& s = *_state;
    ListingProofResults out;
    std::unique_lock lock(s.mutex);
    if (!s.closed) {
        s.closed = true;
        s.queue.clear();
        s.queuedBytes = 0;
    }
    s.started.notify_all();
    // The listing does not wait for a proof: the running ones stop between frames and the finish
    // proves their clips; jobs still queued on the pool find the pipeline closed and end at once.
    s.cancel.cancel();
    s.idle.wait(lock, [&] { return s.running == 0; });
    out.proofs = std::move(s.proofs);
    s.proofs.clear();
    out.pixels = s.budget->pixelsCharged();
    if (s.firstStart)
        out.spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          *s.firstStart);
    // What the proofs held (the source, the job's cancel) is not kept by jobs that never start.
    s.file.reset();
    s.stopRequested = nullptr;
    s.onProofStarted = nullptr;
    s.onProofEnded = nullptr;
    return out;
}

}  // namespace quintrel::scan
