// The diagnostic log and its bundle take text from anywhere: a line of any length, a bundle
// destination the user typed.
#include "platform/diagnostic_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_ops.h"

using namespace quintrel;
namespace fsys = std::filesystem;

namespace {

class DiagnosticLogTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root = new fsys::path(fsys::temp_directory_path() / ("velmora-diag-" + std::to_string(::getpid())));
        fsys::create_directories(*root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (*root / "data").c_str(), 1);
        ASSERT_TRUE(ops::setDiagnosticLoggingEnabled(true));
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fsys::remove_all(*root, ec);
        delete root;
    }
    static std::string read(const fsys::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static inline fsys::path* root = nullptr;
};

TEST_F(DiagnosticLogTest, MasksTokensAsBefore) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl";
    const std::string forty(40, 'k');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text, short words", "plain text, short words"},
        {"token " + jwt + " end", "token [masked] end"},
        {"bearer=" + jwt + ".more", "bearer=[masked].more"},
        {"x" + jwt, "x[masked]"},
        {"eyJshort", "eyJshort"},
        {"eyJabcdef", "[masked]"},
        {"a " + forty + " b", "a [masked] b"},
        {"a " + std::string(39, 'k') + " b", "a " + std::string(39, 'k') + " b"},
        {forty + "." + forty, "[masked].[masked]"},
        {"path/" + std::string(45, 'z') + "/x", "path/[masked]/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::DiagnosticLog::masked(c.in), c.out) << c.in;
}

TEST_F(DiagnosticLogTest, AWordOfAnyLengthIsMaskedWithoutExhaustingTheStack) {
    for (size_t n : {40'000u, 2'000'000u}) {
        EXPECT_EQ(platform::DiagnosticLog::masked("a " + std::string(n, 'w') + " b"), "a [masked] b");
        EXPECT_EQ(platform::DiagnosticLog::masked("eyJ" + std::string(n, 'w') + "." + std::string(n, 'v')),
                  "[masked]");
    }
    // Many short words and dots: every character is looked at a bounded number of times.
    std::string words;
    for (int i = 0; i < 200'000; ++i) words += "eyJab.";
    EXPECT_EQ(platform::DiagnosticLog::masked(words), words);
}

TEST_F(DiagnosticLogTest, ALongEntryIsCutAndTheBundleStillWrites) {
    std::string longMessage = "start ";
    for (int i = 0; i < 5'000; ++i) longMessage += "word" + std::to_string(i) + " ";
    ops::diagnosticLog("error", "long " + std::string(40'000, 'q') + " tail");
    ops::diagnosticLog("error", longMessage);
    const std::string log = read(platform::DiagnosticLog::currentFile());
    EXPECT_NE(log.find("long [masked] tail"), std::string::npos);
    EXPECT_NE(log.find("more bytes not logged]"), std::string::npos);
    EXPECT_EQ(log.find(std::string(40, 'q')), std::string::npos);
    for (std::istringstream lines(log); !lines.eof();) {
        std::string line;
        std::getline(lines, line);
        EXPECT_LE(line.size(), 17u * 1024);
    }
    const fsys::path bundle = *root / "bundle.txt";
    EXPECT_GT(ops::exportDiagnosticsBundle(bundle.string()), 0u);
    EXPECT_NE(read(bundle).find("long [masked] tail"), std::string::npos);
}

TEST_F(DiagnosticLogTest, RefusesABundleDestinationThatIsNotANewPlainFile) {
    const fsys::path dir = *root / "dest";
    fsys::create_directories(dir);
    const fsys::path victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    fsys::create_symlink(victim, dir / "link.txt");
    fsys::create_symlink(dir / "nowhere.txt", dir / "dangling.txt");
    const std::string withNul = (dir / "named.txt").string() + std::string(1, '\0') + "tail";
    struct Case {
        std::string path, says;
    } cases[] = {
        {(dir / "link.txt").string(), "symbolic link"},
        {(dir / "dangling.txt").string(), "symbolic link"},
        {".", "file name"},
        {(dir / ".").string(), "file name"},
        {(dir / "..").string(), "file name"},
        {dir.string() + "/", "file name"},
        {dir.string(), "not a file"},
        {withNul, "NUL"},
        // A file the user already has is never replaced, nor taken for a folder.
        {victim.string(), "already exists"},
        {(victim / "bundle.txt").string(), "not a folder"},
        {(dir / "missing" / "bundle.txt").string(), "File not found"},
    };
    for (const auto& c : cases) {
        try {
            ops::exportDiagnosticsBundle(c.path);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(read(victim), "keep me");
    EXPECT_FALSE(fsys::exists(dir / "nowhere.txt"));
    EXPECT_FALSE(fsys::exists(dir / "named.txt"));
    EXPECT_FALSE(fsys::exists(dir / "missing"));
    // A new file in a folder is written.
    EXPECT_GT(ops::exportDiagnosticsBundle((dir / "bundle.txt").string()), 0u);
    EXPECT_NE(read(dir / "bundle.txt").find("Velmora diagnostics"), std::string::npos);
}

}  // namespace
