#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/cancel_flag.h"
#include "media/thumbnail_maker.h"

namespace quintrel::media {

struct ThumbnailRequest {
    std::string clipId;
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct StoredThumbnail {
    std::string clipId;
    std::vector<uint8_t> jpeg;
    std::optional<int64_t> imageStamp;
    std::optional<std::string> label;
    std::optional<float> labelScore;
};

struct PersistOutcome {
    std::string clipId;
    bool attempted = false;
    std::optional<std::string> saveError;
};

// The thumbnail work of a project: decoding batches from the source, the cached path by clip id,
// storing pictures and reading them back. Per-clip failures are answers, never exceptions.
class ThumbnailBatches {
  public:
    static constexpr const char* kLayoutPending = "layout resolution is pending";

    // One outcome per request, in request order.
    static std::vector<ThumbnailOutcome> decode(const std::string& imagePath, const std::string& projectId,
                                                const std::vector<ThumbnailRequest>& requests, uint32_t width,
                                                uint32_t height);

    // Stored pictures where there are, decoded ones for the other plain clips; encrypted clips
    // answer that their pictures cannot be made here.
    static std::vector<ThumbnailOutcome> cached(const std::string& projectId, const std::string& imagePath,
                                                const std::vector<std::string>& clipIds, uint32_t width,
                                                uint32_t height, CancelFlag cancel);

    // Throws std::runtime_error when the project has no store.
    static std::vector<PersistOutcome> persist(const std::string& projectId,
                                               const std::vector<StoredThumbnail>& items, CancelFlag cancel);

    // Stored pictures of the ids that have one; none for a project without a store.
    static std::vector<StoredThumbnail> load(const std::string& projectId,
                                             const std::vector<std::string>& clipIds);
};

}  // namespace quintrel::media
