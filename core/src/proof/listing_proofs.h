#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "media/cancel_flag.h"
#include "mp4/clip_validator.h"
#include "proof/frame_proof.h"
#include "source/block_source.h"

namespace quintrel::scan {

// Where other data can hide in a clip: the volume's clusters; 0 bytes when they are not known.
struct ProofLayout {
    uint32_t clusterBytes = 0;
    uint64_t clusterOrigin = 0;
};

// The clusters of the volume on the source, as the finish reads them.
ProofLayout proofLayoutOf(const std::shared_ptr<const source::BlockSource>& file);

// What the full check of a clip's bytes found, before it is said of the clip's record.
struct ClipProof {
    mp4::ClipValidation validation;
    std::vector<source::Extent> unreadable;  // clip offsets the drive could not read
};

// The full check of the clip in these runs of the source (knownLength: its size, nullopt: all of
// them): the framing of every frame, the frames that could hide a cluster of other data decoded.
ClipProof proveClip(const source::BlockSource& file, const std::vector<source::Extent>& extents,
                    std::optional<uint64_t> knownLength, ProofLayout layout,
                    const std::shared_ptr<media::ProofBudget>& budget,
                    const std::function<bool()>& stopRequested, media::CancelFlag cancel, size_t slot = 0,
                    std::chrono::milliseconds timeLimit = std::chrono::minutes(10));

// A clip's runs, which name its proof: a clip the listing changes later has other runs.
using ClipRuns = std::vector<std::pair<uint64_t, uint64_t>>;

// The proofs that ended while the listing ran, for the finish to use.
struct ListingProofResults {
    std::map<ClipRuns, ClipProof> proofs;
    uint64_t pixels = 0;                // what they decoded, the finished ones and the others
    std::chrono::milliseconds spent{};  // from the first proof's start to the close
};

// Proves the clips at risk that the listing hands over while it reads on, on jobs of the core's
// pool: a bounded queue of clip runs (no bytes), at most `workers` proofs at once, none waiting
// for work. A clip offered when the queue is full, or not finished when the listing ends, is left
// to the finish: the listing waits for no proof to end (only, in awaitRoom, for proofs to start).
// A cancel or the close stops the proofs between frames; a stopped or failed proof is dropped.
class ListingProofs {
  public:
    struct Limits {
        size_t queuedClips = 512;
        size_t heldProofs = 50'000;
        unsigned workers = 0;  // 0: half the cores
    };
    // The volume's clusters are read from file when the first proof starts.
    ListingProofs(std::shared_ptr<const source::BlockSource> file, std::function<bool()> stopRequested,
                  Limits limits, uint64_t proofPixels, std::function<void()> onProofStarted = {},
                  std::function<void()> onProofEnded = {});
    ~ListingProofs();
    ListingProofs(const ListingProofs&) = delete;
    ListingProofs& operator=(const ListingProofs&) = delete;

    // Queues the clip's runs unless they were queued before or there is no room; true when queued.
    // Never waits for a proof; safe from any thread.
    bool offer(const std::vector<source::Extent>& extents);
    // Waits while the clips queued and not started hold more than queuedBytes and a proof runs to
    // take them up: the pass over the free clusters reads on once their bytes are still in the
    // drive's cache when their proofs read them. Ends at once on a cancel or the close.
    void awaitRoom(uint64_t queuedBytes) const;
    // Takes no more clips, drops the ones not started, stops the running proofs and answers what
    // the finished ones proved.
    ListingProofResults close();

  private:
    struct State;
    void startWorker();
    std::shared_ptr<State> _state;
};

}  // namespace quintrel::scan
