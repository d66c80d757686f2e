#include "store/project_store.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/paths.h"
#include "store/sqlite_statement.h"

namespace quintrel::store {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> dispositionTextOf(const std::optional<Disposition>& d) {
    return d ? std::optional<std::string>(dispositionText(*d)) : std::nullopt;
}

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS clips(
  seq INTEGER NOT NULL,
  id TEXT PRIMARY KEY,
  disk_offset INTEGER NOT NULL,
  size INTEGER NOT NULL,
  extents TEXT NOT NULL,
  camera INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  filename TEXT NOT NULL,
  source_path TEXT,
  folder TEXT,
  event_name TEXT,
  confidence_score INTEGER,
  confidence_reasons TEXT,
  video_width INTEGER,
  video_height INTEGER,
  duration_ms INTEGER,
  recovered_at INTEGER,
  original_filename TEXT,
  repaired INTEGER NOT NULL,
  encrypted INTEGER NOT NULL,
  decryption_data BLOB,
  origin TEXT NOT NULL,
  assessment TEXT NOT NULL,
  evidence TEXT NOT NULL,
  name_source TEXT NOT NULL,
  fact_time INTEGER,
  timestamp_text TEXT,
  time_basis TEXT NOT NULL,
  layout TEXT NOT NULL,
  codec TEXT NOT NULL,
  sample_count INTEGER NOT NULL,
  validation TEXT NOT NULL,
  deleted_entry_name TEXT,
  disposition TEXT);
CREATE INDEX IF NOT EXISTS clips_seq ON clips(seq);
CREATE INDEX IF NOT EXISTS clips_camera ON clips(camera, seq);
CREATE TABLE IF NOT EXISTS thumbnails(
  clip_id TEXT PRIMARY KEY,
  jpeg BLOB NOT NULL,
  image_stamp INTEGER,
  label TEXT,
  label_score REAL);
CREATE TABLE IF NOT EXISTS events(
  seq INTEGER NOT NULL,
  folder TEXT NOT NULL,
  name TEXT NOT NULL,
  source_path TEXT,
  json_extents TEXT NOT NULL,
  json TEXT,
  deleted INTEGER NOT NULL);
)sql";

constexpr const char* kClipColumns =
    "id, disk_offset, size, extents, camera, timestamp, filename, source_path, folder, event_name, "
    "confidence_score, confidence_reasons, video_width, video_height, duration_ms, recovered_at, "
    "original_filename, repaired, encrypted, decryption_data, origin, assessment, evidence, name_source, "
    "fact_time, timestamp_text, time_basis, layout, codec, sample_count, validation, deleted_entry_name, "
    "disposition";

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::string extentsJson(const std::vector<SourceExtent>& extents) {
    json a = json::array();
    for (const auto& e : extents) a.push_back({e.sourceOffset, e.length});
    return a.dump();
}

std::vector<SourceExtent> extentsFromJson(const std::string& text) {
    std::vector<SourceExtent> out;
    auto a = json::parse(text, nullptr, false);
    if (!a.is_array()) return out;
    for (const auto& e : a) {
        if (e.is_array() && e.size() == 2 && e[0].is_number_unsigned() && e[1].is_number_unsigned())
            out.push_back({e[0].get<uint64_t>(), e[1].get<uint64_t>()});
    }
    return out;
}

std::string listJson(const std::vector<std::string>& items) { return json(items).dump(); }

std::vector<std::string> listFromJson(const std::string& text) {
    std::vector<std::string> out;
    auto a = json::parse(text, nullptr, false);
    if (!a.is_array()) return out;
    for (const auto& e : a)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw std::runtime_error("Project store error: " + msg);
    }
}

