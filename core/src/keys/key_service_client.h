#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/encrypted_clip.h"

namespace quintrel::keys {

inline constexpr size_t kMaxBatchItems = 30;
inline constexpr const char* kCancelledText = "operation cancelled";
inline constexpr const char* kTokenExpiredText = "token expired: Tesla rejected the access token (HTTP 401)";

struct KeyRequest {
    std::string id;  // names the item in the answer
    crypto::EncryptedHeader header;
};

struct KeyAnswer {
    std::string id;
    std::optional<crypto::FileKey> key;
    std::optional<std::string> error;  // why this item has no key
    // The service's own verdict that it does not know this key; any other error may pass.
    bool unknownKey = false;
};

inline constexpr long kRequestSeconds = 20;
// Leads the text of every failure that may pass, so that the user is told the service was not reached.
inline constexpr const char* kUnreachableCode = "key_service_unreachable:";

// A failed batch. `status` is the short fetch status: "http_401", "http_503", "network_error",
// "timeout", "malformed_response", "cancelled", "refused".
class KeyServiceError : public std::runtime_error {
  public:
    enum class Kind { tokenExpired, transient, cancelled, refused };
    KeyServiceError(Kind kind, std::string status, const std::string& message)
        : std::runtime_error(message), _kind(kind), _status(std::move(status)) {}
    Kind kind() const { return _kind; }
    const std::string& status() const { return _status; }

  private:
    Kind _kind;
    std::string _status;
};

// Tesla's dashcam key service: unwraps the file keys of a signed-in owner's clips.
// TLS peers are always verified; plain HTTP and unverified TLS are allowed only for a loopback
// address (a local stand-in).
class KeyServiceClient {
  public:
    explicit KeyServiceClient(std::string baseUrl);

    // $QUINTREL_KEY_SERVICE_URL when set, else the core's setting.
    static std::string configuredBaseUrl();

    // One POST of at most kMaxBatchItems items; throws KeyServiceError.
    std::vector<KeyAnswer> unwrap(const std::string& token, const std::vector<KeyRequest>& items,
                                  const std::function<bool()>& cancelled) const;

  private:
    std::string _baseUrl;
    bool _loopback = false;
};

std::string base64Encode(const uint8_t* data, size_t size);
std::optional<std::vector<uint8_t>> base64Decode(const std::string& text);

}  // namespace quintrel::keys
