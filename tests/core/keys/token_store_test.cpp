#include "platform/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core_ops.h"
#include "test_project.h"

namespace quintrel::ops {
namespace {

class TokenStoreOps : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::TestProject::dataRoot();
        // Never the developer's own keyring: without a session bus the file store serves.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        clearTeslaToken();
    }
};

TEST_F(TokenStoreOps, SavesLoadsAndClearsThroughAFileOnlyTheUserReads) {
    EXPECT_FALSE(loadTeslaToken().has_value());
    saveTeslaToken("eyJhbGciOiJIUzI1NiJ9.first.sig", 1767225600);
    saveTeslaToken("eyJhbGciOiJIUzI1NiJ9.second.sig", 0);
    const auto token = loadTeslaToken();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->jwt, "eyJhbGciOiJIUzI1NiJ9.second.sig");
    EXPECT_EQ(token->expiresAtSeconds, 0);

    const auto file = platform::TeslaTokenStore::fallbackFile();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();

    clearTeslaToken();
    EXPECT_FALSE(loadTeslaToken().has_value());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(TokenStoreOps, UnreadableStoredTokensCountAsNone) {
    for (const char* text :
         {"", "{", "[]", R"({"jwt":""})", R"({"jwt":"a.b.c","expiresAtSeconds":"soon"})"}) {
        SCOPED_TRACE(text);
        platform::makeFileTokenStore(platform::TeslaTokenStore::fallbackFile())->clear();
        std::ofstream(platform::TeslaTokenStore::fallbackFile()) << text;
        EXPECT_FALSE(loadTeslaToken().has_value());
    }
}

TEST_F(TokenStoreOps, AnEmptyTokenIsRefused) {
    EXPECT_THROW(saveTeslaToken("", 10), std::runtime_error);
    EXPECT_FALSE(loadTeslaToken().has_value());
}

}  // namespace
}  // namespace quintrel::ops

namespace quintrel::ops {
namespace {

// What is saved loads back; a token too long for that is refused at save, and the one saved
// before stays.
TEST_F(TokenStoreOps, ATokenTooLongToLoadBackIsRefusedAtSave) {
    saveTeslaToken("eyJhbGciOiJIUzI1NiJ9.kept.sig", 5);
    const std::string longest = "eyJ" + std::string(platform::TeslaTokenStore::kMaxTokenBytes - 3, 'a');
    for (const size_t extra : {size_t{1}, size_t{1} << 20}) {
        try {
            saveTeslaToken(longest + std::string(extra, 'b'), 10);
            ADD_FAILURE() << "accepted a token of " << longest.size() + extra << " bytes";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
        }
        ASSERT_TRUE(loadTeslaToken().has_value());
        EXPECT_EQ(loadTeslaToken()->jwt, "eyJhbGciOiJIUzI1NiJ9.kept.sig");
    }
    saveTeslaToken(longest, 10);
    ASSERT_TRUE(loadTeslaToken().has_value());
    EXPECT_EQ(loadTeslaToken()->jwt, longest);
}

}  // namespace
}  // namespace quintrel::ops
