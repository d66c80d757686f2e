/*
 * Asks the key service to unwrap a batch of file keys and turns the reply into one KeyAnswer per
 * item. The constructor checks the address and notes whether it is loopback; unwrap checks batch
 * and token, posts JSON through curl, then throws a KeyServiceError or hands the body to
 * readAnswer. The error's kind steers the resolver: transient may be retried, refused and
 * tokenExpired end the fetch. Nothing is retried or cached here. The base64 helpers also serve the
 * key cache's file.
 */
#include "keys/key_service_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/settings_store.h"

namespace quintrel::keys {
namespace {

constexpr const char* kBatchPath = "/api/1/decrypt/batch";
// At most 4 MiB of reply are held in memory; collect ends the transfer beyond that.
constexpr size_t kMaxAnswerBytes = 4u << 20;

// The global setup has to be done before curl is used; call_once makes parallel constructors wait
// for the first to finish it.
void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The resolver neither retries this kind nor marks its keys as skipped.
KeyServiceError refused(const std::string& message) {
    return KeyServiceError(KeyServiceError::Kind::refused, "refused", message);
}

struct ParsedUrl {
    std::string scheme, host;
};

// No scheme is guessed, so an address without one is refused. Both parts come back in lower case,
// since the constructor compares the scheme with lower-case text.
ParsedUrl parseUrl(const std::string& url) {
    CURLU* handle = curl_url();
    ParsedUrl out;
    char* part = nullptr;
    const bool ok = handle && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    if (ok && curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        // curl allocates part, so it is copied and then given back with curl_free.
        out.scheme = part;
        curl_free(part);
    }
    if (ok && curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        out.host = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    if (!ok || out.host.empty()) throw refused("the key service address is not a valid URL");
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), ::tolower);
    std::transform(out.host.begin(), out.host.end(), out.host.begin(), ::tolower);
    return out;
}

// Only a literal loopback address counts: a name, even one that starts like an address, needs TLS.
bool isLoopbackHost(std::string host) {
    // curl hands out an IPv6 host in its brackets, which inet_pton does not accept.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    // In host order the top byte is the first number of the address, so the whole 127 block counts
    // as loopback.
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address mapped into IPv6 fills bytes 12 to 15, so byte 12 is its first number.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// A bearer token travels in a header line: nothing but visible ASCII may be in it.
bool tokenIsWellFormed(const std::string& token) {
    // A line break would end the header and begin another. Bytes from 0x80 up fail whether char is
    // signed or not: they are either negative or above 0x7E.
    return !token.empty() && token.size() <= 16384 &&
           std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// curl calls this for each piece of the body. Taking fewer bytes than offered makes it stop with
// CURLE_WRITE_ERROR, which unwrap reports as a malformed response.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > kMaxAnswerBytes) return 0;
    body->append(data, n);
    return n;
}

// A non-zero answer makes curl abort the transfer. user points at the cancelled function given to
// unwrap, which outlives the request.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

// Owns the header list. curl reads it during the transfer without copying it, so it must live
// until curl_easy_perform returns; the destructor frees it when unwrap throws as well.
struct Headers {
    curl_slist* list = nullptr;
    ~Headers() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Closes the handle on every way out of unwrap, exceptions included. A null handle means that curl
// could not create one, which unwrap tests before use.
struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() { curl_easy_cleanup(handle); }
};

// For failures that may pass. The resolver retries them, except for status "timeout", and skips
// the keys for now if they persist.
KeyServiceError transient(const std::string& status, const std::string& what) {
    return KeyServiceError(KeyServiceError::Kind::transient, status,
                           std::string(kUnreachableCode) + " " + what);
}

KeyServiceError malformed() {
    return transient("malformed_response", "the key service sent an answer that cannot be read");
}

// Case does not matter, so "Unknown_Key" matches. Just these two spellings make a refusal that the
// cache stores; any other code leads to a transient skip in the resolver.
bool isUnknownKeyVerdict(std::string code) {
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    return code == "unknown_key" || code == "unknown key";
}

// Goes through the items asked for, not the results: answers come out in request order whatever
// the order of the reply, and results with other ids are ignored. An item without a result gets an
// answer with just its id, which the resolver counts as unanswered.
std::vector<KeyAnswer> readAnswer(const std::string& body, const std::vector<KeyRequest>& items) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object() || !json.contains("results") || !json["results"].is_array()) throw malformed();
    std::vector<KeyAnswer> out;
    for (const auto& item : items) {
        KeyAnswer answer;
        answer.id = item.id;
        for (const auto& r : json["results"]) {
            if (!r.is_object() || !r.contains("id") || !r["id"].is_string() ||
                r["id"].get<std::string>() != item.id)
                continue;
            // A key in string form takes precedence over an error in the same result. If it does
            // not decode to the right length, the error set below is not a verdict, so the key can
            // be asked for again later.
            if (r.contains("key") && r["key"].is_string()) {
                const auto key = base64Decode(r["key"].get<std::string>());
                if (key && key->size() == crypto::layout::kFileKeySize) {
                    crypto::FileKey k;
                    std::copy(key->begin(), key->end(), k.begin());
                    answer.key = k;
                } else {
                    answer.error = "the key service sent a key of the wrong form";
                }
            } else if (r.contains("error") && r["error"].is_string()) {
                const std::string code = r["error"].get<std::string>();
                answer.unknownKey = isUnknownKeyVerdict(code);
                const bool explained = r.contains("message") && r["message"].is_string();
                // The message is preferred as the text to show, but the code alone decides
                // unknownKey. At most 300 bytes are kept.
                answer.error = (explained ? r["message"].get<std::string>() : code).substr(0, 300);
            } else {
                answer.error = "the key service sent neither a key nor an error";
            }
            // The first result with this id counts; duplicates are not looked at.
            break;
        }
        out.push_back(std::move(answer));
    }
    return out;
}

}  // namespace

