#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/encrypted_clip.h"
#include "keys/key_cache.h"

namespace quintrel::keys {

struct KeyPhaseProgress {
    int64_t total = 0;
    int64_t saved = 0;
    int64_t received = 0;
    int64_t unavailable = 0;
    int64_t retryInSeconds = 0;
};

struct KeyPhaseOutcome {
    int64_t fetches = 0;   // requests sent to the key service
    int64_t received = 0;  // keys it gave
    // "cached" (nothing to fetch), "ok", "offline" (keys missing, none fetched), or the failure's
    // status: "http_401", "http_<code>", "network_error", "malformed_response", "refused".
    std::string status = "cached";
    bool tokenExpired = false;
    std::optional<std::string> error;  // the failure that stopped the fetch
};

// Finds the file keys of a set of clips: from the project's cache first, then from Tesla in
// batches of at most 30, each key asked for once. Transient failures are retried twice after a
// short wait, then skipped until resetTransientFekSkips.
class KeyResolver {
  public:
    // An empty or absent token fetches nothing.
    KeyResolver(KeyCache& cache, std::optional<std::string> token, std::function<bool()> cancelled);

    // headers: identity -> header of each clip that needs a key. onProgress answers false to stop.
    // Throws std::runtime_error("operation cancelled") when stopped.
    KeyPhaseOutcome resolve(const std::map<std::string, crypto::EncryptedHeader>& headers,
                            const std::function<bool(const KeyPhaseProgress&)>& onProgress);

  private:
    void waitBeforeRetry(int seconds, KeyPhaseProgress& progress,
                         const std::function<bool(const KeyPhaseProgress&)>& onProgress);
    void stopIfCancelled() const;

    KeyCache& _cache;
    std::optional<std::string> _token;
    std::function<bool()> _cancelled;
};

}  // namespace quintrel::keys