void bindClip(SqliteStatement& s, const ClipRecord& c, int64_t seq) {
    s.bind(1, seq);
    s.bind(2, c.id);
    s.bind(3, static_cast<int64_t>(c.diskOffset));
    s.bind(4, static_cast<int64_t>(c.size));
    s.bind(5, extentsJson(c.extents));
    s.bind(6, static_cast<int64_t>(c.camera));
    s.bind(7, c.timestamp);
    s.bind(8, c.filename);
    s.bindOpt(9, c.sourcePath);
    s.bindOpt(10, c.folder);
    s.bindOpt(11, c.eventName);
    if (c.confidence) {
        s.bind(12, static_cast<int64_t>(c.confidence->score));
        s.bind(13, listJson(c.confidence->reasons));
    } else {
        s.bindNull(12);
        s.bindNull(13);
    }
    s.bindOpt(14, c.videoWidth);
    s.bindOpt(15, c.videoHeight);
    s.bindOpt(16, c.durationMs);
    s.bindOpt(17, c.recoveredAt);
    s.bindOpt(18, c.originalFilename);
    s.bind(19, static_cast<int64_t>(c.repaired));
    s.bind(20, static_cast<int64_t>(c.encrypted));
    if (c.decryptionData)
        s.bindBlob(21, *c.decryptionData);
    else
        s.bindNull(21);
    s.bind(22, std::string(originText(c.facts.origin)));
    s.bind(23, std::string(assessmentText(c.facts.assessment)));
    s.bind(24, listJson(c.facts.evidence));
    s.bind(25, c.facts.nameSource);
    s.bindOpt(26, c.facts.factTime);
    s.bindOpt(27, c.facts.timestampText);
    s.bind(28, c.facts.timeBasis);
    s.bind(29, c.facts.layout);
    s.bind(30, c.facts.codec);
    s.bind(31, c.facts.sampleCount);
    s.bind(32, c.facts.validation);
    s.bindOpt(33, c.facts.deletedEntryName);
    s.bindOpt(34, dispositionTextOf(c.disposition));
}

ClipRecord readClip(const SqliteStatement& s) {
    ClipRecord c;
    c.id = s.text(0);
    c.diskOffset = static_cast<uint64_t>(s.int64(1));
    c.size = static_cast<uint64_t>(s.int64(2));
    c.extents = extentsFromJson(s.text(3));
    int64_t cam = s.int64(4);
    c.camera = (cam >= 0 && cam <= 6) ? static_cast<CameraPosition>(cam) : CameraPosition::unknown;
    c.timestamp = s.int64(5);
    c.filename = s.text(6);
    c.sourcePath = s.optText(7);
    c.folder = s.optText(8);
    c.eventName = s.optText(9);
    if (!s.isNull(10)) c.confidence = Confidence{static_cast<int32_t>(s.int64(10)), listFromJson(s.text(11))};
    if (!s.isNull(12)) c.videoWidth = static_cast<int32_t>(s.int64(12));
    if (!s.isNull(13)) c.videoHeight = static_cast<int32_t>(s.int64(13));
    if (!s.isNull(14)) c.durationMs = static_cast<int32_t>(s.int64(14));
    c.recoveredAt = s.optInt64(15);
    c.originalFilename = s.optText(16);
    c.repaired = s.int64(17) != 0;
    c.encrypted = s.int64(18) != 0;
    if (!s.isNull(19)) c.decryptionData = s.blob(19);
    c.facts.origin = originFromText(s.text(20));
    c.facts.assessment = assessmentFromText(s.text(21));
    c.facts.evidence = listFromJson(s.text(22));
    c.facts.nameSource = s.text(23);
    c.facts.factTime = s.optInt64(24);
    c.facts.timestampText = s.optText(25);
    c.facts.timeBasis = s.text(26);
    c.facts.layout = s.text(27);
    c.facts.codec = s.text(28);
    c.facts.sampleCount = s.int64(29);
    c.facts.validation = s.text(30);
    c.facts.deletedEntryName = s.optText(31);
    if (auto d = s.optText(32)) c.disposition = dispositionFromText(*d);
    return c;
}

ThumbnailRecord readThumbnail(const SqliteStatement& s) {
    ThumbnailRecord t;
    t.clipId = s.text(0);
    t.jpeg = s.blob(1);
    t.imageStamp = s.optInt64(2);
    t.label = s.optText(3);
    if (!s.isNull(4)) t.labelScore = static_cast<float>(s.real(4));
    return t;
}

}  // namespace

