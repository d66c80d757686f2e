/*
 * Turns the evidence gathered about one found clip into the record that is stored for it.
 * assembleClip drives the work: it fills in place, size, name and time, has assessmentFor judge
 * the clip, passes that judgement to scoreClip for the score and its reasons, and derives the id
 * last from fields set before. The reasons are plain text lines, and the one about frame checks
 * can be swapped later by replaceFrameCheckReason, which knows it by how it begins. The wording in
 * frameCheckReason and the prefix table therefore have to change together.
 */
#include "scan/clip_assembly.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "fs/utf16_text.h"
#include "scan/clip_name.h"
#include "scan/number_text.h"
#include "source/unreadable_ranges.h"

namespace quintrel::scan {

namespace {

// Pads to twelve hex digits and does not cut longer values: 0x1a2b000 becomes "000001a2b000". The
// widest 64-bit value takes 16 digits, well within the buffer.
std::string hexOffset(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(v));
    return buf;
}

// Leaves out what the validation did not find, and gives the size only when both width and height
// are known. A full line reads like "H.265, 1280x960, 59.9 s", the last part from a duration of
// 59940 ms.
std::string describeVideo(const mp4::ClipValidation& v) {
    std::string codec = v.codec == "hevc" ? "H.265" : v.codec == "h264" ? "H.264" : "unknown codec";
    std::string s = codec;
    if (v.width && v.height) s += ", " + std::to_string(*v.width) + "x" + std::to_string(*v.height);
    if (v.durationMs) {
        char buf[32];
        std::snprintf(buf, sizeof buf, ", %.1f s", *v.durationMs / 1000.0);
        s += buf;
    }
    return s;
}

// How every line of frameCheckReason begins, so that a later check replaces the earlier one.
const char* const kFrameCheckPrefixes[] = {"Video units of ",
                                           "Every frame decoded",
                                           "Framing of all ",
                                           "Not proven: ",
                                           "Frames not all decoded",
                                           "Every frame checked",
                                           "Frames decoded: ",
                                           "A full check found",
                                           "Frames not yet proven: ",
                                           "Frames checked: ",
                                           "First "};

// "1 frame", "2 frames".
std::string frames(uint32_t n) { return grouped(n) + (n == 1 ? " frame" : " frames"); }

// Whether the drive could not read the clip where its movie index lies, or would lie: in the index
// box, past a media box whose size was written (a recording cut short leaves it open), or at the
// box header the walk of its boxes stopped at.
bool indexUnreadable(const ClipEvidence& e) {
    const auto& layout = e.validation.layout;
    // True when a lost range ends beyond `at`, wherever it starts. A range at 100 of length 50
    // ends at 150, so it counts for 149 but not for 150. Offsets here are places in the clip, not
    // on the drive.
    auto lostPast = [&](uint64_t at) {
        return std::any_of(e.unreadable.begin(), e.unreadable.end(),
                           [&](const mp4::Extent& u) { return u.sourceOffset + u.length > at; });
    };
    if (layout.moov) return lostPast(layout.moov->offset);
    if (layout.mdat && !layout.mdat->toEnd && !layout.truncated) return lostPast(layout.mdat->end());
    // An open or cut-short media box gives no place where an index would follow, so lost ranges
    // are not blamed for its absence.
    if (layout.mdat) return false;
    // Without either box, the range must cover the very byte where the walk stopped; its end is
    // exclusive.
    return std::any_of(e.unreadable.begin(), e.unreadable.end(), [&](const mp4::Extent& u) {
        return u.sourceOffset <= layout.structuralEnd && layout.structuralEnd < u.sourceOffset + u.length;
    });
}

// Whether the drive could not read the clip's first bytes, where its file header is.
bool headUnreadable(const ClipEvidence& e) {
    // Looking at the front range alone relies on the list being in order of offset.
    return !e.unreadable.empty() && e.unreadable.front().sourceOffset == 0;
}

}  // namespace

