#pragma once
#include <map>
#include <optional>
#include <string>

#include "crypto/encrypted_clip.h"

namespace quintrel::keys {

// A project's file keys, kept beside its store in a file only the user may read, so that no key
// is asked of Tesla twice. Keys are named by the header identity of their clip; the cache also
// remembers which identity each clip has and the keys Tesla refused to give.
class KeyCache {
  public:
    struct Entry {
        std::optional<crypto::FileKey> key;
        std::optional<std::string> unavailable;  // Tesla's reason
        std::string verdictToken;                // the currentSignIn it was given under
    };

    explicit KeyCache(std::string projectId);

    std::optional<crypto::FileKey> key(const std::string& identity) const;
    // Tesla's verdict that it does not know the key, while the sign-in it was given to lasts.
    std::optional<std::string> unavailable(const std::string& identity) const;
    std::optional<std::string> identityOf(const std::string& clipId) const;

    // Each change is written at once.
    void putKey(const std::string& identity, const crypto::FileKey& key);
    void putUnavailable(const std::string& identity, const std::string& reason, const std::string& signIn);
    void linkClip(const std::string& clipId, const std::string& identity);
    void linkClips(const std::map<std::string, std::string>& clipIdentities);

    // Keys skipped after a transient failure, for this run of the core only.
    static void skipTransiently(const std::string& identity);
    static bool transientlySkipped(const std::string& identity);
    static void resetTransientSkips();

    // A short one-way tag of a token, never the token itself.
    static std::string tokenTag(const std::string& token);
    // A sign-in with a token other than the last one: verdicts given before it no longer count. Kept in
    // the core's data folder.
    static void signedIn(const std::string& token);
    // Names the sign-in that verdicts given now belong to.
    static std::string currentSignIn();

  private:
    void load();
    void save() const;

    std::string _projectId;
    std::map<std::string, Entry> _entries;
    std::map<std::string, std::string> _clips;
};

}  // namespace quintrel::keys
