#include "core_ops.h"
#include "ops/op_support.h"

namespace quintrel::ops {

std::vector<rec::BatchThumbnailResult> decodeThumbnailsBatch(const std::string& /*imagePath*/, const std::string& /*projectId*/, const std::vector<rec::BatchThumbnailRequest>& /*requests*/, uint32_t /*width*/, uint32_t /*height*/, bool /*flag*/) {
    throw notImplemented("decodeThumbnailsBatch");
}

std::vector<rec::BatchThumbnailResult> generateScopedCachedThumbnails(const std::string& /*projectId*/, const std::string& /*imagePath*/, const std::vector<std::string>& /*clipIds*/, uint32_t /*width*/, uint32_t /*height*/, const std::string& /*operationId*/) {
    throw notImplemented("generateScopedCachedThumbnails");
}

std::vector<rec::ThumbnailPersistOutcome> persistThumbnailBatch(const std::string& /*projectId*/, const std::vector<rec::ThumbnailPersistRequest>& /*requests*/, const std::string& /*operationId*/) {
    throw notImplemented("persistThumbnailBatch");
}

std::vector<rec::ClipThumbnail> loadClipThumbnailsBatch(const std::string& /*projectId*/, const std::vector<std::string>& /*clipIds*/) {
    throw notImplemented("loadClipThumbnailsBatch");
}

}  // namespace quintrel::ops
