#include "scan/carver.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crypto/encrypted_clip.h"
#include "media/parallel_for.h"
#include "mp4/box_walker.h"
#include "mp4/endian.h"

namespace quintrel::scan {

namespace {
constexpr uint64_t kMaxIndexBytes = 64ull << 20;
// A chunk of small clusters is read and searched by up to kChunkJobs jobs of at least kPartBytes.
constexpr size_t kPartBytes = 1u << 20;
constexpr unsigned kChunkJobs = 4;
constexpr size_t kPieceBytes = 256u << 10;

// Where "moov" stands within [from, to) of the bytes, wholly inside them: the places a movie
// index's box type can be. Found apart from its size field, which may lie before `from`.
void findIndexTypes(const uint8_t* bytes, size_t from, size_t to, std::vector<uint32_t>& out) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), to);
    for (size_t at = text.find("moov", from); at != std::string_view::npos; at = text.find("moov", at + 1))
        out.push_back(uint32_t(at));
}

// Notes the box header whose type stands at `at`, when its size could be an index's. False once
// the carver holds as many as it may: the joiner then reads the clusters itself.
bool noteIndexHeader(const uint8_t* bytes, size_t at, uint64_t offset, CarveResult& r) {
    if (at < 4) return true;
    const size_t box = at - 4;
    const uint32_t size = mp4::be32(bytes + box);
    if (size < 16 || size > kMaxIndexBytes) return true;
    if (r.indexHeaders.size() >= Carver::kMaxIndexHeaders) {
        r.indexHeadersComplete = false;
        return false;
    }
    r.indexHeaders.push_back(offset + box);
    return true;
}
}  // namespace

bool Carver::looksLikeFatDirectory(const uint8_t* c, size_t size) {
    // A subdirectory's first cluster opens with its "." and ".." entries, which deleting the
    // directory leaves in place.
    if (size < 64) return false;
    static const uint8_t dot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const uint8_t dotdot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    return std::memcmp(c, dot, 11) == 0 && (c[11] & 0x10) && std::memcmp(c + 32, dotdot, 11) == 0 &&
           (c[32 + 11] & 0x10);
}

bool Carver::looksLikeExfatDirectory(const uint8_t* c, size_t size) {
    // An exFAT directory holds entry sets: a file entry (0x85, 0x05 once deleted), then its stream
    // extension (0xC0 / 0x40) and name entries (0xC1 / 0x41).
    if (size < 96) return false;
    uint8_t t0 = c[0], t1 = c[32], t2 = c[64];
    bool file = t0 == 0x85 || t0 == 0x05;
    bool stream = t1 == 0xC0 || t1 == 0x40;
    bool name = t2 == 0xC1 || t2 == 0x41;
    uint8_t secondary = c[1];
    return file && stream && name && secondary >= 2 && secondary <= 18;
}

