#pragma once
// What the scan tests ask of a discovery run over a disk image made by the real tools.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/volume_detector.h"
#include "mp4/box_walker.h"
#include "scan/discovery_engine.h"
#include "scan_fixture.h"
#include "source/file_block_source.h"

namespace discovery_checks {

inline quintrel::scan::DiscoveryOutcome discover(const std::filesystem::path& image) {
    auto src = quintrel::source::FileBlockSource::open(image.string());
    auto volume = quintrel::fs::openVolume(src);
    return quintrel::scan::DiscoveryEngine(*volume.fileSystem, nullptr).run();
}

// The clip whose bytes have that SHA-256, or none.
inline const quintrel::store::ClipRecord* withSha(const quintrel::scan::DiscoveryOutcome& o,
                                                  const std::filesystem::path& image,
                                                  const std::string& sha) {
    auto src = quintrel::source::FileBlockSource::open(image.string());
    for (const auto& c : o.clips)
        if (scan_fixture::sha256Extents(*src, c.extents) == sha) return &c;
    return nullptr;
}

// Where a clip's movie index begins: right after its media box (ffmpeg writes it last).
inline uint64_t indexOffset(const std::vector<uint8_t>& clip) {
    quintrel::mp4::MemoryByteSource bytes(clip);
    auto layout = quintrel::mp4::BoxWalker::walkTopLevel(bytes, bytes.size());
    if (!layout.mdat || !layout.moov || layout.moov->offset < layout.mdat->offset)
        throw std::runtime_error("clip without its index after its media");
    return layout.moov->offset;
}

inline bool hasReason(const quintrel::store::ClipRecord& c, const std::string& start) {
    if (!c.confidence) return false;
    for (const auto& r : c.confidence->reasons)
        if (r.rfind(start, 0) == 0) return true;
    return false;
}

inline bool hasTag(const quintrel::store::ClipRecord& c, const std::string& tag) {
    return std::find(c.facts.evidence.begin(), c.facts.evidence.end(), tag) != c.facts.evidence.end();
}

}  // namespace discovery_checks
