/*
 * Exposes the token store, the key cache and the work on encrypted clips to the host. The three
 * pass functions build different requests, and runPassInto runs each of them and reports through
 * the sink: key-fetch progress while the pass runs, then a closing event that holds either a
 * result or an error. A pass takes its token from the caller's argument, not from TeslaTokenStore,
 * and the assessment adds a follow-up step of its own.
 */
#include <algorithm>
#include <functional>

#include "core_ops.h"
#include "keys/encrypted_work.h"
#include "keys/key_cache.h"
#include "platform/token_store.h"
#include "scan/project_operations.h"

namespace quintrel::ops {
namespace {

constexpr uint32_t kMaxClipsPerPass = 50;

// Preview passes stay short so that the runner's progress and cancel stay responsive.
std::optional<uint32_t> passLimit(const std::optional<uint32_t>& asked) {
    // The answer is always set: no limit gives 50, 200 gives 50, 10 stays 10 and 0 stays 0.
    return std::min(asked.value_or(kMaxClipsPerPass), kMaxClipsPerPass);
}

void runPassInto(const keys::PassRequest& request, runtime::StreamSink<rec::PreviewProgressEvent>& sink,
                 const std::function<void()>& afterPass = {}) {
    // Failures travel as items with an error, which the consumers raise themselves.
    try {
        const auto result = keys::EncryptedWork::runPass(request, [&](const rec::KeyFetchProgress& p) {
            rec::PreviewProgressEvent event;
            event.keyProgress = p;
            return sink.add(event);
        });
        // Runs before the result is sent, so whoever receives the result finds the follow-up done.
        // If it throws a std::exception, the catch below sends an error event and the result is
        // not sent.
        if (afterPass) afterPass();
        rec::PreviewProgressEvent event;
        event.result = result;
        sink.add(event);
    } catch (const std::exception& e) {
        rec::PreviewProgressEvent event;
        event.error = e.what();
        sink.add(event);
    }
}

}  // namespace

void saveTeslaToken(const std::string& accessToken, int64_t expiry) {
    platform::TeslaTokenStore::save({accessToken, expiry});
    // Comes after the save, so if that throws, the key cache is not told of a sign-in whose token
    // was not stored.
    keys::KeyCache::signedIn(accessToken);
}

std::optional<rec::TeslaTokenRecord> loadTeslaToken() {
    const auto token = platform::TeslaTokenStore::load();
    if (!token) return std::nullopt;
    return rec::TeslaTokenRecord{token->jwt, token->expiresAtSeconds};
}

void clearTeslaToken() { platform::TeslaTokenStore::clear(); }

rec::TeslaTokenStorage getTeslaTokenStorage() {
    // Any storage kind other than credentialStore is reported as memory.
    return platform::TeslaTokenStore::storage() == platform::TokenStorage::credentialStore
               ? rec::TeslaTokenStorage::credentialStore
               : rec::TeslaTokenStorage::memory;
}

// The readiness does not depend on the export it belongs to.
rec::SelectedKeyReadiness getSelectedKeyReadiness(const std::string& projectId, const std::string& imagePath,
                                                  const std::vector<std::string>& clipIds,
                                                  const std::string& /*operationId*/) {
    return keys::EncryptedWork::readiness(projectId, imagePath, clipIds);
}

uint32_t getMissingFekCount(const std::string& projectId) {
    return keys::EncryptedWork::missingKeyCount(projectId);
}

void resetTransientFekSkips() { keys::KeyCache::resetTransientSkips(); }

int32_t getEncryptedUnpreviewedCount(const std::string& projectId) {
    return keys::EncryptedWork::unpreviewedCount(projectId);
}

int32_t getEncryptedUndecryptedCount(const std::string& projectId) {
    return keys::EncryptedWork::undecryptedCount(projectId);
}

void generateEncryptedPreviewsProgress(const std::string& accessToken, const std::string& projectId,
                                       const std::string& imagePath, const std::optional<uint32_t>& limit,
                                       runtime::StreamSink<rec::PreviewProgressEvent>& sink) {
    runPassInto({projectId, imagePath, accessToken, passLimit(limit), false}, sink);
}

void generateEncryptedPreviewsOfflineProgress(const std::string& projectId, const std::string& imagePath,
                                              const std::optional<uint32_t>& limit,
                                              runtime::StreamSink<rec::PreviewProgressEvent>& sink) {
    // The request carries no token; the rest, including the cap on the limit, matches the online
    // preview pass.
    runPassInto({projectId, imagePath, std::nullopt, passLimit(limit), false}, sink);
}

void generateFusedAssessmentProgress(const std::string& accessToken, const std::string& projectId,
                                     const std::string& imagePath, bool offline,
                                     runtime::StreamSink<rec::PreviewProgressEvent>& sink) {
    std::optional<std::string> token;
    if (!offline) token = accessToken;
    // Once no encrypted clip waits, the results are final: the scan that handed the project over
    // goes on from there as it does for a project without encrypted clips.
    auto finishWhenAssessed = [&] {
        // Counted after the pass has run; with even one clip left, the finish is not run by this
        // call. The references the lambda captures stay valid because runPassInto calls it before
        // returning.
        if (keys::EncryptedWork::unpreviewedCount(projectId) == 0)
            scan::runFinish(imagePath, projectId, scan::isScopedProjectId(projectId), nullptr);
    };
    // Passes no limit, so the cap of 50 that passLimit puts on preview passes does not apply here.
    runPassInto({projectId, imagePath, token, std::nullopt, true}, sink, finishWhenAssessed);
}

}  // namespace quintrel::ops