CarveResult Carver::run(const fs::FileSystem& volume, const ClusterMap& map, ScanJob* job, size_t chunkBytes,
                        const std::function<void(uint64_t cluster)>& onSignature) {
    CarveResult r;
    const uint64_t cs = map.clusterSize();
    const mp4::ByteSource& src = volume.source();
    const uint64_t sourceSize = src.size();
    chunkBytes = std::max<size_t>(static_cast<size_t>(cs), chunkBytes / cs * cs);
    // Free clusters are read whole, in large requests, whatever their size: a drive answers a request
    // for a cluster's head in about the time it gives a cluster of 32 KiB, and the joins then find every
    // index header in the list instead of asking the drive for each cluster at each clip's place.
    std::vector<uint8_t> buffer(chunkBytes);
    auto classify = [&](const uint8_t* p, size_t avail, uint64_t cluster) {
        if (mp4::looksLikeFtyp(p, avail)) {
            r.ftypClusters.push_back(cluster);
            if (onSignature) onSignature(cluster);
        } else if (avail >= 16 && (mp4::be32(p + 8) ^ mp4::be32(p + 12)) == crypto::layout::kMagic) {
            r.encryptedClusters.push_back(cluster);
        } else if (r.directoryClusters.size() < kMaxDirectoryClusters &&
                   (looksLikeFatDirectory(p, avail) || looksLikeExfatDirectory(p, avail))) {
            r.directoryClusters.push_back(cluster);
        }
    };
    r.indexHeadersComplete = true;
    uint64_t accounted = std::min(sourceSize, map.offsetOf(map.firstCluster()));
    if (job) job->addBytesScanned(accounted);
    const int64_t freeTotal = static_cast<int64_t>(map.freeBytes());
    uint64_t cursor = map.firstCluster();
    for (const auto& [first, end] : map.freeRuns()) {
        if (job) {
            // Clusters owned by live files are known without reading them.
            uint64_t skipped = (first - cursor) * cs;
            job->addBytesScanned(skipped);
        }
        src.adviseSequential(map.offsetOf(first), (end - first) * cs);
        uint64_t c = first;
        while (c < end) {
            if (job) job->throwIfCancelled();
            uint64_t clusters = std::min<uint64_t>(end - c, chunkBytes / cs);
            uint64_t offset = map.offsetOf(c);
            if (offset >= sourceSize) {
                c = end;
                break;
            }
            size_t want = static_cast<size_t>(std::min<uint64_t>(clusters * cs, sourceSize - offset));
            // Copying the chunk and searching it for index headers cost about the same: both are
            // shared by a few jobs, each on parts of whole clusters, so that no part ends inside
            // a cluster's head. What follows a short part counts as not read, as one read would.
            const size_t parts = std::clamp<size_t>(want / kPartBytes, 1, kChunkJobs);
            const size_t partBytes = static_cast<size_t>((want / parts + cs - 1) / cs * cs);
            std::vector<size_t> partGot(parts, 0);
            std::vector<std::vector<uint32_t>> types(parts);
            const bool noteHeaders = r.indexHeadersComplete;
            media::parallelFor(
                parts,
                [&](size_t k) {
                    const size_t from = std::min(want, k * partBytes);
                    const size_t length = std::min(partBytes, want - from);
                    if (length == 0) return;
                    // Searched piece by piece while the copy is still in the cache.
                    size_t done = 0;
                    while (done < length) {
                        const size_t ask = std::min(kPieceBytes, length - done);
                        const size_t n = src.readAt(offset + from + done, buffer.data() + from + done, ask);
                        if (noteHeaders)
                            findIndexTypes(buffer.data(), from + (done >= 3 ? done - 3 : 0), from + done + n,
                                           types[k]);
                        done += n;
                        if (n < ask) break;
                    }
                    partGot[k] = done;
                },
                kChunkJobs);
            size_t got = 0;
            size_t partsWhole = 0;
            for (; partsWhole < parts; ++partsWhole) {
                const size_t from = std::min(want, partsWhole * partBytes);
                got = from + partGot[partsWhole];
                if (partGot[partsWhole] < std::min(partBytes, want - from)) break;
            }
            r.bytesRead += got;
            if (job) {
                job->addBytesRead(got);
                job->addBytesScanned(clusters * cs);
                job->setFreeSpace(static_cast<int64_t>(r.bytesRead), freeTotal);
            }
            // In order, with the types that straddle two parts, which no part saw whole.
            for (size_t k = 0; k < parts && k <= partsWhole && r.indexHeadersComplete; ++k) {
                bool more = true;
                for (uint32_t at : types[k]) {
                    if (at + 4 > got || !(more = noteIndexHeader(buffer.data(), at, offset, r))) break;
                }
                if (!more) break;
                const size_t seam = (k + 1) * partBytes;
                for (size_t at = seam >= 3 ? seam - 3 : 0; at < seam && at + 4 <= got; ++at)
                    if (std::memcmp(buffer.data() + at, "moov", 4) == 0 &&
                        !noteIndexHeader(buffer.data(), at, offset, r))
                        break;
            }
            size_t whole = got / cs;
            for (size_t i = 0; i < whole || (i == whole && got % cs >= 12 && i * cs < got); ++i)
                classify(buffer.data() + i * cs, std::min<size_t>(static_cast<size_t>(cs), got - i * cs),
                         c + i);
            if (got < want) {
                c = end;
                break;
            }
            c += clusters;
        }
        cursor = end;
    }
    if (job) {
        uint64_t tail = (map.endCluster() - cursor) * cs;
        job->addBytesScanned(tail);
        uint64_t dataEnd = map.offsetOf(map.endCluster());
        if (sourceSize > dataEnd) job->addBytesScanned(sourceSize - dataEnd);
    }
    return r;
}

}  // namespace quintrel::scan
