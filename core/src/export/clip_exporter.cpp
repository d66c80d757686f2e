#include "export/clip_exporter.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "export/index_rebuilder.h"
#include "export/safe_file_name.h"
#include "export/verified_copier.h"
#include "media/media_walker.h"
#include "mp4/clip_validator.h"
#include "proof/frame_proof.h"
#include "runtime/runtime.h"
#include "source/unreadable_ranges.h"

namespace quintrel::exporting {

const char* outcomeText(ExportOutcome outcome) {
    switch (outcome) {
        case ExportOutcome::published:
            return "published";
        case ExportOutcome::publishedUnverified:
            return "published_unverified";
        case ExportOutcome::authenticPartial:
            return "authentic_partial";
        case ExportOutcome::repaired:
            return "repaired";
        case ExportOutcome::repairedTimingEstimated:
            return "repaired_timing_estimated";
        case ExportOutcome::failed:
            return "failed";
        case ExportOutcome::skippedEncrypted:
            return "skipped_encrypted";
        case ExportOutcome::skippedDuplicate:
            return "skipped_duplicate";
    }
    return "failed";
}

bool isSaved(ExportOutcome outcome) {
    switch (outcome) {
        case ExportOutcome::published:
        case ExportOutcome::publishedUnverified:
        case ExportOutcome::authenticPartial:
        case ExportOutcome::repaired:
        case ExportOutcome::repairedTimingEstimated:
            return true;
        case ExportOutcome::failed:
        case ExportOutcome::skippedEncrypted:
        case ExportOutcome::skippedDuplicate:
            return false;
    }
    return false;
}

namespace {

// Closes the new file; removes it unless the copy was kept.
class PendingFile {
  public:
    PendingFile(const DestinationFolder& folder, DestinationFolder::NewFile file)
        : _folder(folder), _file(std::move(file)) {}
    ~PendingFile() {
        _file.fd.reset();
        if (!_kept) _folder.remove(_file.name);
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    int fd() const { return _file.fd.get(); }
    const DestinationFolder::NewFile& file() const { return _file; }
    void keep() {
        if (::close(_file.fd.release()) != 0) throw std::runtime_error("IO error: closing the copy failed");
        _kept = true;
    }

  private:
    const DestinationFolder& _folder;
    DestinationFolder::NewFile _file;
    bool _kept = false;
};

void nameRow(ExportRow& row, const DestinationFolder::NewFile& file) {
    row.writtenName = file.name;
    if (file.renamed) row.uniqueFilename = file.name;
}

ExportRow rowFor(const ExportItem& item) {
    ExportRow row;
    row.clipId = item.clipId;
    row.wantedName = item.wantedName;
    return row;
}

void fail(ExportRow& row, const std::string& error) {
    row.outcome = ExportOutcome::failed;
    row.error = error;
    row.writtenName.clear();
    row.uniqueFilename.reset();
    row.bytes = 0;
}

}  // namespace

struct ClipExporter::Started {
    ExportRow row;
    std::unique_ptr<PendingFile> file;
    std::shared_ptr<const mp4::ByteSource> from;  // the bytes still to be copied into the file
};

namespace {

// Copies the bytes into the new file, flushes it, proves it against the medium and keeps it, or
// turns its row into a failure.
ExportRow copyAndProve(ClipExporter::Started& started) {
    if (!started.file) return std::move(started.row);
    try {
        const CopyReport copy = VerifiedCopier::copy(*started.from, started.file->fd());
        // Read once: what the source could not give is known now, and the copy holds zeros there.
        if (const auto lost = started.from->unreadableWithin(0, copy.bytes); !lost.empty()) {
            started.row.unreadable = source::unreadableReason(lost);
            // Everything that could be read is kept, zeros only where the drive failed: the copy
            // is not the whole clip, verified or not.
            if (started.row.outcome == ExportOutcome::published ||
                started.row.outcome == ExportOutcome::publishedUnverified)
                started.row.outcome = ExportOutcome::authenticPartial;
        }
        started.from.reset();
        started.row.bytes = copy.bytes;
        VerifiedCopier::confirmOnMedium(started.file->fd(), copy);
        started.file->keep();
    } catch (const std::exception& e) {
        fail(started.row, e.what());
    } catch (...) {
        // Runs on a prover's own thread: nothing may leave it.
        fail(started.row, "IO error: the copy failed");
    }
    started.file.reset();
    return std::move(started.row);
}

// Proves written copies while the next clips are copied, as jobs of the core's pool. Several
// proofs run at once: flushes issued together share one journal commit and one cache flush of the
// destination, and read-backs of several files keep the medium's queue full. The caller proves a
// copy itself whenever no job has taken it, so it never waits for a job that has not started, and
// a full pool only means fewer proofs at once.
class MediumProver {
  public:
    static constexpr size_t kProvers = 8;
    static constexpr size_t kMaxWaiting = 32;