// The cases run from the weakest proof to the plainest statement, and the first that fits wins: an
// unproven check is reported as such even when decode counts are also set. Each line returned here
// has to begin with an entry of kFrameCheckPrefixes, or a later check would add its line beside
// the stale one.
std::string frameCheckReason(const mp4::ClipValidation& v) {
    const std::string total = grouped(v.sampleCount);
    if (v.unproven) return "Frames not yet proven: " + *v.unproven;
    if (v.firstFramesDecoded && *v.firstFramesDecoded < v.sampleCount)
        return "First " + grouped(*v.firstFramesDecoded) + " of " + frames(v.sampleCount) +
               " decoded without error; video units of " + grouped(v.samplesChecked) + " of " +
               frames(v.sampleCount) + " checked";
    // A clip of no more frames than the first ones decoded is said as a whole decode.
    if (v.framesDecoded || v.firstFramesDecoded) {
        // The frames that had to be checked (every one when the clusters are not known), and how
        // each was: by the walk of its slices or by the decoder. The counts add up.
        const uint32_t checked = v.framesAtRisk.value_or(v.sampleCount);
        // Capping walked at checked keeps the unsigned subtraction below from wrapping. With 900
        // frames, 120 at risk and 100 walked, decoded is 20, and the line says 120 were checked:
        // 100 parsed to the end of their slices, 20 decoded without error.
        const uint32_t walked = std::min(v.framesWalked.value_or(0), checked);
        const uint32_t decoded = checked - walked;
        std::string line;
        // The short wording needs both conditions: no frame settled by the slice walk alone, and
        // no frame left out of the check.
        if (walked == 0 && checked == v.sampleCount)
            line = v.sampleCount == 1 ? "Every frame decoded: the 1 frame without error"
                                      : "Every frame decoded: all " + total + " without error";
        else {
            line = "Framing of all " + frames(v.sampleCount) + " read; " + grouped(checked) + " of them " +
                   (checked == 1 ? "was" : "were") + " checked for other data: ";
            std::vector<std::string> parts;
            if (walked > 0) parts.push_back(grouped(walked) + " parsed to the end of their slices");
            if (decoded > 0) parts.push_back(grouped(decoded) + " decoded without error");
            for (size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
        }
        // Appended at the end, so the line still begins with a known prefix.
        if (v.contentUnproven) line += "; content not proven: " + *v.contentUnproven;
        return line;
    }
    return "Video units of " + grouped(v.samplesChecked) + " of " + frames(v.sampleCount) +
           " checked; frames not decoded";
}

// Removes each line that begins with a known prefix, then adds the new one at the end, so the list
// holds one frame check line and its place may move. The rfind from position 0 is a starts-with
// test; the same words further into another reason do not match.
void replaceFrameCheckReason(std::vector<std::string>& reasons, const std::string& line) {
    std::erase_if(reasons, [](const std::string& r) {
        return std::any_of(std::begin(kFrameCheckPrefixes), std::end(kFrameCheckPrefixes),
                           [&](const char* p) { return r.rfind(p, 0) == 0; });
    });
    reasons.push_back(line);
}

const char* layoutText(ClipLayout layout) {
    switch (layout) {
        case ClipLayout::contiguous:
            return "contiguous";
        case ClipLayout::fatChain:
            return "fat_chain";
        case ClipLayout::freeClusterRun:
            return "free_cluster_run";
    }
    return "contiguous";
}

// Hashes "offset:size:filename" with SHA-256 and keeps the first 10 bytes as 20 hex digits, high
// half first, so a byte 0x3f is written "3f". The same three inputs give the same id on every run;
// a change to how any of them is formed, the fallback filename included, gives known clips new
// ids.
std::string clipIdFor(uint64_t diskOffset, uint64_t size, const std::string& filename) {
    std::string key = std::to_string(diskOffset) + ":" + std::to_string(size) + ":" + filename;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string id = "clip-";
    for (unsigned int i = 0; i < 10; ++i) {
        id.push_back(hex[digest[i] >> 4]);
        id.push_back(hex[digest[i] & 15]);
    }
    return id;
}

// Data that is not video and video whose content failed share one assessment; the verdict itself
// survives in the record's validation text. The return after the switch covers a value outside the
// enumerators.
store::Assessment assessmentOf(mp4::ClipVerdict verdict) {
    switch (verdict) {
        case mp4::ClipVerdict::intact:
            return store::Assessment::intact;
        case mp4::ClipVerdict::partial:
            return store::Assessment::partial;
        case mp4::ClipVerdict::mediaIncomplete:
            return store::Assessment::mediaIncomplete;
        case mp4::ClipVerdict::contentFailure:
        case mp4::ClipVerdict::notVideo:
            return store::Assessment::contentFailure;
    }
    return store::Assessment::contentFailure;
}

// The order of the tests matters. Pending is possible for an unencrypted clip only when the drive
// read everything, so an intact verdict with unproven content becomes partial, not pending, once a
// range is unreadable.
store::Assessment assessmentFor(const ClipEvidence& e) {
    // An encrypted clip is judged by its header alone; the validation verdict is not consulted.
    if (e.encrypted)
        return e.encryptedHeaderValid ? store::Assessment::pending : store::Assessment::contentFailure;
    store::Assessment checked = assessmentOf(e.validation.verdict);
    // A decode that did not end, or that no walk backs where other data could hide, proves nothing:
    // not yet proven, neither intact nor damaged.
    if (e.unreadable.empty() &&
        ((e.validation.unproven && checked == store::Assessment::partial && e.validation.samplesBad == 0) ||
         (e.validation.contentUnproven && checked == store::Assessment::intact)))
        return store::Assessment::pending;
    // Zeros stand where the drive failed: whatever the checks saw, the clip is not whole.
    if (checked == store::Assessment::intact && !e.unreadable.empty()) return store::Assessment::partial;
    // A clip its folder entry names whose header the drive cannot read: the checks saw no video for
    // want of the header, not other data. What the drive gives of it is the clip's, in part.
    if (checked == store::Assessment::contentFailure && headUnreadable(e) &&
        (e.origin == ClipOrigin::live || e.origin == ClipOrigin::deletedEntry)) {
        // At least one byte must have been readable. A 40 MiB clip with 1 MiB lost becomes
        // partial, while one lost entirely stays a content failure.
        uint64_t size = 0, lost = 0;
        for (const auto& x : e.extents) size += x.length;
        for (const auto& u : e.unreadable) lost += u.length;
        if (lost < size) return store::Assessment::partial;
    }
    return checked;
}

// Works in three steps: a base score from where the clip was found, deductions for how its
// clusters were pieced together, then caps from what the content checks saw. Caps use min, so they
// never raise a score already lower. A deleted entry joined from three proven runs goes 90 - 10 =
// 80, and an unreadable range then caps it at 60. Reasons are added in the same order, and the
// caller is expected to pass the assessment assessmentFor gave for this evidence.
store::Confidence scoreClip(const ClipEvidence& e, store::Assessment assessment) {
    store::Confidence c;
    int score = 0;
    switch (e.origin) {
        case ClipOrigin::live:
            score = 97;
            c.reasons.push_back("Live file in the drive's folders" +
                                (e.folder ? " (" + *e.folder + ")" : std::string()));
            break;
        case ClipOrigin::deletedEntry:
            score = 90;
            c.reasons.push_back(
                headUnreadable(e) ? "Deleted directory entry names the clip at its first cluster"
                                  : "Deleted directory entry matched to the clip data at its first cluster");
            break;
        case ClipOrigin::orphanEntry:
            score = 85;
            c.reasons.push_back("Name read from an old directory record matched to the clip data");
            break;
        case ClipOrigin::carved:
            score = 80;
            c.reasons.push_back(e.encrypted
                                    ? "Found by its encrypted clip header; no directory entry names it"
                                    : "Found by its MP4 signature; no directory entry names it");
            break;
    }
    // Live files skip the layout deductions and reasons, since their clusters were not guessed. A
    // free cluster run of a single extent falls through to the contiguous wording and costs
    // nothing.
    if (e.origin != ClipOrigin::live) {
        if (e.layout == ClipLayout::freeClusterRun && e.extents.size() > 1 && e.joinProven) {
            score -= 10;
            c.reasons.push_back(
                "Reassembled from " + std::to_string(e.extents.size()) +
                " runs of free clusters around other data; its movie index places every frame");
        } else if (e.layout == ClipLayout::freeClusterRun && e.extents.size() > 1) {
            score -= 20;
            c.reasons.push_back("Taken from " + std::to_string(e.extents.size()) +
                                " runs of free clusters whose join is not proven");
        } else if (e.layout == ClipLayout::fatChain) {
            score -= 3;
            c.reasons.push_back("Cluster chain read from the allocation table");
        } else {
            c.reasons.push_back("Clusters contiguous from the first cluster");
        }
    }
    // A damaged chain takes precedence over an unreadable one, so at most one of the two
    // deductions applies.
    if (e.chainDamaged) {
        score -= 25;
        c.reasons.push_back("The file's cluster chain is damaged");
    } else if (e.chainUnreadable) {
        score -= 10;
        c.reasons.push_back(
            "The file's cluster chain cannot be read from the drive; its clusters are taken as contiguous "
            "from where the chain could not be read");
    }
    if (e.sizeMismatch) {
        score -= 10;
        c.reasons.push_back("Directory entry size and the file's own structure disagree");
    }
    // This and the missing continuation explain the clip without lowering the score here; their
    // cost shows through the assessment's cap below.
    if (e.clippedAtLiveData) c.reasons.push_back("Part of its clusters now belong to live files");
    if (e.continuationProblem)
        c.reasons.push_back("The rest of the clip was not found: " + *e.continuationProblem);

    // One branch of this chain runs. The tests overlap, so their order decides the wording: a
    // partial clip whose checks passed is caught before the general partial cases, and an
    // unreadable header before the claim that the data is not video.
    if (e.encrypted) {
        if (e.encryptedHeaderValid) {
            score = std::min(score, 60);
            c.reasons.push_back("Encrypted clip; its content can be checked once its key is available");
        } else {
            score = std::min(score, 10);
            c.reasons.push_back("Encrypted clip header is not valid");
        }
    } else if (assessment == store::Assessment::intact || assessment == store::Assessment::pending ||
               (assessment == store::Assessment::partial &&
                assessmentOf(e.validation.verdict) == store::Assessment::intact)) {
        // Partial only for the bytes the drive could not read: the reason for that follows.
        c.reasons.push_back("Video structure verified: " + describeVideo(e.validation));
        // Says what was checked: decoded frames, or only the framing of the frames' video units.
        c.reasons.push_back(frameCheckReason(e.validation));
    } else if (headUnreadable(e) && assessment != store::Assessment::mediaIncomplete &&
               (assessment != store::Assessment::partial ||
                assessmentOf(e.validation.verdict) == store::Assessment::contentFailure)) {
        // Nothing of its video was seen: the header that describes it is where the drive failed.
        score = std::min(score, 10);
        c.reasons.push_back("The clip's header cannot be read from the drive: its video cannot be checked");
    } else if (assessment == store::Assessment::partial && e.validation.unproven) {
        // Given assessmentFor's result, an unproven clip arrives here as partial only when it has
        // bad samples or unreadable ranges; otherwise it would be pending and handled above.
        score = std::min(score, 60);
        c.reasons.push_back(frameCheckReason(e.validation));
    } else if (assessment == store::Assessment::partial && e.validation.samplesBad == 0) {
        // No sample failed, so the fault lies in the structure, and the first validation note
        // names it when there is one.
        score = std::min(score, 60);
        c.reasons.push_back("Every checked frame is intact, but " +
                            (e.validation.notes.empty() ? std::string("the clip's structure is damaged")
                                                        : e.validation.notes.front()));
    } else if (assessment == store::Assessment::partial) {
        score = std::min(score, 60);
        // The count playable from the start is preferred when known, as in "850 of 900 frames
        // playable from the start". The fallback counts against the frames checked, not the clip's
        // total, since unchecked frames may be bad too.
        std::string span = e.validation.playableSamples
                               ? std::to_string(*e.validation.playableSamples) + " of " +
                                     frames(e.validation.sampleCount) + " playable from the start"
                               : std::to_string(e.validation.samplesBad) + " of " +
                                     std::to_string(e.validation.samplesChecked) + " checked frames damaged";
        c.reasons.push_back("Video partly damaged: " + span);
    } else if (assessment == store::Assessment::mediaIncomplete) {
        // Partly overwritten clips are held to 30, other clips without a usable index to 45. In
        // the reason below the first matching cause wins, and an interrupted recording is named
        // only after an unreadable index, an unused index and a missing continuation are ruled
        // out.
        score = std::min(score, e.remnantClusters ? 30 : 45);
        if (e.remnantClusters)
            c.reasons.push_back("Only " + std::to_string(e.remnantClusters->first) + " of " +
                                std::to_string(e.remnantClusters->second) +
                                " clusters still hold its data; the rest now holds other data");
        // A clip whose index lies in runs that were not found, where the drive cannot be read, or
        // whose index is there but cannot be used, was not interrupted.
        c.reasons.push_back(
            (indexUnreadable(e)         ? std::string("The movie index cannot be read from the drive; ")
             : e.validation.indexUnused ? "The movie index is not used: " + *e.validation.indexUnused + "; "
             : e.continuationProblem    ? std::string("No movie index in the clusters found; ")
                                        : std::string("No movie index: the recording was interrupted; ")) +
            std::to_string(e.validation.nalUnitsWalked) + " video units of media data found");
    } else {
        score = std::min(score, 10);
        c.reasons.push_back("The data does not hold a readable video" +
                            (e.validation.notes.empty() ? std::string() : ": " + e.validation.notes.front()));
    }
    // Stands outside the chain so that it applies to encrypted and intact clips as well: a live
    // file that starts at 97 ends at 60 at best.
    if (!e.unreadable.empty()) {
        score = std::min(score, 60);
        c.reasons.push_back(source::unreadableReason(e.unreadable));
    }
    // Keeps the score within 0 to 100 whatever the steps add up to. The heaviest deductions, on a
    // carved clip, still leave 80 - 20 - 25 - 10 = 25, so the bound matters when those numbers
    // change.
    c.score = std::clamp(score, 0, 100);
    return c;
}

// The order of steps is binding: offset, size and filename come before the id, and the assessment
// before the score.
store::ClipRecord assembleClip(const ClipEvidence& e) {
    store::ClipRecord r;
    for (const auto& x : e.extents) r.extents.push_back({x.sourceOffset, x.length});
    // Without extents both offset and size stay 0.
    r.diskOffset = e.extents.empty() ? 0 : e.extents.front().sourceOffset;
    for (const auto& x : e.extents) r.size += x.length;

    // Names are shown as they read: nothing invisible may make them look like another.
    const std::optional<std::string> shown =
        e.name ? std::optional(fs::withoutInvisibleControls(*e.name)) : std::nullopt;
    std::optional<ClipName> parsed;
    if (shown) parsed = parseClipName(*shown);
    // An absent or empty name gets one built from the offset, such as
    // "recovered_000001a2b000.mp4". originalFilename below keeps the difference: unset for no
    // name, empty for an empty one.
    r.filename = shown && !shown->empty() ? *shown : "recovered_" + hexOffset(r.diskOffset) + ".mp4";
    r.originalFilename = shown;
    r.sourcePath = e.sourcePath;
    r.folder = e.folder;
    r.eventName = e.eventName;
    r.encrypted = e.encrypted;
    r.camera = parsed ? parsed->camera : store::CameraPosition::unknown;

    auto& f = r.facts;
    // Every origin but live is stored as deleted; nameSource still sets carved clips apart, while
    // deleted and orphan entries share one value.
    f.origin = e.origin == ClipOrigin::live ? store::Origin::live : store::Origin::deleted;
    f.nameSource = e.origin == ClipOrigin::live     ? "directory_entry"
                   : e.origin == ClipOrigin::carved ? "carved"
                                                    : "deleted_directory_match";
    // Keeps the name as found, invisible characters included, unlike the cleaned one shown.
    if (e.origin != ClipOrigin::live && e.name) f.deletedEntryName = e.name;
    // The time in the file name wins over the movie's own creation time. Both fallbacks are marked
    // "unverified", so the basis does not tell whether a time exists; factTime does, while
    // timestamp reads 0 without one.
    if (parsed) {
        f.factTime = parsed->wallSeconds;
        f.timestampText = parsed->timestampText;
        f.timeBasis = "local_wall";
    } else if (e.validation.creationTimeUnix) {
        f.factTime = e.validation.creationTimeUnix;
        f.timeBasis = "unverified";
    } else {
        f.timeBasis = "unverified";
    }
    r.timestamp = f.factTime.value_or(0);
    f.assessment = assessmentFor(e);
    f.layout = e.encrypted ? "encrypted" : layoutText(e.layout);
    f.codec = e.validation.codec;
    f.sampleCount = e.validation.sampleCount;
    std::string validation = e.encrypted ? std::string("encrypted") : mp4::verdictName(e.validation.verdict);
    for (const auto& n : e.validation.notes) validation += "; " + n;
    f.validation = validation;
    // The same condition as the 10-point deduction in scoreClip; the two should stay in step.
    if (e.origin != ClipOrigin::live && e.layout == ClipLayout::freeClusterRun && e.extents.size() > 1 &&
        e.joinProven)
        f.evidence.push_back("fat_chain_reassembly");
    // A decode the listing did not end leaves the clip to the next finish.
    if (f.assessment == store::Assessment::pending && e.validation.unproven && !e.encrypted)
        f.evidence.push_back("frame_check_unfinished");

    // An encrypted clip's dimensions and duration stay unset.
    if (!e.encrypted) {
        r.videoWidth = e.validation.width;
        r.videoHeight = e.validation.height;
        r.durationMs = e.validation.durationMs;
    }
    r.confidence = scoreClip(e, f.assessment);
    r.id = clipIdFor(r.diskOffset, r.size, r.filename);
    return r;
}

}  // namespace quintrel::scan
