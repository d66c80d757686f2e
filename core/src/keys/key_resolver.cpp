/*
 * Fetches the file keys that the cache lacks from the key service and writes the answers back to
 * the cache. resolve sorts the clips into saved, refused and missing, then sends the missing ones
 * batch by batch, with retries for transient failures. A failure of the service comes back in the
 * outcome's status and error, while a cancel leaves as an exception. Finished batches are stored
 * by then, so a later pass need not ask for their keys again.
 */
#include "keys/key_resolver.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "keys/key_service_client.h"
#include "platform/diagnostic_log.h"

namespace quintrel::keys {
namespace {

// Seconds before the second and third attempt. The length of this array sets the number of
// retries, so a batch is sent at most three times.
constexpr int kRetryWaits[] = {1, 2};

}  // namespace

// The cache is held by reference and must outlive the resolver. cancelled must hold a callable, as
// it is called without a test.
KeyResolver::KeyResolver(KeyCache& cache, std::optional<std::string> token, std::function<bool()> cancelled)
    : _cache(cache), _token(std::move(token)), _cancelled(std::move(cancelled)) {
    // From here on a present token is a non-empty one, so resolve tests presence alone.
    if (_token && _token->empty()) _token.reset();
}

void KeyResolver::stopIfCancelled() const {
    if (_cancelled()) throw std::runtime_error(kCancelledText);
}

// Reports each second left and looks for a cancel every 100 ms: a wait of 2 reports 2, then 1,
// with ten checks after each. The zero set at the end reaches the listener with the next report.
void KeyResolver::waitBeforeRetry(int seconds, KeyPhaseProgress& progress,
                                  const std::function<bool(const KeyPhaseProgress&)>& onProgress) {
    for (int left = seconds; left > 0; --left) {
        progress.retryInSeconds = left;
        if (!onProgress(progress)) throw std::runtime_error(kCancelledText);
        for (int i = 0; i < 10; ++i) {
            stopIfCancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    progress.retryInSeconds = 0;
}

KeyPhaseOutcome KeyResolver::resolve(const std::map<std::string, crypto::EncryptedHeader>& headers,
                                     const std::function<bool(const KeyPhaseProgress&)>& onProgress) {
    KeyPhaseOutcome outcome;
    KeyPhaseProgress progress;
    progress.total = int64_t(headers.size());
    std::vector<KeyRequest> missing;
    // Transiently skipped clips count in total but in no other field, so the counts may add up to
    // less than total.
    for (const auto& [identity, header] : headers) {
        if (_cache.key(identity))
            ++progress.saved;
        else if (_cache.unavailable(identity))
            ++progress.unavailable;
        else if (!KeyCache::transientlySkipped(identity))
            missing.push_back({identity, header});
    }
    if (!onProgress(progress)) throw std::runtime_error(kCancelledText);
    // Also reached when the clips without a key are all refused or skipped; the status then stays
    // "cached".
    if (missing.empty()) return outcome;
    if (!_token) {
        outcome.status = "offline";
        return outcome;
    }
    std::optional<KeyServiceClient> client;
    // The client checks the address as it is built, so a bad one ends the pass before a request is
    // made.
    try {
        client.emplace(KeyServiceClient::configuredBaseUrl());
    } catch (const KeyServiceError& e) {
        outcome.status = e.status();
        outcome.error = e.what();
        return outcome;
    }
    outcome.status = "ok";
    // Read before the first request: if another token signs in while the fetch runs, these
    // refusals are filed under the earlier sign-in and do not count for the new one.
    const std::string signIn = KeyCache::currentSignIn();
    int64_t unanswered = 0;
    // With a batch size of 30, 70 missing keys go out as 30, 30 and 10.
    for (size_t start = 0; start < missing.size(); start += kMaxBatchItems) {
        const std::vector<KeyRequest> batch(
            missing.begin() + long(start),
            missing.begin() + long(std::min(missing.size(), start + kMaxBatchItems)));
        std::optional<std::vector<KeyAnswer>> answers;
        std::optional<KeyServiceError> failure;
        for (size_t attempt = 0;; ++attempt) {
            stopIfCancelled();
            try {
                // Counted before the call, so that failed attempts are included.
                ++outcome.fetches;
                answers = client->unwrap(*_token, batch, _cancelled);
                break;
            } catch (const KeyServiceError& e) {
                if (e.kind() == KeyServiceError::Kind::cancelled) throw std::runtime_error(kCancelledText);
                failure = e;
                // A stalled service has had its whole time already: the user hears of it at once.
                if (e.kind() != KeyServiceError::Kind::transient || e.status() == "timeout" ||
                    attempt >= std::size(kRetryWaits))
                    break;
                // Attempt 0 waits 1 second and attempt 1 waits 2; attempt 2 has left the loop just
                // above.
                waitBeforeRetry(kRetryWaits[attempt], progress, onProgress);
            }
        }
        // failure may still hold an error that a retry got past, so answers decides.
        if (!answers) {
            outcome.status = failure->status();
            outcome.error = failure->what();
            outcome.tokenExpired = failure->kind() == KeyServiceError::Kind::tokenExpired;
            // Later batches would meet the same failure. Keys that failed for a passing reason wait
            // for the reset; after a refused token another token may get them at once.
            if (failure->kind() == KeyServiceError::Kind::transient)
                for (size_t i = start; i < missing.size(); ++i) KeyCache::skipTransiently(missing[i].id);
            platform::DiagnosticLog::write("warning", "Key fetch stopped: " + outcome.status);
            break;
        }
        for (const auto& answer : *answers) {
            if (answer.key) {
                _cache.putKey(answer.id, *answer.key);
                ++progress.received;
                ++outcome.received;
            } else if (answer.unknownKey) {
                // Kept in the file until another token signs in, whereas the skip below ends with
                // the run or the reset.
                _cache.putUnavailable(answer.id, answer.error.value_or("unknown key"), signIn);
                ++progress.unavailable;
            } else {
                // Any other error, or no word on the item at all, may pass: nothing is kept.
                KeyCache::skipTransiently(answer.id);
                ++unanswered;
            }
        }
        // Comes after the batch is stored, so that a stop here loses no key already received.
        if (!onProgress(progress)) throw std::runtime_error(kCancelledText);
    }
    // A failure that stopped the loop keeps its own status, even if earlier batches had unanswered
    // items.
    if (unanswered > 0 && outcome.status == "ok") {
        outcome.status = "partial_answer";
        outcome.error = std::string(kUnreachableCode) + " the key service gave no key for " +
                        std::to_string(unanswered) + " clips; they are asked for again next time";
    }
    // The unavailable count includes refusals known before the fetch; received covers this fetch
    // alone.
    platform::DiagnosticLog::write("info", "Key fetch: " + std::to_string(outcome.received) + " received, " +
                                               std::to_string(progress.unavailable) +
                                               " unavailable, status " + outcome.status);
    return outcome;
}

}  // namespace quintrel::keys
