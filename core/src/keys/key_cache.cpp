/*
 * Keeps a project's file keys, refusals and clip links in file_keys.json and answers lookups from
 * a copy in memory. A change takes fileMutex, loads the file afresh, alters the maps and saves
 * them, so that two KeyCache objects of one project keep each other's changes. Lookups see the
 * copy as of this object's construction or last change. Refusals are tied to a sign-in number,
 * stored apart in the data folder, and transient skips sit in a process-wide set; both have a
 * mutex of their own.
 */
#include "keys/key_cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "keys/key_service_client.h"
#include "platform/paths.h"
#include "platform/private_file.h"
#include "store/project_store.h"

namespace quintrel::keys {
namespace {

// One lock for every project's cache file: changes are read, merged and written under it.
std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}

std::mutex& skipMutex() {
    static std::mutex m;
    return m;
}

// Shared by all projects: an identity skipped in one is skipped in the others too. Reached under
// skipMutex.
std::set<std::string>& skipped() {
    static std::set<std::string> s;
    return s;
}

std::mutex& signInMutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path signInFile() { return platform::dataDirectory() / "key_verdict_sign_in"; }

// The latest sign-in: the tag of its token and how many sign-ins with another token came before it.
struct SignIn {
    std::string tag;
    // Goes up when the tag differs from the last one: tokens A, A, B, A give 1, 1, 2, 3, so
    // verdicts given to the first A do not come back with the last.
    int64_t number = 0;
};

std::optional<SignIn>& signInState() {
    static std::optional<SignIn> current;
    return current;
}

// Read once from the data folder; a folder without one starts at sign-in 0. Called with signInMutex held.
SignIn& loadedSignIn() {
    if (!signInState()) {
        // Set before the read, so that a missing or malformed file leaves number 0 and is not read
        // again in this run.
        signInState() = SignIn{};
        try {
            const auto text = platform::readSmallFile(signInFile(), 256);
            // With exceptions off, broken text parses to a discarded value, which is_object below
            // turns away.
            const auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
            if (json.is_object() && json.contains("tag") && json["tag"].is_string() &&
                json.contains("number") && json["number"].is_number_integer())
                signInState() = SignIn{json["tag"].get<std::string>(), json["number"].get<int64_t>()};
        } catch (const std::exception&) {
        }
    }
    return *signInState();
}

std::filesystem::path cacheFile(const std::string& projectId) {
    return store::ProjectStore::projectFolder(projectId) / "file_keys.json";
}

}  // namespace

KeyCache::KeyCache(std::string projectId) : _projectId(std::move(projectId)) {
    std::lock_guard lock(fileMutex());
    load();
}

// Replaces both maps with the file's content. The caller holds fileMutex, which is not recursive,
// so neither load nor save may lock it. Without a JSON object the maps stay empty; a damaged entry
// is passed over and the others are kept.
void KeyCache::load() {
    _entries.clear();
    _clips.clear();
    const auto text = platform::readSmallFile(cacheFile(_projectId), 64u << 20);
    if (!text) return;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return;
    if (const auto keys = json.find("keys"); keys != json.end() && keys->is_object()) {
        for (const auto& [identity, value] : keys->items()) {
            if (!value.is_string()) continue;
            const auto bytes = base64Decode(value.get<std::string>());
            // The copy below fills a fixed-size FileKey, so the length must match exactly.
            if (!bytes || bytes->size() != crypto::layout::kFileKeySize) continue;
            crypto::FileKey k;
            std::copy(bytes->begin(), bytes->end(), k.begin());
            _entries[identity].key = k;
        }
    }
    // Verdicts without the sign-in they were given to are of an older kind that also kept passing
    // failures: they are dropped, so that those keys are asked for again.
    if (const auto refused = json.find("unavailable"); refused != json.end() && refused->is_object())
        for (const auto& [identity, value] : refused->items()) {
            // A key outranks a refusal of the same identity. This lookup may leave an empty Entry
            // behind, which reads as neither key nor refusal and is left out by save.
            if (!value.is_object() || !value.contains("reason") || !value["reason"].is_string() ||
                !value.contains("token") || !value["token"].is_string() || _entries[identity].key)
                continue;
            _entries[identity].unavailable = value["reason"].get<std::string>();
            _entries[identity].verdictToken = value["token"].get<std::string>();
        }
    if (const auto clips = json.find("clips"); clips != json.end() && clips->is_object())
        for (const auto& [clipId, value] : clips->items())
            if (value.is_string()) _clips[clipId] = value.get<std::string>();
}