    MediumProver() : _shared(std::make_shared<Shared>()) {}
    ~MediumProver() {
        Shared& s = *_shared;
        std::unique_lock lock(s.mutex);
        s.closed = true;
        s.changed.wait(lock, [&] { return s.running == 0; });
        // The copies hold files of the destination: they go here, not with a job queued still.
        auto all = std::move(s.all);
        lock.unlock();
    }

    // Waits while too many copies are unproven, so that open files and memory stay bounded.
    void submit(std::unique_ptr<ClipExporter::Started> started) {
        Shared& s = *_shared;
        std::unique_lock lock(s.mutex);
        while (s.unproven >= kMaxWaiting) {
            if (!proveOneHere(lock)) s.changed.wait(lock);
        }
        ++s.unproven;
        s.waiting.push_back(started.get());
        s.all.push_back(std::move(started));
        if (s.helpers >= kProvers) return;
        ++s.helpers;
        lock.unlock();
        try {
            runtime::submitJob([shared = _shared] { help(*shared); });
        } catch (...) {
            lock.lock();
            --s.helpers;  // no room for a job: the caller proves it
        }
    }

    // The rows of every submitted copy, in submission order.
    std::vector<ExportRow> drain() {
        Shared& s = *_shared;
        std::unique_lock lock(s.mutex);
        while (s.unproven > 0) {
            if (!proveOneHere(lock)) s.changed.wait(lock);
        }
        std::vector<ExportRow> rows;
        rows.reserve(s.all.size());
        for (auto& started : s.all) rows.push_back(std::move(started->row));
        auto all = std::move(s.all);
        lock.unlock();
        return rows;
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::unique_ptr<ClipExporter::Started>> all;  // in submission order
        std::deque<ClipExporter::Started*> waiting;
        size_t unproven = 0;
        size_t helpers = 0;  // jobs queued or running
        size_t running = 0;  // jobs that started and have not ended
        bool closed = false;
    };

    // Proves the next waiting copy with the lock released; false when none waits.
    static bool proveOne(Shared& s, std::unique_lock<std::mutex>& lock) {
        if (s.waiting.empty()) return false;
        ClipExporter::Started* started = s.waiting.front();
        s.waiting.pop_front();
        lock.unlock();
        started->row = copyAndProve(*started);
        lock.lock();
        --s.unproven;
        s.changed.notify_all();
        return true;
    }
    bool proveOneHere(std::unique_lock<std::mutex>& lock) { return proveOne(*_shared, lock); }

    static void help(Shared& s) {
        std::unique_lock lock(s.mutex);
        if (!s.closed) {
            ++s.running;
            while (proveOne(s, lock)) {
            }
            --s.running;
        }
        --s.helpers;
        s.changed.notify_all();
    }