const char* cameraFileName(CameraPosition c) {
    switch (c) {
        case CameraPosition::front:
            return "front";
        case CameraPosition::back:
            return "back";
        case CameraPosition::leftRepeater:
            return "left_repeater";
        case CameraPosition::rightRepeater:
            return "right_repeater";
        case CameraPosition::leftPillar:
            return "left_pillar";
        case CameraPosition::rightPillar:
            return "right_pillar";
        case CameraPosition::unknown:
            return "unknown";
    }
    return "unknown";
}

std::optional<CameraPosition> cameraFromFileName(const std::string& name) {
    if (name == "front") return CameraPosition::front;
    if (name == "back" || name == "rear_view" || name == "rear") return CameraPosition::back;
    if (name == "left_repeater") return CameraPosition::leftRepeater;
    if (name == "right_repeater") return CameraPosition::rightRepeater;
    if (name == "left_pillar") return CameraPosition::leftPillar;
    if (name == "right_pillar") return CameraPosition::rightPillar;
    return std::nullopt;
}

const char* originText(Origin origin) { return origin == Origin::live ? "live" : "deleted"; }

Origin originFromText(const std::string& text) { return text == "live" ? Origin::live : Origin::deleted; }

const char* assessmentText(Assessment assessment) {
    switch (assessment) {
        case Assessment::intact:
            return "intact";
        case Assessment::partial:
            return "partial";
        case Assessment::mediaIncomplete:
            return "media_incomplete";
        case Assessment::contentFailure:
            return "content_failure";
        case Assessment::pending:
            return "pending";
        case Assessment::repaired:
            return "repaired";
        case Assessment::unreadableSource:
            return "unreadable_source";
        case Assessment::keyUnavailable:
            return "key_unavailable";
    }
    return "content_failure";
}

Assessment assessmentFromText(const std::string& text) {
    for (Assessment a : {Assessment::intact, Assessment::partial, Assessment::mediaIncomplete,
                         Assessment::contentFailure, Assessment::pending, Assessment::repaired,
                         Assessment::unreadableSource, Assessment::keyUnavailable})
        if (text == assessmentText(a)) return a;
    return Assessment::contentFailure;
}

const char* dispositionText(Disposition disposition) {
    switch (disposition) {
        case Disposition::recoverable:
            return "recoverable";
        case Disposition::pending:
            return "pending";
        case Disposition::unrecoverable:
            return "unrecoverable";
    }
    return "pending";
}

Disposition dispositionFromText(const std::string& text) {
    if (text == "recoverable") return Disposition::recoverable;
    if (text == "unrecoverable") return Disposition::unrecoverable;
    return Disposition::pending;
}

const char* resultPhaseText(ResultPhase phase) {
    return phase == ResultPhase::completed ? "completed" : "discovery_pending";
}

std::optional<ResultPhase> resultPhaseFromText(const std::string& text) {
    for (ResultPhase p : {ResultPhase::discoveryPending, ResultPhase::completed})
        if (text == resultPhaseText(p)) return p;
    return std::nullopt;
}

const char* projectKindText(ProjectKind kind) {
    switch (kind) {
        case ProjectKind::legacy:
            return "legacy";
        case ProjectKind::image:
            return "image";
        case ProjectKind::rawDevice:
            return "raw_device";
        case ProjectKind::mounted:
            return "mounted";
        case ProjectKind::imageLive:
            return "image_live";
    }
    return "legacy";
}

std::optional<ProjectKind> projectKindFromText(const std::string& text) {
    for (ProjectKind k : {ProjectKind::legacy, ProjectKind::image, ProjectKind::rawDevice,
                          ProjectKind::mounted, ProjectKind::imageLive})
        if (text == projectKindText(k)) return k;
    return std::nullopt;
}

std::optional<ResultPhase> ProjectStore::phase() const {
    auto text = meta("phase");
    return text ? resultPhaseFromText(*text) : std::nullopt;
}

ProjectKind ProjectStore::kind() const {
    auto text = meta("kind");
    return text ? projectKindFromText(*text).value_or(ProjectKind::legacy) : ProjectKind::legacy;
}

fs::path ProjectStore::dataRoot() { return platform::dataDirectory(); }

fs::path ProjectStore::projectFolder(const std::string& projectId) {
    return dataRoot() / "projects" / sha256Hex("project:" + projectId).substr(0, 40);
}

