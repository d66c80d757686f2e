#include "store/drive_maps.h"

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <mutex>

#include "source/unreadable_ranges.h"
#include "store/project_store.h"

namespace quintrel::store {

namespace {

constexpr const char* kMapKey = "drive_map";
constexpr const char* kMapSourceKey = "drive_map_source";
// The trust's states as the scan stores them: unknown, complete, dirty only, degraded.
constexpr int kTrustUnknown = 0, kTrustComplete = 1, kTrustDirtyOnly = 2, kTrustDegraded = 3;

struct Held {
    std::string projectId;
    std::string source;  // which drive: its path, size and sector size
    std::shared_ptr<source::DriveMap> map;
    uint64_t savedAt = 0;  // the map's changes when last loaded or saved
};

std::mutex g_mutex;
std::list<Held> g_held;  // the latest used first
constexpr size_t kMaxHeld = 8;

// Which drive a map is of: its path, size and sector size, and what tells one medium from another
// there: an image file's time of change, a drive's identity as the project was made for it.
std::string sourceKey(const std::string& projectId, const std::string& path, uint64_t size,
                      uint32_t sectorSize) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    std::string key =
        (ec ? path : canonical.string()) + "|" + std::to_string(size) + "|" + std::to_string(sectorSize);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        key += "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    try {
        if (ProjectStore::exists(projectId))
            if (auto identity = ProjectStore::open(projectId).meta("raw_identity")) key += "|" + *identity;
    } catch (const std::exception&) {
    }
    return key;
}

uint64_t number(const std::optional<std::string>& text) {
    try {
        return text ? std::stoull(*text) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// How long the text of the drive's unreadable parts is that detail starts with, 0 for none.
size_t unreadableTextLength(const std::string& detail) {
    const std::string said = " of the drive cannot be read (";
    const size_t at = detail.find(said);
    if (at == std::string::npos || at > 16) return 0;
    size_t end = detail.find(')', at);
    if (end == std::string::npos) return 0;
    ++end;
    const std::string structures = " of it in the boot sectors and allocation tables";
    if (detail.compare(end, 2, "; ") == 0) {
        const size_t more = detail.find(structures, end);
        if (more != std::string::npos && more - end < 20) end = more + structures.size();
    }
    return end;
}

}  // namespace

std::shared_ptr<source::DriveMap> projectDriveMap(const std::string& projectId, const std::string& sourcePath,
                                                  uint64_t size, uint32_t sectorSize) {
    const std::string key = sourceKey(projectId, sourcePath, size, sectorSize);
    std::lock_guard lock(g_mutex);
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
        if (it->projectId != projectId) continue;
        if (it->source == key) {
            g_held.splice(g_held.begin(), g_held, it);
            return g_held.front().map;
        }
        g_held.erase(it);
        break;
    }
    Held held{projectId, key, std::make_shared<source::DriveMap>(size, sectorSize)};
    try {
        if (ProjectStore::exists(projectId)) {
            const auto store = ProjectStore::open(projectId);
            const auto text = store.meta(kMapKey);
            if (text && store.meta(kMapSourceKey) == std::optional<std::string>(key))
                if (auto areas = source::DriveMap::parse(*text, size, sectorSize)) held.map->load(*areas);
        }
    } catch (const std::exception&) {
        // A store that cannot be read gives a map that starts empty.
    }
    g_held.push_front(std::move(held));
    if (g_held.size() > kMaxHeld) g_held.pop_back();
    return g_held.front().map;
}

void saveProjectDriveMap(ProjectStore& store) {
    std::shared_ptr<source::DriveMap> map;
    std::string key;
    bool unchanged = false;
    {
        std::lock_guard lock(g_mutex);
        for (auto& h : g_held) {
            if (h.projectId != store.projectId()) continue;
            map = h.map;
            key = h.source;
            unchanged =
                map->changes() == h.savedAt && store.meta(kMapSourceKey) == std::optional<std::string>(key);
            h.savedAt = map->changes();
            break;
        }
    }
    if (!map) return;
    if (!unchanged) {
        store.setMeta(kMapKey, map->text());
        store.setMeta(kMapSourceKey, key);
    }

    // The trust says how much of the drive cannot be read, as the map knows it now.
    const auto lost = map->unreadableWithin(0, map->size());
    if (lost.empty()) return;
    uint64_t bytes = 0;
    for (const auto& u : lost) bytes += u.length;
    const std::string said = source::driveUnreadableText(lost, number(store.meta("structures_start")),
                                                         number(store.meta("structures_end")));
    std::string detail = store.meta("trust_detail").value_or("");
    const size_t before = unreadableTextLength(detail);
    if (before)
        detail = said + detail.substr(before);
    else
        detail = detail.empty() ? said : said + "; " + detail;
    int state = kTrustUnknown;
    try {
        state = std::stoi(store.meta("trust_state").value_or("0"));
    } catch (const std::exception&) {
    }
    if (state == kTrustUnknown || state == kTrustComplete || state == kTrustDirtyOnly) state = kTrustDegraded;
    bool live = store.meta("trust_live") == std::optional<std::string>("1");
    if (!live)
        for (const auto& c : store.loadClips()) {
            if (c.facts.origin != Origin::live) continue;
            for (const auto& e : c.extents)
                live = live || !map->unreadableWithin(e.sourceOffset, e.length).empty();
            if (live) break;
        }
    store.setMeta("trust_state", std::to_string(state));
    store.setMeta("trust_detail", detail);
    store.setMeta("trust_live", live ? "1" : "0");
    store.setMeta("unreadable_bytes", std::to_string(bytes));
}

void saveProjectDriveMap(const std::string& projectId) {
    try {
        if (!ProjectStore::exists(projectId)) return;
        auto store = ProjectStore::open(projectId);
        saveProjectDriveMap(store);
    } catch (const std::exception&) {
        // The map is kept in memory all the same; the next stage saves it.
    }
}

}  // namespace quintrel::store
