/*
 * Answers batches of thumbnail requests, either from byte ranges the caller supplies or by clip id
 * with stored pictures first, and writes and reads those stored pictures. Both decoding paths run
 * the same gates in the same order: a forced answer, the size check, then an admission ticket.
 * They then build one job per clip to decode and hand the jobs to ThumbnailMaker. Newly decoded
 * pictures are only returned; storing them takes a separate call to persist.
 */
#include "media/thumbnail_batches.h"

#include <exception>

#include "media/media_admission.h"
#include "media/project_media.h"
#include "media/thumbnail_faults.h"
#include "store/project_store.h"

namespace quintrel::media {
namespace {

constexpr uint32_t kMaxSide = 4096;

// Repeats one error for each id, so a batch refused as a whole still has one outcome per request,
// in request order.
std::vector<ThumbnailOutcome> everyClip(const std::vector<std::string>& ids, const std::string& error) {
    std::vector<ThumbnailOutcome> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        ThumbnailOutcome o;
        o.clipId = id;
        o.error = error;
        out.push_back(std::move(o));
    }
    return out;
}

// Both sides must lie in 16 to 4096: 16x4096 passes, 15x100 does not. The upper bound also keeps
// the later casts to int lossless.
bool sizeIsValid(uint32_t width, uint32_t height) {
    return width >= 16 && height >= 16 && width <= kMaxSide && height <= kMaxSide;
}

// A failed read is stored in the job instead of thrown, so one unreadable clip does not end the
// batch. ThumbnailMaker::make finds no bytes and answers with readError.
ThumbnailJob jobFor(ProjectMedia& media, const std::string& id, uint64_t offset, uint64_t size) {
    ThumbnailJob job;
    job.clipId = id;
    try {
        job.bytes = media.bytes(id, offset, size);
    } catch (const std::exception& e) {
        job.readError = e.what();
    }
    // Captures media by reference and the id by value: media must outlive the job, which is why
    // the callers declare it before their job list.
    job.references = [&media, id] { return media.references(id); };
    return job;
}

}  // namespace

std::vector<ThumbnailOutcome> ThumbnailBatches::decode(const std::string& imagePath,
                                                       const std::string& projectId,
                                                       const std::vector<ThumbnailRequest>& requests,
                                                       uint32_t width, uint32_t height) {
    std::vector<std::string> ids;
    ids.reserve(requests.size());
    for (const auto& r : requests) ids.push_back(r.clipId);
    if (auto forced = forcedThumbnailAnswer()) return everyClip(ids, *forced);
    if (!sizeIsValid(width, height)) return everyClip(ids, "invalid thumbnail size");
    // The ticket stays in scope until the function returns, so it is held through opening, reading
    // and decoding.
    auto ticket = MediaAdmission::tryEnter();
    if (!ticket) return everyClip(ids, MediaAdmission::kBusy);
    // An exception here, such as one from opening the project, concerns the batch as a whole and
    // becomes the same error on each clip.
    try {
        ProjectMedia media(projectId, imagePath);
        std::vector<ThumbnailJob> jobs;
        jobs.reserve(requests.size());
        for (const auto& r : requests) jobs.push_back(jobFor(media, r.clipId, r.offset, r.size));
        ThumbnailMaker maker{int(width), int(height)};
        return maker.makeAll(jobs);
    } catch (const std::exception& e) {
        return everyClip(ids, e.what());
    }
}