bool ProjectStore::exists(const std::string& projectId) {
    std::error_code ec;
    return fs::is_regular_file(projectFolder(projectId) / "results.db", ec);
}

ProjectStore ProjectStore::open(const std::string& projectId, OpenMode mode) {
    if (projectId.empty()) throw std::runtime_error("Project id is empty");
    fs::path folder = projectFolder(projectId);
    fs::path file = folder / "results.db";
    if (mode == OpenMode::openExisting && !exists(projectId))
        throw std::runtime_error("No stored results for project " + projectId);
    if (mode == OpenMode::createIfMissing) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            throw std::runtime_error("Project store error: cannot create " + folder.string() + ": " +
                                     ec.message());
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (mode != OpenMode::openExisting) flags |= SQLITE_OPEN_CREATE;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("Project store error: cannot open results of " + projectId + ": " + msg);
    }
    ProjectStore store(projectId, db);
    store.migrate();
    return store;
}

ProjectStore::ProjectStore(std::string projectId, sqlite3* db) : _projectId(std::move(projectId)), _db(db) {}

ProjectStore::ProjectStore(ProjectStore&& o) noexcept : _projectId(std::move(o._projectId)), _db(o._db) {
    o._db = nullptr;
}

ProjectStore& ProjectStore::operator=(ProjectStore&& o) noexcept {
    if (this != &o) {
        sqlite3_close(_db);
        _projectId = std::move(o._projectId);
        _db = o._db;
        o._db = nullptr;
    }
    return *this;
}

ProjectStore::~ProjectStore() { sqlite3_close(_db); }