// Writes the whole state, so it must follow a load under the same hold of fileMutex; otherwise it
// would overwrite what another KeyCache stored in between.
void KeyCache::save() const {
    nlohmann::json keys = nlohmann::json::object();
    nlohmann::json refused = nlohmann::json::object();
    for (const auto& [identity, entry] : _entries) {
        if (entry.key)
            keys[identity] = base64Encode(entry.key->data(), entry.key->size());
        else if (entry.unavailable)
            refused[identity] = {{"reason", *entry.unavailable}, {"token", entry.verdictToken}};
    }
    nlohmann::json clips(_clips);
    const auto folder = store::ProjectStore::projectFolder(_projectId);
    std::filesystem::create_directories(folder);
    platform::writePrivateFileAtomically(
        cacheFile(_projectId),
        nlohmann::json{{"keys", keys}, {"unavailable", refused}, {"clips", clips}}.dump());
}

std::optional<crypto::FileKey> KeyCache::key(const std::string& identity) const {
    const auto it = _entries.find(identity);
    return it == _entries.end() ? std::nullopt : it->second.key;
}

// A verdict given under sign-in "2" is hidden once currentSignIn answers "3", and the resolver
// then asks for that key again. The old verdict stays in the file until a key or a newer verdict
// replaces it.
std::optional<std::string> KeyCache::unavailable(const std::string& identity) const {
    const auto it = _entries.find(identity);
    if (it == _entries.end() || !it->second.unavailable) return std::nullopt;
    if (it->second.verdictToken != currentSignIn()) return std::nullopt;
    return it->second.unavailable;
}

std::optional<std::string> KeyCache::identityOf(const std::string& clipId) const {
    const auto it = _clips.find(clipId);
    if (it == _clips.end()) return std::nullopt;
    return it->second;
}

// The fresh Entry drops an earlier refusal of this identity. An exception from the write reaches
// the caller, with the key already in memory.
void KeyCache::putKey(const std::string& identity, const crypto::FileKey& key) {
    std::lock_guard lock(fileMutex());
    load();
    _entries[identity] = Entry{key, std::nullopt};
    save();
}

void KeyCache::putUnavailable(const std::string& identity, const std::string& reason,
                              const std::string& signIn) {
    std::lock_guard lock(fileMutex());
    load();
    // Another KeyCache may have stored the key meanwhile; the load above brings it in, and a late
    // refusal must not displace it.
    if (_entries[identity].key) return;
    _entries[identity].unavailable = reason;
    _entries[identity].verdictToken = signIn;
    save();
}

void KeyCache::linkClip(const std::string& clipId, const std::string& identity) {
    linkClips({{clipId, identity}});
}

void KeyCache::linkClips(const std::map<std::string, std::string>& clipIdentities) {
    std::lock_guard lock(fileMutex());
    load();
    bool changed = false;
    for (const auto& [clipId, identity] : clipIdentities) {
        auto& slot = _clips[clipId];
        // A new clip starts with an empty slot, so its first identity counts as a change, while
        // linking the same pairs again writes nothing.
        changed = changed || slot != identity;
        slot = identity;
    }
    if (changed) save();
}

void KeyCache::skipTransiently(const std::string& identity) {
    std::lock_guard lock(skipMutex());
    skipped().insert(identity);
}

bool KeyCache::transientlySkipped(const std::string& identity) {
    std::lock_guard lock(skipMutex());
    return skipped().count(identity) != 0;
}

void KeyCache::resetTransientSkips() {
    std::lock_guard lock(skipMutex());
    skipped().clear();
}

// Gives the first 8 bytes of the SHA-256 digest as 16 hex digits, high half first: byte 0xA7
// becomes "a7".
std::string KeyCache::tokenTag(const std::string& token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < std::min(length, 8u); ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

void KeyCache::signedIn(const std::string& token) {
    const std::string tag = tokenTag(token);
    std::lock_guard lock(signInMutex());
    SignIn& current = loadedSignIn();
    // The same token again keeps its number, and with it the verdicts given so far.
    if (current.tag == tag) return;
    current = SignIn{tag, current.number + 1};
    // Unstored, the sign-in still counts for this run; the next run then keeps the older verdicts.
    try {
        platform::writePrivateFileAtomically(signInFile(),
                                             nlohmann::json{{"tag", tag}, {"number", current.number}}.dump());
    } catch (const std::exception&) {
    }
}

// Answers the number as text, the form that verdictToken holds; before the first sign-in it is
// "0".
std::string KeyCache::currentSignIn() {
    std::lock_guard lock(signInMutex());
    return std::to_string(loadedSignIn().number);
}

}  // namespace quintrel::keys
