#include "test_project.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "media_fixtures.h"
#include "store/project_store.h"

namespace quintrel::testing {
namespace fsys = std::filesystem;

fsys::path TestProject::dataRoot() {
    static const fsys::path root = [] {
        fsys::path p =
            fsys::path(VELMORA_FIXTURE_DIR) / "fixtures" / ("core-data-" + std::to_string(::getpid()));
        fsys::remove_all(p);
        fsys::create_directories(p);
        ::setenv("QUINTREL_CORE_DATA_DIR", p.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            fsys::remove_all(
                fsys::path(VELMORA_FIXTURE_DIR) / "fixtures" / ("core-data-" + std::to_string(::getpid())),
                ec);
        });
        return p;
    }();
    return root;
}

TestProject::TestProject(const std::string& name) {
    dataRoot();
    _projectId = "test-" + name;
    _folder =
        fsys::path(VELMORA_FIXTURE_DIR) / "fixtures" / ("project-" + name + "-" + std::to_string(::getpid()));
    fsys::remove_all(_folder);
    fsys::create_directories(_folder);
    _image = _folder / "drive.img";
}

TestProject::~TestProject() {
    std::error_code ec;
    fsys::remove_all(_folder, ec);
    fsys::remove_all(store::ProjectStore::projectFolder(_projectId), ec);
}

void TestProject::add(Clip clip) { _clips.push_back(std::move(clip)); }

void TestProject::addEvent(const std::string& folder, const std::string& name, const std::string& json) {
    _events.push_back({folder, name, json});
}

const store::ClipRecord& TestProject::record(const std::string& id) const {
    for (const auto& r : _records)
        if (r.id == id) return r;
    throw std::runtime_error("no record " + id);
}

void TestProject::build() {
    std::vector<uint8_t> image(64 * 1024, 0xF6);
    auto align = [&] { image.resize((image.size() + 4095) / 4096 * 4096 + 4096, 0xF6); };
    _records.clear();
    for (const auto& c : _clips) {
        align();
        const auto bytes = fixtures::readFile(c.file);
        store::ClipRecord r;
        r.id = c.id;
        r.diskOffset = image.size();
        r.size = bytes.size();
        r.extents = {{r.diskOffset, r.size}};
        r.camera = c.camera;
        r.filename = c.filename;
        r.folder = c.folder;
        r.eventName = c.eventName;
        r.sourcePath = "/TeslaCam/" + c.folder.value_or("RecentClips") + "/" +
                       (c.eventName ? *c.eventName + "/" : "") + c.filename;
        r.encrypted = c.encrypted;
        r.facts.origin = store::Origin::live;
        r.facts.assessment = c.assessment;
        r.facts.nameSource = c.camera == store::CameraPosition::unknown ? "carved" : "directory_entry";
        r.facts.timestampText = c.timestampText;
        r.facts.timeBasis = "local_wall";
        image.insert(image.end(), bytes.begin(), bytes.end());
        _records.push_back(std::move(r));
    }
    std::vector<store::EventRecord> events;
    for (const auto& e : _events) {
        align();
        store::EventRecord r;
        r.folder = e.folder;
        r.name = e.name;
        r.sourcePath = "/TeslaCam/" + e.folder + "/" + e.name + "/event.json";
        r.jsonExtents = {{image.size(), e.json.size()}};
        image.insert(image.end(), e.json.begin(), e.json.end());
        events.push_back(std::move(r));
    }
    align();
    fixtures::writeFile(_image, image);
    auto db = store::ProjectStore::open(_projectId, store::ProjectStore::OpenMode::createIfMissing);
    db.replaceResults(_records, events);
}

}  // namespace quintrel::testing
