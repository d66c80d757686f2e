// A project folder removed at the one moment a scan has checked it and not yet opened its store:
// the scan fails saying so, and makes nothing in the folder's place. The removal is made at that
// moment by this program's own stat(), which the scan's check of its lock file calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core_ops.h"
#include "fat_image.h"
#include "store/project_store.h"

namespace fsys = std::filesystem;

namespace {
// The lock file whose next look removes its folder; empty when disarmed.
std::string g_removeAtLook;
bool g_removed = false;
}  // namespace

extern "C" int stat(const char* path, struct stat* out) noexcept {
    using StatFn = int (*)(const char*, struct stat*);
    static const auto real = reinterpret_cast<StatFn>(::dlsym(RTLD_NEXT, "stat"));
    const int result = real(path, out);
    if (!g_removeAtLook.empty() && path && g_removeAtLook == path) {
        g_removeAtLook.clear();
        std::error_code ec;
        g_removed = fsys::remove_all(fsys::path(path).parent_path(), ec) > 0 && !ec;
    }
    return result;
}

namespace {

using namespace quintrel;

TEST(FolderRemoved, AScanWhoseFolderGoesAfterItsCheckStoresNothingAnywhere) {
    const fsys::path root =
        fsys::temp_directory_path() / ("velmora-folder-removed-" + std::to_string(::getpid()));
    fsys::remove_all(root);
    fsys::create_directories(root / "mounted" / "TeslaCam" / "RecentClips");
    ::setenv("QUINTREL_CORE_DATA_DIR", (root / "data").c_str(), 1);
    const velmora::testing::FatImage image(root / "drive.img", {.bytes = 8u << 20, .fatBits = 12});
    const std::string imagePath = image.path().string();
    const std::string mountPath = (root / "mounted").string();

    struct Case {
        const char* scan;
        std::function<void(const std::string&)> run;
    };
    const std::vector<Case> cases = {
        {"discovery", [&](const std::string& id) { ops::scanDiskImageDiscovery(imagePath, id); }},
        {"live listing", [&](const std::string& id) { ops::scanImageLiveClips(imagePath, id); }},
        {"mounted drive", [&](const std::string& id) { ops::scanMountedDrive(mountPath, id); }},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string project = "removed_" + std::to_string(++round);
        const fsys::path folder = store::ProjectStore::projectFolder(project);
        g_removed = false;
        g_removeAtLook = (folder / "scan.lock").string();
        std::string error;
        try {
            c.run(project);
        } catch (const std::exception& e) {
            error = e.what();
        }
        g_removeAtLook.clear();
        ASSERT_TRUE(g_removed) << c.scan << ": the folder was not removed at the scan's check";
        EXPECT_NE(error.find("was removed while its scan ran; nothing was stored"), std::string::npos)
            << c.scan << ": " << error;
        EXPECT_FALSE(fsys::exists(folder)) << c.scan << ": the folder was made again";
        EXPECT_FALSE(store::ProjectStore::exists(project)) << c.scan;
    }
    fsys::remove_all(root);
}

}  // namespace
