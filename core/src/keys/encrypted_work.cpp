/*
 * Decrypts clips with keys from a per-project cache, either to assess them and store the findings
 * or to export them as files. A clip's header yields an identity, and the cache holds keys and
 * refusals by that identity. runPass and decryptAndExport both open the clips, link clip ids to
 * identities, let a KeyResolver work on the headers and then go by what the cache holds. The
 * counting functions rely on the store and cache alone and do not open clips. Running exports
 * share their counters through a process-wide map that exportProgress reads under a mutex.
 */
#include "keys/encrypted_work.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "crypto/encrypted_clip.h"
#include "export/clip_exporter.h"
#include "export/destination_check.h"
#include "export/destination_folder.h"
#include "keys/key_cache.h"
#include "keys/key_resolver.h"
#include "keys/key_service_client.h"
#include "media/project_media.h"
#include "mp4/clip_validator.h"
#include "scan/scan_service.h"
#include "store/project_store.h"

namespace quintrel::keys {
namespace {

using store::ClipRecord;

constexpr int kPictureWidth = 320;
constexpr int kPictureHeight = 180;
constexpr int64_t kStageSalvaging = 3;

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Encrypted clips that still wait for their key and their first look at the video.
bool awaitsAssessment(const ClipRecord& c) {
    return c.encrypted && c.facts.assessment == store::Assessment::pending;
}

// An original filename that is present but empty counts as absent.
std::string nameOf(const ClipRecord& c) {
    return c.originalFilename && !c.originalFilename->empty() ? *c.originalFilename : c.filename;
}

// What one reading of the header yields. The byte source is kept so that the clip can be decrypted
// later without opening it again.
struct OpenedClip {
    std::shared_ptr<const mp4::ByteSource> file;
    crypto::EncryptedHeader header;
    std::string identity;
};

// Handles no errors itself. runPass tells EncryptedClipError from other exceptions and settles the
// clip differently; the other callers just record the text.
OpenedClip openClip(const media::ProjectMedia& media, const ClipRecord& c) {
    OpenedClip out;
    out.file = media.bytes(c);
    out.header = crypto::EncryptedHeader::read(*out.file);
    out.identity = out.header.identity();
    return out;
}

std::vector<ClipRecord> storedClips(media::ProjectMedia& media) {
    auto clips = media.withStore([](store::ProjectStore& db) { return db.loadClips(); });
    // Without an answer from the store there is nothing to work on, so this throws instead of
    // returning an empty list that would look like a project without clips.
    if (!clips) throw std::runtime_error("No stored results for project");
    return std::move(*clips);
}

std::set<std::string> clipsWithPictures(const store::ProjectStore& db, const std::vector<std::string>& ids) {
    std::set<std::string> out;
    for (const auto& t : db.loadThumbnails(ids)) out.insert(t.clipId);
    return out;
}

store::ClipUpdate settledAs(store::Assessment assessment, const std::string& reason, int score) {
    store::ClipUpdate u;
    u.assessment = assessment;
    u.confidence = store::Confidence{score, {reason}};
    // contentFailure alone is final enough to mark the clip unrecoverable. For the other
    // assessments the disposition is left unset here; assess fills it in for playable clips.
    if (assessment == store::Assessment::contentFailure) u.disposition = store::Disposition::unrecoverable;
    return u;
}

// The outcome for one clip: what to write to the store, and a picture if one was attempted.
// picture stays empty when the clip is not playable.
struct Assessment {
    store::ClipUpdate update;
    std::optional<media::ThumbnailOutcome> picture;
    bool playable = false;
};

// Goes through two hurdles: building the decrypted view and validating the video structure.
// Failing either gives contentFailure with score 5. Clips that pass get 90, 55 or 40 by verdict,
// are marked recoverable and go on to the thumbnail maker. Nothing is written to the store here;
// the caller does that with the returned update.
Assessment assess(media::ProjectMedia& media, const ClipRecord& c, const OpenedClip& opened,
                  const crypto::FileKey& key, media::ThumbnailMaker& maker, media::CancelFlag cancel) {
    Assessment out;
    std::shared_ptr<const mp4::ByteSource> plain;
    try {
        plain = std::make_shared<crypto::DecryptedClip>(opened.file, opened.header, key);
    } catch (const crypto::EncryptedClipError& e) {
        out.update =
            settledAs(store::Assessment::contentFailure, std::string("Decryption failed: ") + e.what(), 5);
        // Returns before decryptionData is set, so this failure carries no identity, unlike one
        // found by the validator.
        return out;
    }
    mp4::ValidateOptions options;
    options.knownLength = plain->size();
    const auto v = mp4::ClipValidator::validate(*plain, options);
    // The values start out as the failure case and the default branch leaves them alone, so a
    // verdict not named in the switch counts as contentFailure.
    store::Assessment assessment = store::Assessment::contentFailure;
    int score = 5;
    std::string reason = "Decrypted, but the video structure cannot be trusted";
    switch (v.verdict) {
        case mp4::ClipVerdict::intact:
            assessment = store::Assessment::intact, score = 90,
            reason = "Decrypted; video structure verified";
            break;
        case mp4::ClipVerdict::partial:
            assessment = store::Assessment::partial, score = 55,
            reason = "Decrypted; only the start of the video plays";
            break;
        case mp4::ClipVerdict::mediaIncomplete:
            assessment = store::Assessment::mediaIncomplete, score = 40,
            reason = "Decrypted; the recording was interrupted";
            break;
        default:
            break;
    }
    out.update = settledAs(assessment, reason, score);
    // Set before the failure return below, so the identity is recorded even when the decrypted
    // structure is bad.
    out.update.decryptionData = std::vector<uint8_t>(opened.identity.begin(), opened.identity.end());
    if (assessment == store::Assessment::contentFailure) return out;
    out.playable = true;
    out.update.disposition = store::Disposition::recoverable;
    out.update.videoWidth = v.width;
    out.update.videoHeight = v.height;
    out.update.durationMs = v.durationMs;
    media::ThumbnailJob job;
    job.clipId = c.id;
    job.bytes = plain;
    // Captures media by reference, so the job must not outlive it; the id is copied.
    job.references = [&media, id = c.id] { return media.references(id); };
    out.picture = maker.make(job, cancel);
    return out;
}

// Carries over the key phase fields alone. The validation fields keep their defaults until runPass
// fills them in after the keys are done.
rec::KeyFetchProgress toWire(const KeyPhaseProgress& p) {
    rec::KeyFetchProgress w;
    w.total = p.total;
    w.saved = p.saved;
    w.received = p.received;
    w.unavailable = p.unavailable;
    w.retryInSeconds = p.retryInSeconds;
    return w;
}

// Atomic because the exporting thread counts up without taking countersMutex while exportProgress
// reads.
class ExportCounters {
  public:
    std::atomic<int64_t> saved{0}, failed{0}, skipped{0};
};

// Guards the map of running exports, not the counters inside it.
std::mutex& countersMutex() {
    static std::mutex m;
    return m;
}

// Keyed by project id and operation id. Callers must hold countersMutex for as long as they use
// the map or an iterator into it.
std::map<std::pair<std::string, std::string>, std::shared_ptr<ExportCounters>>& runningExports() {
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<ExportCounters>> m;
    return m;
}

// Publishes a decrypt-and-export's counters for as long as it runs.
class RunningExport {
  public:
    RunningExport(std::string projectId, std::string operationId)
        : _key(std::move(projectId), std::move(operationId)), _counters(std::make_shared<ExportCounters>()) {
        std::lock_guard lock(countersMutex());
        // A second export under the same pair of ids replaces the entry of the first.
        runningExports()[_key] = _counters;
    }
    ~RunningExport() {
        std::lock_guard lock(countersMutex());
        auto it = runningExports().find(_key);
        // The pointer comparison matters after such a replacement: the first export to end must
        // not remove the entry that now belongs to the other.
        if (it != runningExports().end() && it->second == _counters) runningExports().erase(it);
    }
    ExportCounters& counters() { return *_counters; }

