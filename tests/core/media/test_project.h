#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/clip_record.h"

namespace quintrel::testing {

// A project made for a test: a disk image holding clips (and event.json files) at known offsets,
// and the project's store listing them. The core's data folder points into the build folder.
class TestProject {
  public:
    struct Clip {
        std::string id;
        std::filesystem::path file;
        store::CameraPosition camera = store::CameraPosition::unknown;
        std::string filename;
        std::optional<std::string> folder;
        std::optional<std::string> eventName;
        store::Assessment assessment = store::Assessment::intact;
        bool encrypted = false;
        std::optional<std::string> timestampText;
    };

    explicit TestProject(const std::string& name);
    ~TestProject();

    void add(Clip clip);
    void addEvent(const std::string& folder, const std::string& name, const std::string& json);
    // Writes the image and the store.
    void build();

    const std::string& projectId() const { return _projectId; }
    std::string imagePath() const { return _image.string(); }
    const std::vector<store::ClipRecord>& records() const { return _records; }
    const store::ClipRecord& record(const std::string& id) const;
    std::filesystem::path folder() const { return _folder; }

    static std::filesystem::path dataRoot();

  private:
    std::string _projectId;
    std::filesystem::path _folder;
    std::filesystem::path _image;
    std::vector<Clip> _clips;
    struct Event {
        std::string folder, name, json;
    };
    std::vector<Event> _events;
    std::vector<store::ClipRecord> _records;
};

}  // namespace quintrel::testing