    std::shared_ptr<Shared> _shared;
};

}  // namespace

std::unique_ptr<ClipExporter::Started> ClipExporter::copyAsFound(const ExportItem& item,
                                                                 ExportOutcome outcome) {
    auto started = std::make_unique<Started>();
    started->row = rowFor(item);
    started->file =
        std::make_unique<PendingFile>(_destination, _destination.create(SafeFileName::make(item.wantedName)));
    started->from = item.bytes;
    nameRow(started->row, started->file->file());
    started->row.outcome = outcome;
    return started;
}

std::optional<ExportRow> ClipExporter::rebuild(const ExportItem& item) {
    std::string error;
    auto walk = media::MediaWalker::walk(*item.bytes, error);
    if (!walk) return std::nullopt;
    std::vector<media::ReferenceClip> refs;
    if (item.references) refs = item.references();
    const auto configs = media::candidateConfigs(*walk, refs, _configs);
    for (const auto& config : configs) {
        ExportRow row = rowFor(item);
        PendingFile file(_destination, _destination.create(SafeFileName::make(item.wantedName)));
        try {
            const RebuildReport report = IndexRebuilder::rebuild(*item.bytes, *walk, config, file.fd());
            file.keep();
            nameRow(row, file.file());
            row.rebuilt = true;
            row.timingEstimated = report.timingEstimated;
            row.outcome =
                report.timingEstimated ? ExportOutcome::repairedTimingEstimated : ExportOutcome::repaired;
            row.bytes = report.bytes;
            return row;
        } catch (const std::exception& e) {
            const std::string text = e.what();
            if (text == "operation cancelled" || text.rfind("IO error:", 0) == 0) throw;
            // Another sibling's parameter sets may fit; the file is removed and made again.
        }
    }
    return std::nullopt;
}

std::unique_ptr<ClipExporter::Started> ClipExporter::start(const ExportItem& item) {
    auto done = [&](ExportRow row) {
        auto started = std::make_unique<Started>();
        started->row = std::move(row);
        return started;
    };
    try {
        if (item.encrypted) {
            ExportRow row = rowFor(item);
            row.outcome = ExportOutcome::skippedEncrypted;
            row.skipped = true;
            return done(std::move(row));
        }
        if (!item.bytes)
            throw std::runtime_error(item.readError.empty() ? "IO error: the clip cannot be read"
                                                            : item.readError);
        if (item.bytes->size() == 0) throw std::runtime_error("the clip has no bytes");
        mp4::ValidateOptions options;
        options.check = mp4::SampleCheck::sampled;
        options.knownLength = item.bytes->size();
        const auto validation = media::validateForPlayback(*item.bytes, options);
        // The copy's own check reads a spread of samples; the scan's proof may know worse of them.
        const bool provenPartial = item.assessment == store::Assessment::partial;
        const bool provenUnreadable = item.assessment && *item.assessment != store::Assessment::intact &&
                                      *item.assessment != store::Assessment::partial &&
                                      *item.assessment != store::Assessment::repaired;
        if (provenUnreadable && (validation.verdict == mp4::ClipVerdict::intact ||
                                 validation.verdict == mp4::ClipVerdict::partial))
            return copyAsFound(item, ExportOutcome::publishedUnverified);
        switch (validation.verdict) {
            case mp4::ClipVerdict::intact:
                if (item.proofUnfinished && !provenPartial)
                    return copyAsFound(item, ExportOutcome::publishedUnverified);
                return copyAsFound(
                    item, provenPartial ? ExportOutcome::authenticPartial : ExportOutcome::published);
            case mp4::ClipVerdict::partial:
                return copyAsFound(item, ExportOutcome::authenticPartial);
            case mp4::ClipVerdict::mediaIncomplete:
                if (auto rebuilt = rebuild(item)) {
                    // A rebuilt copy with zeros where the drive failed is not the whole clip either.
                    if (const auto lost = item.bytes->unreadableWithin(0, item.bytes->size());
                        !lost.empty() && rebuilt->saved()) {
                        rebuilt->unreadable = source::unreadableReason(lost);
                        rebuilt->outcome = ExportOutcome::authenticPartial;
                    }
                    return done(std::move(*rebuilt));
                }
                return copyAsFound(item, ExportOutcome::publishedUnverified);
            default:
                return copyAsFound(item, ExportOutcome::publishedUnverified);
        }
    } catch (const std::exception& e) {
        ExportRow row = rowFor(item);
        fail(row, e.what());
        return done(std::move(row));
    }
}

ExportRow ClipExporter::exportOne(const ExportItem& item) {
    auto started = start(item);
    ExportRow row = copyAndProve(*started);
    if (row.saved()) _destination.flush();
    return row;
}

std::vector<ExportRow> ClipExporter::exportAll(const std::vector<ExportItem>& items,
                                               const std::function<void(const ExportRow&)>& onRow) {
    std::set<std::string> done;
    MediumProver prover;

    for (const auto& item : items) {
        if (_cancel.cancelled()) break;
        if (done.insert(item.clipId).second) {
            prover.submit(start(item));
            continue;
        }
        auto duplicate = std::make_unique<Started>();
        duplicate->row = rowFor(item);
        duplicate->row.outcome = ExportOutcome::skippedDuplicate;
        duplicate->row.skipped = true;
        prover.submit(std::move(duplicate));
    }
    std::vector<ExportRow> rows = prover.drain();
    if (std::any_of(rows.begin(), rows.end(), [](const ExportRow& r) { return r.saved(); }))
        _destination.flush();
    if (onRow)
        for (const auto& row : rows) onRow(row);
    return rows;
}

}  // namespace quintrel::exporting