std::vector<ThumbnailOutcome> ThumbnailBatches::cached(const std::string& projectId,
                                                       const std::string& imagePath,
                                                       const std::vector<std::string>& clipIds,
                                                       uint32_t width, uint32_t height, CancelFlag cancel) {
    if (auto forced = forcedThumbnailAnswer()) return everyClip(clipIds, *forced);
    if (!sizeIsValid(width, height)) return everyClip(clipIds, "invalid thumbnail size");
    // A project without a store fails the whole call. load returns an empty list in that case,
    // which would be indistinguishable from a project that has no pictures yet.
    if (!store::ProjectStore::exists(projectId)) throw std::runtime_error("No stored results for project");
    auto ticket = MediaAdmission::tryEnter();
    if (!ticket) return everyClip(clipIds, MediaAdmission::kBusy);
    ProjectMedia media(projectId, imagePath);
    std::vector<ThumbnailOutcome> out(clipIds.size());
    std::vector<ThumbnailJob> jobs;
    // jobSlots[k] is the place in out that jobs[k] fills. With clips A, B, C and only B stored,
    // jobs holds A and C and jobSlots holds 0 and 2.
    std::vector<size_t> jobSlots;
    const auto stored = load(projectId, clipIds);
    for (size_t i = 0; i < clipIds.size(); ++i) {
        const std::string& id = clipIds[i];
        out[i].clipId = id;
        // Cancelled clips keep their slot and id, so the result still lines up with clipIds.
        if (cancel.cancelled()) {
            out[i].error = "operation cancelled";
            continue;
        }
        bool found = false;
        for (const auto& s : stored) {
            if (s.clipId != id) continue;
            // Copied rather than moved, so an id requested twice finds its picture both times. The
            // stored picture is returned as it is; width and height apply only to those decoded
            // below.
            out[i].jpeg = s.jpeg;
            out[i].imageStamp = s.imageStamp;
            found = true;
            break;
        }
        if (found) continue;
        const auto record = media.record(id);
        if (!record) {
            out[i].error = "no such clip in the project";
            continue;
        }
        // Tested before jobFor, so no bytes of an encrypted clip are read.
        if (record->encrypted) {
            out[i].error = "pictures of encrypted clips cannot be made without their decryption";
            continue;
        }
        jobs.push_back(jobFor(media, id, record->diskOffset, record->size));
        jobSlots.push_back(i);
    }
    ThumbnailMaker maker{int(width), int(height)};
    auto made = maker.makeAll(jobs, cancel);
    // Replaces the whole slot, clipId included; the maker copies that id from the job, so it stays
    // the same.
    for (size_t k = 0; k < made.size(); ++k) out[jobSlots[k]] = std::move(made[k]);
    return out;
}

std::vector<PersistOutcome> ThumbnailBatches::persist(const std::string& projectId,
                                                      const std::vector<StoredThumbnail>& items,
                                                      CancelFlag cancel) {
    auto db = store::ProjectStore::open(projectId);
    std::vector<PersistOutcome> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        PersistOutcome o;
        o.clipId = item.clipId;
        // The outcome goes out with attempted still false and no error, which tells an item
        // skipped by cancellation from one that failed.
        if (cancel.cancelled()) {
            out.push_back(std::move(o));
            continue;
        }
        o.attempted = true;
        // Caught per item, so a failed save does not keep the following items from being stored.
        try {
            // A JPEG begins with the bytes FF D8. The size test comes first so that the indexing
            // stays in range; the rest of the picture is not examined.
            if (item.jpeg.size() < 4 || item.jpeg[0] != 0xFF || item.jpeg[1] != 0xD8) {
                o.saveError = "not a JPEG picture";
            } else if (!db.findClip(item.clipId)) {
                o.saveError = "no such clip in the project";
            } else {
                db.saveThumbnail(store::ThumbnailRecord{item.clipId, item.jpeg, item.imageStamp, item.label,
                                                        item.labelScore});
            }
        } catch (const std::exception& e) {
            o.saveError = e.what();
        }
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<StoredThumbnail> ThumbnailBatches::load(const std::string& projectId,
                                                    const std::vector<std::string>& clipIds) {
    std::vector<StoredThumbnail> out;
    // The store is opened only when there are ids to look up and it exists, so a project without
    // one gives an empty list here, not an exception.
    if (clipIds.empty() || !store::ProjectStore::exists(projectId)) return out;
    auto db = store::ProjectStore::open(projectId);
    for (auto& t : db.loadThumbnails(clipIds)) {
        out.push_back(StoredThumbnail{t.clipId, std::move(t.jpeg), t.imageStamp, t.label, t.labelScore});
    }
    return out;
}

}  // namespace quintrel::media
