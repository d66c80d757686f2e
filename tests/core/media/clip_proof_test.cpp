// One cluster of other data in a clip made by ffmpeg, as a drive leaves it: zeros, random bytes,
// 0xFF or another recording's bytes, inside a keyframe, inside a later frame, across the units of
// two frames, or in the second run of a clip joined from two. The proof of a clip at risk reads the
// framing of every frame and decodes those that could hide a cluster; no case of the table may be
// called intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "frame_damage.h"
#include "media_fixtures.h"
#include "mp4/byte_source.h"
#include "mp4/clip_validator.h"
#include "proof/frame_proof.h"

namespace quintrel::media {
namespace {
namespace fx = testing::fixtures;
namespace fd = testing::frame_damage;
namespace fsys = std::filesystem;

// Noisy frames, large enough that a 4 or 32 KiB cluster lies inside a keyframe and inside the
// frames after it. Seeds make two recordings of one set-up.
fsys::path recording(bool hevc, int seed) {
    const std::string source =
        "-f lavfi -i testsrc2=size=800x600:rate=24,noise=alls=" + std::to_string(45 + seed) + ":allf=t -t 1 ";
    const std::string name =
        std::string(hevc ? "proof-noisy-hevc-" : "proof-noisy-h264-") + std::to_string(seed) + "-t1.mp4";
    // One encoding thread: an encoder's output follows its thread count, and the table must read the
    // same bytes on every machine.
    return hevc ? fx::ffmpegClip(name, source +
                                           "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 "
                                           "-x265-params log-level=none:keyint=12:pools=1:frame-threads=1")
                : fx::ffmpegClip(name, source +
                                           "-c:v libx264 -threads 1 -preset veryfast -pix_fmt yuv420p "
                                           "-g 12 -bf 2");
}

// The car's picture size with heavier noise: every frame holds well over 128 KiB, so a cluster of
// exFAT's size lies inside keyframes, inside later frames and after a join's split. Four frames,
// a keyframe every second, to keep the table short; x265 packs the same noise tighter.
fsys::path largeFrameRecording(bool hevc, int seed) {
    const std::string source =
        "-f lavfi -i testsrc2=size=1280x960:rate=24,noise=alls=" + std::to_string((hevc ? 35 : 25) + seed) +
        ":allf=t -frames:v 4 ";
    const std::string name =
        std::string(hevc ? "proof-large-hevc-" : "proof-large-h264-") + std::to_string(seed) + "-f4.mp4";
    return hevc ? fx::ffmpegClip(name,
                                 source +
                                     "-c:v libx265 -preset ultrafast -pix_fmt yuv420p -tag:v hvc1 "
                                     "-x265-params log-level=none:keyint=2:bframes=0:pools=1:frame-threads=1")
                : fx::ffmpegClip(name, source +
                                           "-c:v libx264 -threads 1 -preset veryfast -pix_fmt yuv420p "
                                           "-g 2 -bf 0 -sc_threshold 0");
}

enum class Damage { zeros, random, ones, otherRecording };
enum class Place { keyframe, laterFrame, acrossUnits, joinContinuation };

const char* damageName(Damage d) {
    switch (d) {
        case Damage::zeros:
            return "zeros";
        case Damage::random:
            return "random";
        case Damage::ones:
            return "0xFF";
        case Damage::otherRecording:
            return "other clip";
    }
    return "";
}

const char* placeName(Place p) {
    switch (p) {
        case Place::keyframe:
            return "in a keyframe";
        case Place::laterFrame:
            return "in a later frame";
        case Place::acrossUnits:
            return "across units";
        case Place::joinContinuation:
            return "in a join's continuation";
    }
    return "";
}

constexpr size_t kCasesPerCell = 2;

// Clip offsets of clusters (aligned to the clip's start, which is a cluster's) lying wholly inside
// a slice of the frames that keep(frame) picks, from offset `from` on; at most one per frame.
std::vector<size_t> clustersInside(const std::vector<uint8_t>& clip, const mp4::VideoIndex& index, bool hevc,
                                   size_t cluster, size_t from, const std::function<bool(uint32_t)>& keep) {
    std::vector<size_t> found;
    for (uint32_t frame = 0; frame < index.samples.size() && found.size() < kCasesPerCell; ++frame) {
        if (!keep(frame)) continue;
        std::optional<size_t> at;
        fd::forEachSlicePayload(clip, index.samples[frame], hevc, [&](size_t begin, size_t end) {
            const size_t start = (std::max(begin, from) + cluster - 1) / cluster * cluster;
            if (!at && start + cluster <= end) at = start;
        });
        if (at) found.push_back(*at);
    }
    return found;
}

// Clusters holding the end of one frame and the start of the next.
std::vector<size_t> clustersAcross(const mp4::VideoIndex& index, size_t cluster) {
    std::vector<size_t> found;
    for (size_t i = 2; i + 1 < index.samples.size() && found.size() < kCasesPerCell; i += 3) {
        const size_t end = index.samples[i].offset + index.samples[i].size;
        const size_t at = end / cluster * cluster;
        if (at > index.samples[0].offset && at < end && (found.empty() || found.back() != at))
            found.push_back(at);
    }
    return found;
}

std::vector<uint8_t> damageBytes(Damage d, size_t cluster, size_t at, const std::vector<uint8_t>& other,
                                 unsigned seed) {
    std::vector<uint8_t> bytes(cluster);
    switch (d) {
        case Damage::zeros:
            break;
        case Damage::ones:
            std::fill(bytes.begin(), bytes.end(), 0xFF);
            break;
        case Damage::random: {
            std::mt19937 rng(seed);
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
            break;
        }
        case Damage::otherRecording: {
            // The other recording's bytes from the same place of its own file, as a cluster of it.
            const size_t from = std::min(at, other.size() - cluster);
            std::copy(other.begin() + long(from), other.begin() + long(from + cluster), bytes.begin());
            break;
        }
    }
    return bytes;
}

struct Cell {
    size_t cases = 0;
    size_t missed = 0;
};

// The clip laid on a volume of `cluster`-byte clusters, in one run from cluster 2, or for a join in
// two: its first half, other clusters, then the rest. Answers the proof's verdict.
mp4::ClipValidation prove(const std::vector<uint8_t>& clip, size_t cluster, bool twoRuns, size_t split) {
    std::vector<uint8_t> volume;
    std::vector<mp4::Extent> extents;
    const size_t first = 2 * cluster;
    if (!twoRuns) {
        volume.assign(first, 0x5A);
        volume.insert(volume.end(), clip.begin(), clip.end());
        extents = {{first, clip.size()}};
    } else {
        volume.assign(first, 0x5A);
        volume.insert(volume.end(), clip.begin(), clip.begin() + long(split));
        volume.insert(volume.end(), 7 * cluster, 0xA5);
        const size_t second = volume.size();
        volume.insert(volume.end(), clip.begin() + long(split), clip.end());
        extents = {{first, split}, {second, clip.size() - split}};
    }
    volume.resize((volume.size() + cluster - 1) / cluster * cluster, 0);
    mp4::MemoryByteSource source(volume);
    mp4::ExtentByteSource view(source, extents);
    mp4::ValidateOptions full;
    full.check = mp4::SampleCheck::full;
    full.knownLength = clip.size();
    FrameDecodeOptions options;
    options.layout = ClusterLayout{static_cast<uint32_t>(cluster), 0, extents};
    return validateDecoded(view, full, options);
}

TEST(ClipProof, NoClusterOfOtherDataIsCalledIntact) {
    std::map<std::string, Cell> cells;
    size_t missedTotal = 0;
    // Clusters of 4 and 32 KiB as FAT32 lays them out, 128 KiB as exFAT does; the large frames at
    // 128 KiB alone, where the 800x600 ones are too small to hold a cluster.
    struct Recordings {
        bool large;
        std::vector<size_t> clusters;
    };
    const std::vector<Recordings> sets = {{false, {size_t{4} << 10, size_t{32} << 10, size_t{128} << 10}},
                                          {true, {size_t{128} << 10}}};
    for (bool hevc : {false, true}) {
        for (const auto& [large, clusters] : sets) {
            const std::vector<uint8_t> whole =
                fx::readFile(large ? largeFrameRecording(hevc, 0) : recording(hevc, 0));
            const std::vector<uint8_t> other =
                fx::readFile(large ? largeFrameRecording(hevc, 3) : recording(hevc, 3));
            const mp4::VideoIndex index = fd::videoIndexOf(whole);
            std::vector<bool> key(index.samples.size(), !index.hasSyncTable);
            for (uint32_t s : index.syncSamples) key[s - 1] = true;
            for (size_t cluster : clusters) {
                const size_t split = (whole.size() / 2) / cluster * cluster;
                // The whole clip is intact, in one run and in two.
                for (bool twoRuns : {false, true}) {
                    const auto v = prove(whole, cluster, twoRuns, split);
                    EXPECT_EQ(v.verdict, mp4::ClipVerdict::intact)
                        << (hevc ? "hevc " : "h264 ") << (large ? "large frames " : "") << cluster
                        << (twoRuns ? " two runs: " : ": ") << (v.notes.empty() ? "" : v.notes.back());
                }
                for (Place place :
                     {Place::keyframe, Place::laterFrame, Place::acrossUnits, Place::joinContinuation}) {
                    std::vector<size_t> at;
                    if (place == Place::keyframe)
                        at = clustersInside(whole, index, hevc, cluster, 0,
                                            [&](uint32_t f) { return bool(key[f]); });
                    else if (place == Place::laterFrame)
                        at = clustersInside(whole, index, hevc, cluster, 0,
                                            [&](uint32_t f) { return !key[f]; });
                    else if (place == Place::acrossUnits)
                        at = clustersAcross(index, cluster);
                    else
                        at =
                            clustersInside(whole, index, hevc, cluster, split, [](uint32_t) { return true; });
                    for (Damage damage :
                         {Damage::zeros, Damage::random, Damage::ones, Damage::otherRecording}) {
                        const std::string name = std::string(hevc ? "H.265 " : "H.264 ") +
                                                 std::to_string(cluster >> 10) + " KiB, " +
                                                 damageName(damage) + " " + placeName(place);
                        Cell& cell = cells[name];
                        for (size_t a : at) {
                            std::vector<uint8_t> bytes = whole;
                            const auto cl = damageBytes(damage, cluster, a, other, unsigned(a));
                            if (std::equal(cl.begin(), cl.end(), bytes.begin() + long(a))) continue;
                            std::copy(cl.begin(), cl.end(), bytes.begin() + long(a));
                            ++cell.cases;
                            const auto v = prove(bytes, cluster, place == Place::joinContinuation, split);
                            if (v.verdict == mp4::ClipVerdict::intact) {
                                ++cell.missed;
                                ++missedTotal;
                                ADD_FAILURE() << name << (large ? " (large frames)" : "") << " at " << a
                                              << " is called intact";
                            }
                        }
                    }
                }
            }
        }
    }
    // A decoder reads on through entropy-coded bytes that are not the clip's without always
    // reporting an error; the walk of every slice at risk finds them: nothing may be missed.
    for (const auto& [name, cell] : cells)
        std::printf("%-52s %zu of %zu missed\n", name.c_str(), cell.missed, cell.cases);
    EXPECT_EQ(missedTotal, 0u);
    // Every place has its cases in every codec at every cluster size.
    for (const auto& [name, cell] : cells) EXPECT_GT(cell.cases, 0u) << name;
}

}  // namespace
}  // namespace quintrel::media
