// Scans called through the core library's exported functions, as the application calls them:
// a cancel sent right after the scan call is accepted and stops it, however the workers run.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "core_ops.h"
#include "exported_replies.h"
#include "fat_image.h"
#include "quintrel_core_abi.h"
#include "scan/project_operations.h"
#include "scan/scan_service.h"
#include "scan_fixture.h"
#include "teslacam_fixtures.h"

using namespace quintrel;
namespace fsys = std::filesystem;

namespace {

using exported_replies::capture;
using exported_replies::Reply;
using exported_replies::waitFor;

using ScanFn = void (*)(int64_t, wire_cst_list_prim_u_8_strict*, wire_cst_list_prim_u_8_strict*);
using CancelFn = void (*)(int64_t, wire_cst_list_prim_u_8_strict*);
using NewBytesFn = wire_cst_list_prim_u_8_strict* (*)(int32_t);
using StorePostFn = void (*)(void*);

// Loads the core library once for the suite and gives each test its own data folder, so no project
// from an earlier test is there to be found busy or already scanned.
class Admission : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* dir = std::getenv("QUINTREL_CORE_LIB_DIR");
        // With the variable unset the path becomes "./libquintrel_core.so". The slash makes dlopen
        // take it as a path instead of searching the system's library folders.
        std::string path = std::string(dir ? dir : ".") + "/libquintrel_core.so";
        _lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(_lib, nullptr) << ::dlerror();
        // Must come before the first exported call: the tests learn how a call ended from the
        // reply posted to its port, and this hands the library the function that receives those
        // posts.
        reinterpret_cast<StorePostFn>(::dlsym(_lib, "store_host_post_cobject"))(
            reinterpret_cast<void*>(&capture));
    }
    void SetUp() override {
        // The process id keeps test binaries that run side by side apart. A folder left by an
        // earlier process with the same id is cleared first.
        _root = fsys::temp_directory_path() / ("velmora-admission-" + std::to_string(::getpid()));
        fsys::remove_all(_root);
        fsys::create_directories(_root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (_root / "data").c_str(), 1);
    }
    void TearDown() override { fsys::remove_all(_root); }

    template <class F>
    F symbol(const char* name) {
        // EXPECT rather than ASSERT, since ASSERT can only return from a void function. A missing
        // export is recorded under its name and null is returned.
        void* s = ::dlsym(_lib, name);
        EXPECT_NE(s, nullptr) << name;
        return reinterpret_cast<F>(s);
    }
    // Copies the string into a list allocated by the library. Each argument gets a list of its
    // own; the tests neither free one nor pass it to two calls.
    wire_cst_list_prim_u_8_strict* text(const std::string& s) {
        auto* bytes =
            symbol<NewBytesFn>("quintrel_app_cst_new_list_prim_u_8_strict")(static_cast<int32_t>(s.size()));
        std::copy(s.begin(), s.end(), bytes->ptr);
        return bytes;
    }

    // A 2 GiB FAT32 volume with nothing on it: carving its free space takes long enough that a
    // scan never ends before the cancel sent right after it.
    std::string emptyVolume() {
        const velmora::testing::FatImage image(_root / "empty.img", {.bytes = 2ull << 30});
        return image.path().string();
    }

    static inline void* _lib = nullptr;
    fsys::path _root;
};

TEST_F(Admission, ACancelSentRightAfterTheScanCallAlwaysStopsIt) {
    const std::string image = emptyVolume();
    const std::string scoped = scan::createScopedProject("drive", image, "everything", "image", std::nullopt);
    struct Call {
        const char* exportName;
        std::string project;
    };
    std::vector<Call> calls;
    // Sixteen calls in all. Each legacy round names a new project, while the scoped rounds reuse
    // one, so a cancelled scan must also leave its project free for the next.
    for (int round = 0; round < 8; ++round) {
        calls.push_back(
            {"quintrel_app_wire__core_api__scan_disk_image_discovery", "legacy_" + std::to_string(round)});
        calls.push_back({"quintrel_app_wire__core_api__scan_scoped_disk_image_discovery", scoped});
    }
    auto cancel = symbol<CancelFn>("quintrel_app_wire__core_api__cancel_scan");
    int64_t port = 1000;
    for (const Call& c : calls) {
        SCOPED_TRACE(std::string(c.exportName) + " " + c.project);
        // Every call takes fresh ports, 1001 and 1002 for the first and 1003 and 1004 for the
        // second, so a reply is never taken for that of another round.
        const int64_t scanPort = ++port, cancelPort = ++port;
        symbol<ScanFn>(c.exportName)(scanPort, text(image), text(c.project));
        cancel(cancelPort, text(c.project));
        Reply accepted = waitFor(cancelPort);
        EXPECT_EQ(accepted.flag, std::optional<bool>(true));
        if (accepted.flag != std::optional<bool>(true)) cancel(++port, text(c.project));  // only to end it
        Reply scanned = waitFor(scanPort);
        EXPECT_EQ(scanned.code, 1);
        EXPECT_EQ(scanned.text, "scan cancelled");
    }
}

TEST_F(Admission, AProjectScannedByAnotherProcessIsBusy) {
    const std::string image = scan_fixture::fat32().image.string();
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes the project's lease, reports it through one pipe and holds it until the
    // parent writes to the other. It leaves by _exit, which runs no destructors, so the lease ends
    // with the process and not by an orderly release.
    if (child == 0) {
        auto lease = scan::ScanService::instance().begin("shared_project", scan::JobKind::discovery);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has the lease; without this the parent's scan could start first and
    // succeed.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto errorOf = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        // No exception gives an empty text, which matches neither expected error.
        return "";
    };
    EXPECT_EQ(errorOf([&] { ops::scanDiskImageDiscovery(image, "shared_project"); }),
              "project scan already active");
    EXPECT_EQ(errorOf([&] { ops::reconcileRawProjectLayouts(image, "shared_project"); }),
              "project scan already active");
    EXPECT_FALSE(ops::scanDiskImageDiscovery(image, "another_project").empty());
    (void)!::write(release[1], &c, 1);
    // The child must be gone before the last scan, which shows that a lease ends with the process
    // that held it.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(ops::scanDiskImageDiscovery(image, "shared_project").empty());
}

}  // namespace