void ProjectStore::migrate() {
    sqlite3_busy_timeout(_db, 15000);
    exec(_db, "PRAGMA journal_mode=WAL");
    exec(_db, "PRAGMA synchronous=NORMAL");
    int64_t version = 0;
    {
        SqliteStatement s(_db, "PRAGMA user_version");
        if (s.step()) version = s.int64(0);
    }
    if (version > kSchemaVersion)
        throw std::runtime_error("Project store error: results of " + _projectId +
                                 " were written by a newer version (schema " + std::to_string(version) + ")");
    if (version < kSchemaVersion) {
        SqliteTransaction t(_db);
        exec(_db, kSchema);
        exec(_db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        SqliteStatement s(_db, "INSERT OR IGNORE INTO meta(key, value) VALUES('project_id', ?1)");
        s.bind(1, _projectId).run();
        t.commit();
    }
    auto owner = meta("project_id");
    if (owner && *owner != _projectId)
        throw std::runtime_error("Project store error: stored results belong to another project");
}

std::optional<std::string> ProjectStore::meta(const std::string& key) const {
    SqliteStatement s(_db, "SELECT value FROM meta WHERE key = ?1");
    s.bind(1, key);
    if (s.step()) return s.text(0);
    return std::nullopt;
}

void ProjectStore::setMeta(const std::string& key, const std::string& value) {
    SqliteStatement s(
        _db, "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
    s.bind(1, key).bind(2, value).run();
}

void ProjectStore::clearMeta(const std::string& key) {
    SqliteStatement s(_db, "DELETE FROM meta WHERE key = ?1");
    s.bind(1, key).run();
}

void ProjectStore::replaceResults(const std::vector<ClipRecord>& clips,
                                  const std::vector<EventRecord>& events) {
    SqliteTransaction t(_db);
    exec(_db, "DELETE FROM clips");
    exec(_db, "DELETE FROM events");
    {
        std::string sql =
            std::string("INSERT INTO clips(seq, ") + kClipColumns +
            ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,"
            "?23,?24,?25,?26,?27,?28,?29,?30,?31,?32,?33,?34)";
        SqliteStatement s(_db, sql.c_str());
        int64_t seq = 0;
        for (const auto& c : clips) {
            s.reset();
            bindClip(s, c, seq++);
            s.run();
        }
    }
    {
        SqliteStatement s(_db,
                          "INSERT INTO events(seq, folder, name, source_path, json_extents, json, deleted) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7)");
        int64_t seq = 0;
        for (const auto& e : events) {
            s.reset();
            s.bind(1, seq++).bind(2, e.folder).bind(3, e.name).bindOpt(4, e.sourcePath);
            s.bind(5, extentsJson(e.jsonExtents)).bindOpt(6, e.json).bind(7, static_cast<int64_t>(e.deleted));
            s.run();
        }
    }
    exec(_db, "DELETE FROM thumbnails WHERE clip_id NOT IN (SELECT id FROM clips)");
    t.commit();
}

std::vector<ClipRecord> ProjectStore::loadClips() const {
    std::string sql = std::string("SELECT ") + kClipColumns + " FROM clips ORDER BY seq";
    SqliteStatement s(_db, sql.c_str());
    std::vector<ClipRecord> out;
    while (s.step()) out.push_back(readClip(s));
    return out;
}

std::optional<ClipRecord> ProjectStore::findClip(const std::string& clipId) const {
    std::string sql = std::string("SELECT ") + kClipColumns + " FROM clips WHERE id = ?1";
    SqliteStatement s(_db, sql.c_str());
    s.bind(1, clipId);
    if (s.step()) return readClip(s);
    return std::nullopt;
}

std::vector<ClipRecord> ProjectStore::clipsByCamera(CameraPosition camera) const {
    std::string sql = std::string("SELECT ") + kClipColumns + " FROM clips WHERE camera = ?1 ORDER BY seq";
    SqliteStatement s(_db, sql.c_str());
    s.bind(1, static_cast<int64_t>(camera));
    std::vector<ClipRecord> out;
    while (s.step()) out.push_back(readClip(s));
    return out;
}

int64_t ProjectStore::clipCount() const {
    SqliteStatement s(_db, "SELECT COUNT(*) FROM clips");
    return s.step() ? s.int64(0) : 0;
}

int64_t ProjectStore::encryptedCount() const {
    SqliteStatement s(_db, "SELECT COUNT(*) FROM clips WHERE encrypted != 0");
    return s.step() ? s.int64(0) : 0;
}

bool ProjectStore::updateClip(const std::string& clipId, const ClipUpdate& u) {
    auto current = findClip(clipId);
    if (!current) return false;
    ClipRecord c = *current;
    if (u.camera) c.camera = *u.camera;
    if (u.nameSource) c.facts.nameSource = *u.nameSource;
    if (u.assessment) c.facts.assessment = *u.assessment;
    if (u.evidence) c.facts.evidence = *u.evidence;
    if (u.repaired) c.repaired = *u.repaired;
    if (u.recoveredAt) c.recoveredAt = *u.recoveredAt;
    if (u.videoWidth) c.videoWidth = *u.videoWidth;
    if (u.videoHeight) c.videoHeight = *u.videoHeight;
    if (u.durationMs) c.durationMs = *u.durationMs;
    if (u.confidence) c.confidence = *u.confidence;
    if (u.disposition) c.disposition = *u.disposition;
    if (u.decryptionData) c.decryptionData = *u.decryptionData;
    SqliteStatement s(
        _db,
        "UPDATE clips SET camera=?2, name_source=?3, assessment=?4, evidence=?5, repaired=?6, "
        "recovered_at=?7, video_width=?8, video_height=?9, duration_ms=?10, confidence_score=?11, "
        "confidence_reasons=?12, disposition=?13, decryption_data=?14 WHERE id=?1");
    s.bind(1, clipId).bind(2, static_cast<int64_t>(c.camera)).bind(3, c.facts.nameSource);
    s.bind(4, std::string(assessmentText(c.facts.assessment)))
        .bind(5, listJson(c.facts.evidence))
        .bind(6, static_cast<int64_t>(c.repaired));
    s.bindOpt(7, c.recoveredAt).bindOpt(8, c.videoWidth).bindOpt(9, c.videoHeight).bindOpt(10, c.durationMs);
    if (c.confidence) {
        s.bind(11, static_cast<int64_t>(c.confidence->score)).bind(12, listJson(c.confidence->reasons));
    } else {
        s.bindNull(11).bindNull(12);
    }
    s.bindOpt(13, dispositionTextOf(c.disposition));
    if (c.decryptionData)
        s.bindBlob(14, *c.decryptionData);
    else
        s.bindNull(14);
    s.run();
    return true;
}

void ProjectStore::updateClips(const std::vector<std::pair<std::string, ClipUpdate>>& updates) {
    SqliteTransaction t(_db);
    for (const auto& [id, u] : updates) updateClip(id, u);
    t.commit();
}

std::vector<ClipDisposition> ProjectStore::dispositions() const {
    SqliteStatement s(_db, "SELECT id, disposition FROM clips WHERE disposition IS NOT NULL ORDER BY seq");
    std::vector<ClipDisposition> out;
    while (s.step()) out.push_back({s.text(0), dispositionFromText(s.text(1))});
    return out;
}

ResultCounts ProjectStore::resultCounts() const {
    ResultCounts r;
    SqliteStatement s(_db,
                      "SELECT "
                      "COALESCE(SUM(disposition = 'recoverable'), 0), "
                      "COALESCE(SUM(disposition = 'recoverable' AND origin = 'deleted'), 0), "
                      "COALESCE(SUM(CASE WHEN disposition = 'recoverable' THEN size ELSE 0 END), 0), "
                      "COALESCE(SUM(disposition IS NULL OR disposition = 'pending'), 0) "
                      "FROM clips");
    if (s.step()) {
        r.recoverableCount = s.int64(0);
        r.deletedCount = s.int64(1);
        r.totalSize = s.int64(2);
        r.pendingCount = s.int64(3);
    }
    r.phase = phase();
    return r;
}

void ProjectStore::saveThumbnail(const ThumbnailRecord& t) {
    SqliteStatement s(
        _db,
        "INSERT INTO thumbnails(clip_id, jpeg, image_stamp, label, label_score) VALUES(?1,?2,?3,?4,?5) "
        "ON CONFLICT(clip_id) DO UPDATE SET jpeg=?2, image_stamp=?3, label=?4, label_score=?5");
    s.bind(1, t.clipId)
        .bindBlob(2, t.jpeg)
        .bindOpt(3, t.imageStamp)
        .bindOpt(4, t.label)
        .bindOpt(5, t.labelScore);
    s.run();
}

std::optional<ThumbnailRecord> ProjectStore::loadThumbnail(const std::string& clipId) const {
    SqliteStatement s(
        _db, "SELECT clip_id, jpeg, image_stamp, label, label_score FROM thumbnails WHERE clip_id=?1");
    s.bind(1, clipId);
    if (s.step()) return readThumbnail(s);
    return std::nullopt;
}

std::vector<ThumbnailRecord> ProjectStore::loadThumbnails(const std::vector<std::string>& clipIds) const {
    SqliteStatement s(
        _db, "SELECT clip_id, jpeg, image_stamp, label, label_score FROM thumbnails WHERE clip_id=?1");
    std::vector<ThumbnailRecord> out;
    for (const auto& id : clipIds) {
        s.reset();
        s.bind(1, id);
        if (s.step()) out.push_back(readThumbnail(s));
    }
    return out;
}

std::vector<ThumbnailRecord> ProjectStore::loadAllThumbnails() const {
    SqliteStatement s(_db,
                      "SELECT t.clip_id, t.jpeg, t.image_stamp, t.label, t.label_score FROM thumbnails t "
                      "JOIN clips c ON c.id = t.clip_id ORDER BY c.seq");
    std::vector<ThumbnailRecord> out;
    while (s.step()) out.push_back(readThumbnail(s));
    return out;
}

int64_t ProjectStore::thumbnailCount() const {
    SqliteStatement s(_db, "SELECT COUNT(*) FROM thumbnails t JOIN clips c ON c.id = t.clip_id");
    return s.step() ? s.int64(0) : 0;
}

std::vector<EventRecord> ProjectStore::events() const {
    SqliteStatement s(
        _db, "SELECT folder, name, source_path, json_extents, json, deleted FROM events ORDER BY seq");
    std::vector<EventRecord> out;
    while (s.step()) {
        EventRecord e;
        e.folder = s.text(0);
        e.name = s.text(1);
        e.sourcePath = s.optText(2);
        e.jsonExtents = extentsFromJson(s.text(3));
        e.json = s.optText(4);
        e.deleted = s.int64(5) != 0;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace quintrel::store