std::string base64Encode(const uint8_t* data, size_t size) {
    // Four characters for each started group of three bytes: 16 bytes give 4 * (18 / 3) = 24.
    // EVP_EncodeBlock also writes a closing zero, which falls on the string's own terminator.
    std::string out(4 * ((size + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
    out.resize(size_t(std::max(n, 0)));
    return out;
}

std::optional<std::vector<uint8_t>> base64Decode(const std::string& text) {
    // Padded base64 has a length divisible by four; unpadded text is turned away here, as is empty
    // text.
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 4 * 3);
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes: 24 characters ending in "==" give 18 bytes, of
    // which 16 are data.
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(size_t(n) - padding);
    return out;
}

KeyServiceClient::KeyServiceClient(std::string baseUrl) : _baseUrl(std::move(baseUrl)) {
    initCurl();
    while (!_baseUrl.empty() && _baseUrl.back() == '/') _baseUrl.pop_back();
    // Trailing slashes are gone by now, so unwrap can append the path, and the slash of the
    // Referer, without doubling one.
    const ParsedUrl url = parseUrl(_baseUrl);
    _loopback = isLoopbackHost(url.host);
    // Plain http passes for loopback alone, where the token does not leave the machine.
    if (url.scheme != "https" && !(url.scheme == "http" && _loopback))
        throw refused("the key service address must use https");
}

std::string KeyServiceClient::configuredBaseUrl() {
    // The environment variable outranks the stored setting; an empty one counts as unset.
    if (const char* env = std::getenv("QUINTREL_KEY_SERVICE_URL"); env && *env) return env;
    return platform::SettingsStore::instance().current().keyServiceUrl;
}

std::vector<KeyAnswer> KeyServiceClient::unwrap(const std::string& token,
                                                const std::vector<KeyRequest>& items,
                                                const std::function<bool()>& cancelled) const {
    // These checks come before anything is sent. An empty batch needs neither a valid token nor a
    // request.
    if (items.empty()) return {};
    if (items.size() > kMaxBatchItems) throw refused("too many keys asked for in one request");
    if (!tokenIsWellFormed(token)) throw refused("the Tesla access token is not well formed");
    if (cancelled()) throw KeyServiceError(KeyServiceError::Kind::cancelled, "cancelled", kCancelledText);

    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : items) {
        const auto& h = item.header;
        list.push_back({{"id", item.id},
                        {"vin", h.vin},
                        {"key_id", h.keyId},
                        {"timestamp", h.timestamp},
                        {"wrapped_key", base64Encode(h.wrappedKey.data(), h.wrappedKey.size())},
                        {"public_key", base64Encode(h.publicKey.data(), h.publicKey.size())}});
    }
    // Must stay alive until the transfer ends: CURLOPT_POSTFIELDS keeps the pointer and copies
    // nothing.
    const std::string request = nlohmann::json{{"items", list}}.dump();

    Easy easy;
    if (!easy.handle) throw transient("network_error", "HTTP is not available");
    Headers headers;
    headers.add("Authorization: Bearer " + token);
    headers.add("Content-Type: application/json");
    headers.add("Accept: application/json");
    headers.add("Origin: " + _baseUrl);
    headers.add("Referer: " + _baseUrl + "/");
    std::string body;
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string url = _baseUrl + kBatchPath;
    CURL* c = easy.handle;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Holds curl itself to the scheme rule of the constructor.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, _loopback ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(request.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    // Without this curl does not call the progress function, and a cancel would go unnoticed until
    // the transfer ends.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancelled);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // Keeps curl from using signals for its timeouts, which do not go well with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed, so the token is not sent on to another address; its 3xx status
    // ends below as refused.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Counted from the start of the request: a reply that trickles in is cut off all the same.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kRequestSeconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, _loopback ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, _loopback ? 0L : 2L);
    const CURLcode result = curl_easy_perform(c);
    // Tested first, so that a stop by the user is not reported as a network error. A reply that
    // arrived just before the cancel is dropped.
    if (result == CURLE_ABORTED_BY_CALLBACK || cancelled())
        throw KeyServiceError(KeyServiceError::Kind::cancelled, "cancelled", kCancelledText);
    if (result == CURLE_WRITE_ERROR) throw malformed();
    // Has a status of its own because the resolver tells a timeout from other transient failures
    // by it.
    if (result == CURLE_OPERATION_TIMEDOUT)
        throw transient("timeout", "the key service did not answer within " +
                                       std::to_string(kRequestSeconds) + " seconds");
    // errorText starts out empty and curl may leave it so; the general text for the code then
    // stands in.
    if (result != CURLE_OK)
        throw transient("network_error", std::string("the key service cannot be reached: ") +
                                             (*errorText ? errorText : curl_easy_strerror(result)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Kept apart from the other codes because a new token may cure it: the resolver sets
    // tokenExpired and skips no keys.
    if (status == 401)
        throw KeyServiceError(KeyServiceError::Kind::tokenExpired, "http_401", kTokenExpiredText);
    if (status != 200) {
        const std::string what = "the key service answered HTTP " + std::to_string(status);
        // A 403 comes from the service's edge as often as from the account: it may pass too.
        if (status == 403 || status == 408 || status == 429 || status >= 500)
            throw transient("http_" + std::to_string(status), what);
        // Waiting would not help with what is left: a 404 ends here as "http_404", while a 503 has
        // left above as transient.
        throw KeyServiceError(KeyServiceError::Kind::refused, "http_" + std::to_string(status), what);
    }
    return readAnswer(body, items);
}

}  // namespace quintrel::keys