  private:
    std::pair<std::string, std::string> _key;
    std::shared_ptr<ExportCounters> _counters;
};

}  // namespace

// Puts each requested id into one of three lists: ready, unavailable with a reason, or needLogin.
// No key is fetched; the answer comes from the cache and the clip headers, so one bad clip does
// not fail the whole call.
rec::SelectedKeyReadiness EncryptedWork::readiness(const std::string& projectId, const std::string& imagePath,
                                                   const std::vector<std::string>& clipIds) {
    media::ProjectMedia media(projectId, imagePath);
    if (!media.hasStore()) throw std::runtime_error("No stored results for project");
    KeyCache cache(projectId);
    rec::SelectedKeyReadiness out;
    std::map<std::string, std::string> links;
    for (const auto& id : clipIds) {
        const auto record = media.record(id);
        if (!record) {
            out.unavailable.push_back({id, id + ": the clip is not in this project"});
            continue;
        }
        // An unencrypted clip needs no key and therefore counts as ready.
        if (!record->encrypted) {
            out.ready.push_back(id);
            continue;
        }
        std::string identity;
        try {
            identity = openClip(media, *record).identity;
        } catch (const std::exception& e) {
            // Without a readable header there is no identity to look up, so signing in would not
            // help and the clip goes to unavailable.
            out.unavailable.push_back({id, nameOf(*record) + ": " + e.what()});
            continue;
        }
        links[id] = identity;
        // A key at hand wins over a recorded refusal. With neither, the key may still be
        // obtainable, which is what needLogin stands for.
        if (cache.key(identity))
            out.ready.push_back(id);
        else if (const auto reason = cache.unavailable(identity))
            out.unavailable.push_back(
                {id, nameOf(*record) + ": Tesla cannot supply its key (" + *reason + ")"});
        else
            out.needLogin.push_back(id);
    }
    // Holds just the clips whose header could be read. Links let later calls ask the cache for an
    // identity by clip id, as the counting functions do.
    cache.linkClips(links);
    return out;
}

// Counts clips, not distinct keys, so two clips with the same identity count twice. Of three
// waiting clips, one without a known identity, one with a cached key and one refused, the answer
// is 1.
uint32_t EncryptedWork::missingKeyCount(const std::string& projectId) {
    if (!store::ProjectStore::exists(projectId)) return 0;
    auto db = store::ProjectStore::open(projectId);
    KeyCache cache(projectId);
    uint32_t missing = 0;
    for (const auto& c : db.loadClips()) {
        if (!awaitsAssessment(c)) continue;
        const auto identity = cache.identityOf(c.id);
        // An unknown identity counts as missing because its key cannot have been looked up yet.
        if (!identity || (!cache.key(*identity) && !cache.unavailable(*identity))) ++missing;
    }
    return missing;
}

int32_t EncryptedWork::unpreviewedCount(const std::string& projectId) {
    if (!store::ProjectStore::exists(projectId)) return 0;
    auto db = store::ProjectStore::open(projectId);
    KeyCache cache(projectId);
    std::vector<std::string> ids;
    for (const auto& c : db.loadClips()) {
        if (!awaitsAssessment(c)) continue;
        const auto identity = cache.identityOf(c.id);
        // A refused key means no picture can be made, so the clip is left out. A clip with an
        // unknown identity stays in.
        if (identity && cache.unavailable(*identity)) continue;
        ids.push_back(c.id);
    }
    // With 5 waiting clips of which 2 have a stored picture, the answer is 3.
    return int32_t(ids.size() - clipsWithPictures(db, ids).size());
}

int32_t EncryptedWork::undecryptedCount(const std::string& projectId) {
    if (!store::ProjectStore::exists(projectId)) return 0;
    auto db = store::ProjectStore::open(projectId);
    int32_t count = 0;
    // Looks at neither keys nor pictures: an encrypted clip counts until it has been exported,
    // which sets recoveredAt, or has been found to be a contentFailure. A clip whose key was
    // refused still counts.
    for (const auto& c : db.loadClips())
        if (c.encrypted && !c.recoveredAt && c.facts.assessment != store::Assessment::contentFailure) ++count;
    return count;
}

// Works in phases: choose the waiting clips without a picture, open them, resolve their keys,
// settle the refused ones, then assess the rest one by one. Results go to the store as they come,
// so a cancelled pass keeps what it had already settled. Cancelling ends the pass with an
// exception, not with a partial result.
rec::PreviewResult EncryptedWork::runPass(
    const PassRequest& request, const std::function<bool(const rec::KeyFetchProgress&)>& onProgress) {
    // The lease is held until the pass returns or throws, and job refers into it.
    auto lease = scan::ScanService::instance().begin(request.projectId, scan::JobKind::encryptedAssessment);
    const scan::ScanJob& job = lease.job();
    bool listening = true;
    media::CancelFlag cancel;
    // Folds a cancel request on the job and a listener that answered false into one flag, the same
    // one that is passed on to the thumbnail maker.
    auto cancelled = [&] {
        if (job.cancelRequested() || !listening) cancel.cancel();
        return cancel.cancelled();
    };
    auto emit = [&](const rec::KeyFetchProgress& p) {
        // Once the listener has answered false the short circuit keeps it from being called again.
        listening = listening && onProgress(p);
        return listening && !cancelled();
    };
    auto stopIfCancelled = [&] {
        if (cancelled()) throw std::runtime_error(kCancelledText);
    };

    media::ProjectMedia media(request.projectId, request.imagePath);
    // chosen, opened and work hold pointers to these records, so the vector must not be changed
    // for the rest of the pass.
    auto clips = storedClips(media);
    KeyCache cache(request.projectId);
    std::vector<std::string> ids;
    for (const auto& c : clips)
        if (awaitsAssessment(c)) ids.push_back(c.id);
    // Dereferenced without a test because storedClips would already have thrown if the store had
    // given no answer.
    const auto pictured =
        *media.withStore([&](store::ProjectStore& db) { return clipsWithPictures(db, ids); });
    std::vector<const ClipRecord*> chosen;
    for (const auto& c : clips)
        if (awaitsAssessment(c) && !pictured.count(c.id)) chosen.push_back(&c);
    // Clips whose keys are at hand first, so that an offline pass settles what it can.
    std::stable_partition(chosen.begin(), chosen.end(), [&](const ClipRecord* c) {
        const auto identity = cache.identityOf(c->id);
        return identity && cache.key(*identity);
    });
    // Has to follow the partition. With a limit of 2 and clips A without a key, B and C with one,
    // the order B, C, A is cut to B, C; cutting first would have kept A.
    if (request.limit && chosen.size() > *request.limit) chosen.resize(*request.limit);

    rec::PreviewResult result;
    result.unused0 = request.limit;
    auto update = [&](const std::string& id, const store::ClipUpdate& u) {
        media.withStore([&](store::ProjectStore& db) { return db.updateClip(id, u); });
    };

    std::vector<std::pair<const ClipRecord*, OpenedClip>> opened;
    std::map<std::string, crypto::EncryptedHeader> headers;
    std::map<std::string, std::string> links;
    for (const ClipRecord* c : chosen) {
        stopIfCancelled();
        try {
            auto o = openClip(media, *c);
            // emplace keeps the first header of an identity, so clips that share one cause a
            // single entry for the resolver.
            headers.emplace(o.identity, o.header);
            links[c->id] = o.identity;
            opened.emplace_back(c, std::move(o));
        } catch (const crypto::EncryptedClipError& e) {
            // An invalid header is a fault of the clip's content and makes it unrecoverable.
            update(c->id, settledAs(store::Assessment::contentFailure,
                                    std::string("Encrypted clip header is not valid: ") + e.what(), 5));
            ++result.settledSecond;
        } catch (const std::exception& e) {
            // A failed read says nothing about the content, so the clip becomes unreadableSource
            // and its disposition is not touched.
            update(c->id, settledAs(store::Assessment::unreadableSource,
                                    std::string("The clip cannot be read: ") + e.what(), 10));
            ++result.settledSecond;
        }
    }
    cache.linkClips(links);

    // Takes the cancelled callback so that a stop is noticed during the key phase too, where emit
    // also reports progress.
    KeyResolver resolver(cache, request.token, cancelled);
    const auto keys = resolver.resolve(headers, [&](const KeyPhaseProgress& p) { return emit(toWire(p)); });
    // With fused set, an expired token does not end the pass; it goes on with the keys that the
    // cache holds.
    if (keys.tokenExpired && !request.fused) throw std::runtime_error(kTokenExpiredText);
    result.keyFetches = keys.fetches;
    result.keyFetchExtra = keys.received;
    result.keyFetchStatus = keys.status;
    result.keyFetchError = keys.error;
    result.otherProgress = keys.received;

    // Splits the opened clips three ways: a key at hand means work, a refusal settles the clip
    // now, and with neither the clip stays pending for a later pass. The pointers go into opened,
    // which must not grow from here on.
    std::vector<std::pair<const ClipRecord*, const OpenedClip*>> work;
    for (const auto& [c, o] : opened) {
        if (cache.key(o.identity)) {
            work.emplace_back(c, &o);
        } else if (const auto reason = cache.unavailable(o.identity)) {
            update(c->id, settledAs(store::Assessment::keyUnavailable,
                                    "Tesla cannot supply this clip's key: " + *reason, 10));
            ++result.settledThird;
        }
    }
    // One progress record reused for the whole validation phase; the loop below just counts
    // validationDone up.
    rec::KeyFetchProgress done;
    done.total = int64_t(headers.size());
    done.keysDone = true;
    done.validating = !work.empty();
    done.validationStage = kStageSalvaging;
    done.validationTotal = int64_t(work.size());
    // emit answers false only after a cancel or a refusing listener, and in both cases
    // stopIfCancelled throws.
    if (!emit(done)) stopIfCancelled();

    media::ThumbnailMaker maker{kPictureWidth, kPictureHeight};
    for (const auto& [clip, o] : work) {
        const ClipRecord* c = clip;
        stopIfCancelled();
        // The key can be dereferenced because only clips whose key was found in the cache were put
        // into work.
        const auto a = assess(media, *c, *o, *cache.key(o->identity), maker, cancel);
        update(c->id, a.update);
        // A clip can be playable and still yield no picture; its assessment has been stored above
        // regardless.
        if (a.picture && a.picture->jpeg) {
            media.withStore([&](store::ProjectStore& db) {
                db.saveThumbnail(
                    {c->id, *a.picture->jpeg, a.picture->imageStamp, std::nullopt, std::nullopt});
                return true;
            });
        }
        if (a.playable)
            ++result.settledFirst;
        else
            ++result.settledSecond;
        ++done.validationDone;
        if (!emit(done)) stopIfCancelled();
    }
    return result;
}

// Trouble with a single clip ends up in its row and in errors while the others go on. Exceptions
// are left for what concerns the whole call: an early cancel, an unsuitable destination, a missing
// store or a failed flush. A later cancel or a failed key phase returns the result so far with
// stopped set.
rec::BatchDecryptResult EncryptedWork::decryptAndExport(
    const std::optional<std::string>& token, const std::string& projectId,
    const std::vector<std::string>& clipIds, const std::string& imagePath, const std::string& destination,
    const std::string& operationId, media::CancelFlag cancel) {
    if (cancel.cancelled()) throw std::runtime_error(kCancelledText);
    exporting::DestinationFolder folder(destination);
    // Checked before a clip is opened or written, since writing to the drive being recovered could
    // overwrite the very data sought.
    if (exporting::destinationEndangersSource(imagePath, destination))
        throw std::runtime_error(
            "destination_on_source: the destination folder is on the drive being recovered");
    media::ProjectMedia media(projectId, imagePath);
    if (!media.hasStore()) throw std::runtime_error("No stored results for project");
    // Created after the checks, so an export that was refused does not show up in exportProgress.
    // Its destructor removes the entry on every way out.
    RunningExport running(projectId, operationId);
    auto& counters = running.counters();
    KeyCache cache(projectId);

    rec::BatchDecryptResult result;
    result.requested = int64_t(clipIds.size());
    // Either error is set, or the record is present and, if encrypted, opened is filled. The
    // export loop relies on this when it dereferences opened.
    struct Item {
        std::string id;
        std::optional<ClipRecord> record;
        std::optional<OpenedClip> opened;
        std::optional<std::string> error;
    };
    std::vector<Item> items;
    std::map<std::string, crypto::EncryptedHeader> headers;
    std::map<std::string, std::string> links;
    for (const auto& id : clipIds) {
        Item item{id, media.record(id), std::nullopt, std::nullopt};
        if (!item.record) {
            item.error = "no such clip in the project";
        } else if (item.record->encrypted) {
            try {
                item.opened = openClip(media, *item.record);
                headers.emplace(item.opened->identity, item.opened->header);
                links[id] = item.opened->identity;
            } catch (const std::exception& e) {
                item.error = e.what();
            }
        }
        items.push_back(std::move(item));
    }
    cache.linkClips(links);

    KeyResolver resolver(cache, token, [&] { return cancel.cancelled(); });
    KeyPhaseOutcome keys;
    try {
        keys = resolver.resolve(headers, [](const KeyPhaseProgress&) { return true; });
    } catch (const std::exception& e) {
        // A throw leaves keys at its defaults and makes the export loop below stop before its
        // first item, so no rows are produced.
        result.stopped = true;
        result.stopError = e.what();
    }
    result.keyFetches = keys.fetches;
    result.keyFetchExtra = keys.received;
    result.keyFetchStatus = keys.status;

    exporting::ClipExporter exporter(folder, cancel);
    for (auto& item : items) {
        if (result.stopped) break;
        if (cancel.cancelled()) {
            result.stopped = true;
            result.stopError = kCancelledText;
            break;
        }
        rec::ExportedRowResult row;
        row.clipId = item.id;
        // An item without a record does not match here; it carries its error on to the failed
        // branch.
        if (item.record && !item.record->encrypted) {
            row.outcome = "skipped_not_encrypted";
            ++result.skipped;
            ++counters.skipped;
            result.rows.push_back(std::move(row));
            continue;
        }
        std::optional<crypto::FileKey> key;
        if (!item.error) {
            key = cache.key(item.opened->identity);
            // The reasons are tried from the most specific to the least: a refusal for this very
            // clip, an expired token, no token at all, and last the resolver's own error.
            if (!key) {
                if (const auto reason = cache.unavailable(item.opened->identity))
                    item.error = "Tesla cannot supply the clip's key (" + *reason + ")";
                else if (keys.tokenExpired)
                    item.error = kTokenExpiredText;
                else if (!token || token->empty())
                    item.error =
                        "the clip's key must first be fetched from Tesla: sign in to the Tesla account";
                else
                    item.error = keys.error.value_or("the clip's key is not at hand");
            }
        }
        exporting::ExportRow exported;
        if (!item.error) {
            try {
                auto plain =
                    std::make_shared<crypto::DecryptedClip>(item.opened->file, item.opened->header, *key);
                mp4::ValidateOptions options;
                options.knownLength = plain->size();
                const auto verdict = mp4::ClipValidator::validate(*plain, options).verdict;
                // Stricter verdicts do not apply here: a partial clip or an interrupted recording
                // is still exported.
                if (verdict == mp4::ClipVerdict::contentFailure || verdict == mp4::ClipVerdict::notVideo)
                    throw crypto::EncryptedClipError("the decrypted clip is not a valid video");
                exporting::ExportItem e;
                e.clipId = item.id;
                e.wantedName = nameOf(*item.record);
                e.bytes = plain;
                e.references = [&media, id = item.id] { return media.references(id); };
                exported = exporter.exportOne(e);
                // An unsaved export without an error text is described by its outcome in the
                // failure branch below.
                if (!exported.saved() && exported.error) item.error = *exported.error;
            } catch (const std::exception& e) {
                item.error = e.what();
            }
        }
        // The second test catches an export that was not saved and left no error text.
        if (item.error || !exported.saved()) {
            row.outcome = exporting::outcomeText(exporting::ExportOutcome::failed);
            const std::string name = item.record ? nameOf(*item.record) : item.id;
            result.errors.push_back(name + ": " +
                                    item.error.value_or(exporting::outcomeText(exported.outcome)));
            ++result.failed;
            ++counters.failed;
        } else {
            row.uniqueFilename = exported.uniqueFilename;
            row.unused2 = exported.writtenName;
            row.outcome = exporting::outcomeText(exported.outcome);
            ++result.saved;
            ++counters.saved;
            // recoveredAt takes the clip out of undecryptedCount. The assessment is left unset, so
            // this update itself does not settle the clip.
            store::ClipUpdate u;
            u.recoveredAt = nowSeconds();
            u.decryptionData =
                std::vector<uint8_t>(item.opened->identity.begin(), item.opened->identity.end());
            if (exported.rebuilt) u.repaired = true;
            try {
                media.withStore([&](store::ProjectStore& db) { return db.updateClip(item.id, u); });
            } catch (const std::exception&) {
                // The clip is saved; a store that cannot take the note does not undo that.
            }
        }
        result.rows.push_back(std::move(row));
    }
    // One syncfs flushes the whole destination file system, in place of a flush for every clip. If
    // it fails the call throws, and the caller gets no rows although files were written.
    if (result.saved > 0 && ::syncfs(folder.fd()) != 0)
        throw std::runtime_error("IO error: the destination could not be flushed");
    result.exportedExtra = result.saved;
    return result;
}

std::optional<rec::DecryptExportProgress> EncryptedWork::exportProgress(const std::string& projectId,
                                                                        const std::string& operationId) {
    std::lock_guard lock(countersMutex());
    const auto it = runningExports().find({projectId, operationId});
    // Empty both before an export has registered and after it has ended, so the caller cannot tell
    // the two apart from this answer.
    if (it == runningExports().end()) return std::nullopt;
    rec::DecryptExportProgress p;
    p.activity = rec::DecryptExportActivity::readingSelected;
    p.saved = it->second->saved;
    p.failed = it->second->failed;
    p.skipped = it->second->skipped;
    return p;
}

// Gives pictures to the outcomes that still lack one, for encrypted clips whose key is already
// cached; it fetches no keys. Clips that do not qualify keep the outcome they came with.
void EncryptedWork::fillPictures(const std::string& projectId, const std::string& imagePath,
                                 std::vector<media::ThumbnailOutcome>& outcomes, uint32_t width,
                                 uint32_t height, media::CancelFlag cancel) {
    if (!store::ProjectStore::exists(projectId)) return;
    std::optional<media::ProjectMedia> media;
    std::optional<KeyCache> cache;
    std::vector<media::ThumbnailJob> jobs;
    std::vector<size_t> slots;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].jpeg || cancel.cancelled()) continue;
        // Project and cache are opened at the first outcome that needs them, so a list that
        // already has its pictures costs nothing more than the store check.
        if (!media) {
            // An unreadable source leaves the answers the caller already has.
            try {
                media.emplace(projectId, imagePath);
            } catch (const std::exception&) {
                return;
            }
            cache.emplace(projectId);
        }
        const auto record = media->record(outcomes[i].clipId);
        if (!record || !record->encrypted) continue;
        try {
            const auto opened = openClip(*media, *record);
            const auto key = cache->key(opened.identity);
            if (!key) continue;
            media::ThumbnailJob job;
            job.clipId = record->id;
            job.bytes = std::make_shared<crypto::DecryptedClip>(opened.file, opened.header, *key);
            // Refers to the local optional, which is valid because makeAll is called before this
            // function returns.
            job.references = [&media, id = record->id] { return media->references(id); };
            jobs.push_back(std::move(job));
            // jobs and slots grow together, so slots[k] is the place in outcomes that jobs[k] came
            // from.
            slots.push_back(i);
        } catch (const std::exception& e) {
            // Only this clip's outcome gets the error; the loop goes on with the rest.
            outcomes[i].error = e.what();
        }
    }
    if (jobs.empty()) return;
    media::ThumbnailMaker maker{int(width), int(height)};
    auto made = maker.makeAll(jobs, cancel);
    // With slots 1 and 4, made[1] goes to outcomes[4]. The whole outcome is replaced, including
    // any error it held before.
    for (size_t k = 0; k < made.size(); ++k) outcomes[slots[k]] = std::move(made[k]);
}

}  // namespace quintrel::keys
