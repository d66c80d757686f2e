// Arguments a host may send that name something other than what the call works on, sent through
// the core's exported functions as raw bytes: each is refused with a clear error in valid UTF-8,
// and nothing is written where it would have pointed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "exported_replies.h"
#include "fat_image.h"
#include "quintrel_core_abi.h"

namespace fsys = std::filesystem;

namespace {

using exported_replies::capture;
using exported_replies::Reply;
using exported_replies::waitFor;

// Strict UTF-8: what a JSON host accepts.
bool validUtf8(const std::string& s) {
    // Takes one character per turn: the lead byte gives its length n, the bytes after it must be
    // continuation bytes, and the second byte is then checked against the narrower ranges some
    // leads have. An empty string passes.
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Leads 0x80 to 0xC1 and 0xF5 to 0xFF get 0, which is refused: they are continuation
        // bytes, starts of overlong forms, or values past the last code point.
        const size_t n = c < 0x80                 ? 1
                         : c >= 0xC2 && c <= 0xDF ? 2
                         : (c >> 4) == 0xE        ? 3
                         : c >= 0xF0 && c <= 0xF4 ? 4
                                                  : 0;
        // Checked before any following byte is read, so a character cut off by the end of the
        // string is refused without reading past it. For "\xc3(" n is 2 and fits, but '(' is no
        // continuation byte, so the next check refuses it.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        const auto c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
        // These second bytes have the right form but encode something forbidden: overlong forms
        // after 0xE0 and 0xF0, surrogates after 0xED, and code points above U+10FFFF after 0xF4.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 >= 0x90))
            return false;
        i += n;
    }
    return true;
}

using Text = wire_cst_list_prim_u_8_strict;
using PathFn = void (*)(int64_t, Text*);
using CreateFn = void (*)(int64_t, Text*, Text*, Text*, Text*, Text*);
using BatchFn = void (*)(int64_t, Text*, wire_cst_list_batch_recovery_clip*, Text*, Text*, Text*,
                         wire_cst_list_String*);
using SidecarsFn = void (*)(int64_t, Text*, Text*, Text*, wire_cst_list_String*, Text*);
using OperationFn = qn_host_object* (*)(Text*);
using FreeSyncFn = void (*)(qn_host_object*);

// Sends host arguments to the library with the process standing in an empty "work" folder and a
// valid image beside it, so a stray write through a relative path can be seen.
class ArgumentRefusal : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* dir = std::getenv("QUINTREL_CORE_LIB_DIR");
        // A relative library folder works because the suite loads the library before SetUp changes
        // the working folder.
        const std::string path = std::string(dir ? dir : ".") + "/libquintrel_core.so";
        _lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(_lib, nullptr) << ::dlerror();
        reinterpret_cast<void (*)(void*)>(::dlsym(_lib, "store_host_post_cobject"))(
            reinterpret_cast<void*>(&capture));
    }
    void SetUp() override {
        // Kept so TearDown can go back. The working folder is shared by the whole process, not
        // just by this test.
        _oldCwd = fsys::current_path();
        _root = fsys::temp_directory_path() / ("velmora-arguments-" + std::to_string(::getpid()));
        fsys::remove_all(_root);
        fsys::create_directories(_root / "work");
        fsys::create_directories(_root / "out");
        ::setenv("QUINTREL_CORE_DATA_DIR", (_root / "data").c_str(), 1);
        // An 8 MiB FAT12 volume. The refusal cases build paths from its name, and the closing
        // calls use it as the valid image.
        const velmora::testing::FatImage image(_root / "base.img", {.bytes = 8u << 20, .fatBits = 12});
        _image = image.path().string();
        // Anything a relative path reached would land here.
        fsys::current_path(_root / "work");
    }
    void TearDown() override {
        // Leave the folder before deleting it: on Linux a process standing in a deleted folder
        // cannot read its current path, and the next SetUp begins by doing that.
        fsys::current_path(_oldCwd);
        fsys::remove_all(_root);
    }

    template <class F>
    F symbol(const char* name) {
        void* s = ::dlsym(_lib, name);
        EXPECT_NE(s, nullptr) << name;
        return reinterpret_cast<F>(s);
    }
    // The length is passed along with the bytes and no terminator is added, so a NUL inside the
    // string reaches the core instead of ending the text early.
    Text* text(const std::string& s) {
        auto* bytes = symbol<Text* (*)(int32_t)>("quintrel_app_cst_new_list_prim_u_8_strict")(
            static_cast<int32_t>(s.size()));
        std::copy(s.begin(), s.end(), bytes->ptr);
        return bytes;
    }
    // A list of length zero, not a null pointer.
    wire_cst_list_String* noTexts() {
        return symbol<wire_cst_list_String* (*)(int32_t)>("quintrel_app_cst_new_list_String")(0);
    }
    // These exports answer directly with an object instead of posting to a port, and the caller
    // must free it. The answer is not looked at, so a begin that failed would show only in the
    // later calls that use its id.
    void operation(const char* name, const std::string& id) {
        qn_host_object* reply = symbol<OperationFn>(name)(text(id));
        symbol<FreeSyncFn>("core_free_wire_sync_result")(reply);
    }

    Reply validate(const std::string& path) {
        const int64_t port = ++_port;
        symbol<PathFn>("quintrel_app_wire__core_api__validate_disk_image")(port, text(path));
        return waitFor(port);
    }
    // The last text is passed as null, meaning no value, which differs from an empty list.
    Reply createImageProject(const std::string& path) {
        const int64_t port = ++_port;
        symbol<CreateFn>("quintrel_app_wire__core_api__create_scoped_recovery_project")(
            port, text("drive"), text(path), text("everything"), text("image"), nullptr);
        return waitFor(port);
    }
    Reply bundle(const std::string& path) {
        const int64_t port = ++_port;
        symbol<PathFn>("quintrel_app_wire__core_api__export_diagnostics_bundle")(port, text(path));
        return waitFor(port);
    }
    // The clip list is empty, so a valid call has no clip to copy and a refusal can come from the
    // destination or the operation id.
    Reply batch(const std::string& destination, const std::string& operationId) {
        const int64_t port = ++_port;
        auto* clips = symbol<wire_cst_list_batch_recovery_clip* (*)(int32_t)>(
            "quintrel_app_cst_new_list_batch_recovery_clip")(0);
        symbol<BatchFn>("quintrel_app_wire__core_api__recover_clips_batch")(
            port, text(_image), clips, text(destination), text("export-project"), text(operationId),
            noTexts());
        return waitFor(port);
    }
    // The order differs from the batch export: here the project comes before the image, there the
    // image is first and the project follows the destination. All are plain texts, so the compiler
    // would not notice a swap.
    Reply sidecars(const std::string& destination, const std::string& operationId) {
        const int64_t port = ++_port;
        symbol<SidecarsFn>("quintrel_app_wire__core_api__recover_selected_event_sidecars_checked")(
            port, text("export-project"), text(_image), text(destination), noTexts(), text(operationId));
        return waitFor(port);
    }

    static inline void* _lib = nullptr;
    // Static, so port numbers keep rising from test to test and a late reply cannot match a newer
    // call.
    static inline int64_t _port = 0;
    fsys::path _root, _oldCwd;
    std::string _image;
};

