/*
 * Decodes, stores and loads clip thumbnails in batches. The two calls that produce pictures work
 * in steps: ThumbnailBatches makes the outcomes, EncryptedWork::fillPictures gets the same list,
 * and toRecords turns it into wire records. Calls with an operation id look up that operation's
 * cancel flag and pass it to the work they start; decodeThumbnailsBatch has no operation and
 * passes an empty one.
 */
#include "core_ops.h"
#include "export/export_operation_registry.h"
#include "keys/encrypted_work.h"
#include "media/thumbnail_batches.h"

namespace quintrel::ops {
namespace {

// Takes the vector by value so that the strings and image bytes can be moved out; callers hand
// theirs over with std::move and must not read it afterwards. One record comes out for each
// outcome, in the same order, and those with an error are kept.
std::vector<rec::BatchThumbnailResult> toRecords(std::vector<media::ThumbnailOutcome> outcomes) {
    std::vector<rec::BatchThumbnailResult> out;
    out.reserve(outcomes.size());
    for (auto& o : outcomes) {
        rec::BatchThumbnailResult r;
        r.clipId = std::move(o.clipId);
        r.jpeg = std::move(o.jpeg);
        r.error = std::move(o.error);
        r.imageStamp = o.imageStamp;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// The application always sends true as the last argument and the core has no other mode.
std::vector<rec::BatchThumbnailResult> decodeThumbnailsBatch(
    const std::string& imagePath, const std::string& projectId,
    const std::vector<rec::BatchThumbnailRequest>& requests, uint32_t width, uint32_t height, bool /*flag*/) {
    std::vector<media::ThumbnailRequest> batch;
    batch.reserve(requests.size());
    for (const auto& r : requests) batch.push_back({r.clipId, r.diskOffset, r.size});
    auto outcomes = media::ThumbnailBatches::decode(imagePath, projectId, batch, width, height);
    // Has to come before toRecords, which takes the outcomes over.
    keys::EncryptedWork::fillPictures(projectId, imagePath, outcomes, width, height, {});
    return toRecords(std::move(outcomes));
}

std::vector<rec::BatchThumbnailResult> generateScopedCachedThumbnails(const std::string& projectId,
                                                                      const std::string& imagePath,
                                                                      const std::vector<std::string>& clipIds,
                                                                      uint32_t width, uint32_t height,
                                                                      const std::string& operationId) {
    // Uses flag, not the openFlag that the exports go through, and tests nothing, so this function
    // does not itself throw for an operation that is not open.
    const auto cancel = exporting::ExportOperationRegistry::instance().flag(operationId);
    auto outcomes = media::ThumbnailBatches::cached(projectId, imagePath, clipIds, width, height, cancel);
    keys::EncryptedWork::fillPictures(projectId, imagePath, outcomes, width, height, cancel);
    return toRecords(std::move(outcomes));
}

std::vector<rec::ThumbnailPersistOutcome> persistThumbnailBatch(
    const std::string& projectId, const std::vector<rec::ThumbnailPersistRequest>& requests,
    const std::string& operationId) {
    std::vector<media::StoredThumbnail> items;
    items.reserve(requests.size());
    for (const auto& r : requests) items.push_back({r.clipId, r.jpeg, r.imageStamp, r.label, r.labelScore});
    const auto cancel = exporting::ExportOperationRegistry::instance().flag(operationId);
    std::vector<rec::ThumbnailPersistOutcome> out;
    // Each outcome of persist becomes one record, so an error in saving a clip is reported in its
    // saveError rather than raised here.
    for (auto& o : media::ThumbnailBatches::persist(projectId, items, cancel)) {
        rec::ThumbnailPersistOutcome r;
        r.clipId = std::move(o.clipId);
        r.attempted = o.attempted;
        r.saveError = std::move(o.saveError);
        // Cameras are labelled by the classifier run, not while storing.
        r.labelAttempted = false;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<rec::ClipThumbnail> loadClipThumbnailsBatch(const std::string& projectId,
                                                        const std::vector<std::string>& clipIds) {
    std::vector<rec::ClipThumbnail> out;
    // The list follows what load returns, so callers should match entries by clipId rather than by
    // position in clipIds.
    for (auto& t : media::ThumbnailBatches::load(projectId, clipIds))
        out.push_back({std::move(t.clipId), std::move(t.jpeg)});
    return out;
}

}  // namespace quintrel::ops
