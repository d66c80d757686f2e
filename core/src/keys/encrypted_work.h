#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core_records.h"
#include "media/cancel_flag.h"
#include "media/thumbnail_maker.h"

namespace quintrel::keys {

struct PassRequest {
    std::string projectId;
    std::string imagePath;
    std::optional<std::string> token;  // empty or absent: only keys at hand are used
    std::optional<uint32_t> limit;     // clips assessed in one pass; none: all
    bool fused = false;                // one pass that goes on offline after a rejected token
};

// The encrypted clips of a project: their key situation, their assessment (decrypt, check the
// video, make its picture) and their decrypt-and-export.
class EncryptedWork {
  public:
    static rec::SelectedKeyReadiness readiness(const std::string& projectId, const std::string& imagePath,
                                               const std::vector<std::string>& clipIds);
    // Counts from the store and the key cache alone; a project without a store answers 0.
    static uint32_t missingKeyCount(const std::string& projectId);
    static int32_t unpreviewedCount(const std::string& projectId);
    static int32_t undecryptedCount(const std::string& projectId);

    // One assessment pass under the project's busy lock ("project scan already active").
    // onProgress answers false once nobody listens; the pass then stops. Throws on failure,
    // "operation cancelled" when cancelled, and the token-expired text when Tesla rejects the
    // token in a pass that is not fused.
    static rec::PreviewResult runPass(const PassRequest& request,
                                      const std::function<bool(const rec::KeyFetchProgress&)>& onProgress);

    // Decrypts the clips into the destination under the export's names; throws only when the export
    // cannot start.
    static rec::BatchDecryptResult decryptAndExport(const std::optional<std::string>& token,
                                                    const std::string& projectId,
                                                    const std::vector<std::string>& clipIds,
                                                    const std::string& imagePath,
                                                    const std::string& destination,
                                                    const std::string& operationId, media::CancelFlag cancel);
    static std::optional<rec::DecryptExportProgress> exportProgress(const std::string& projectId,
                                                                    const std::string& operationId);

    // Pictures of the encrypted clips among `outcomes` that have none yet and whose keys are at hand.
    static void fillPictures(const std::string& projectId, const std::string& imagePath,
                             std::vector<media::ThumbnailOutcome>& outcomes, uint32_t width, uint32_t height,
                             media::CancelFlag cancel);
};

}  // namespace quintrel::keys