TEST_F(ArgumentRefusal, EachArgumentThatNamesSomethingElseIsRefusedClearly) {
    const std::string out = (_root / "out").string();
    ::mkfifo((_root / "fifo").c_str(), 0600);
    // Leaves one id open and one ended; "export-never" in the cases below is an id that no begin
    // has seen.
    operation("quintrel_app_wire__core_api__begin_export_operation", "export-open");
    operation("quintrel_app_wire__core_api__begin_export_operation", "export-ended");
    operation("quintrel_app_wire__core_api__end_export_operation", "export-ended");

    struct Case {
        const char* what;
        std::function<Reply()> call;
        const char* error;  // a part of the error text
    };
    // The NUL cases start with the real image's path, so code that stopped at the NUL would accept
    // them. The FIFO has no writer, so a plain blocking open for reading would hang. In the last
    // two cases each undecodable byte must come back as U+FFFD, the bytes EF BF BD: "\xff\xfe"
    // gives two of them, and "\xc3(" gives one with the bracket kept.
    const std::vector<Case> cases = {
        {"the root folder as an image", [&] { return validate("/"); }, "a folder is not a disk image: /"},
        {"a system folder as an image", [&] { return validate("/etc"); },
         "a folder is not a disk image: /etc"},
        {"process memory as an image", [&] { return validate("/proc/self/mem"); }, "not a disk image file"},
        {"a FIFO as an image", [&] { return validate((_root / "fifo").string()); }, "not a disk image file"},
        {"a path cut by a NUL", [&] { return validate(_image + std::string("\0x", 2)); }, "holds a NUL byte"},
        {"a relative image path", [&] { return validate("base.img"); }, "is not an absolute path"},
        {"a project on process memory", [&] { return createImageProject("/proc/self/mem"); },
         "not a disk image file"},
        {"a project on a path cut by a NUL",
         [&] { return createImageProject(_image + std::string("\0", 1)); }, "holds a NUL byte"},
        {"a relative bundle path", [&] { return bundle("bundle.txt"); }, "is not an absolute path"},
        {"an export into the working folder", [&] { return batch(".", "export-open"); },
         "is not an absolute path"},
        {"sidecars into a relative folder", [&] { return sidecars("out", "export-open"); },
         "is not an absolute path"},
        {"an export under an id never begun", [&] { return batch(out, "export-never"); },
         "Export operation is not open: export-never"},
        {"an export under an ended id", [&] { return batch(out, "export-ended"); },
         "Export operation is not open: export-ended"},
        {"sidecars under an id never begun", [&] { return sidecars(out, "export-never"); },
         "Export operation is not open"},
        {"an unreadable name in the path", [&] { return validate("/nowhere/clip\xff\xfe.img"); },
         "/nowhere/clip\xEF\xBF\xBD\xEF\xBF\xBD.img"},
        {"an unreadable relative name", [&] { return validate("\xc3("); }, "\xEF\xBF\xBD("},
    };
    for (const auto& c : cases) {
        const Reply r = c.call();
        EXPECT_EQ(r.code, 1) << c.what << ": " << r.text;
        // Only a part of the text is compared, so the wording around it may change.
        EXPECT_NE(r.text.find(c.error), std::string::npos) << c.what << ": " << r.text;
        EXPECT_TRUE(validUtf8(r.text)) << c.what;
    }
    // Must run before the valid calls below, because those create a project and write a bundle
    // into "out".
    EXPECT_TRUE(fsys::is_empty(_root / "work"));
    EXPECT_TRUE(fsys::is_empty(_root / "out"));
    EXPECT_FALSE(fsys::exists(_root / "data" / "projects")) << "a project was created";

    // The same calls on what they are meant for still run.
    EXPECT_EQ(validate(_image).flag, std::optional<bool>(true));
    EXPECT_EQ(createImageProject(_image).code, 0);
    // The same id was used in refused calls above, so this also shows that a refusal leaves the
    // operation open.
    EXPECT_EQ(batch(out, "export-open").code, 0);
    EXPECT_EQ(bundle((_root / "out" / "bundle.txt").string()).code, 0);
    operation("quintrel_app_wire__core_api__end_export_operation", "export-open");
}

}  // namespace
