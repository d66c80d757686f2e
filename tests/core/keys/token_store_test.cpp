#include "platform/token_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core_ops.h"
#include "platform/paths.h"
#include "test_project.h"

namespace quintrel::ops {
namespace {

class TokenStoreOps : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::TestProject::dataRoot();
        // Never the developer's own keyring: without a session bus libsecret cannot reach one.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        clearTeslaToken();
    }
    static std::vector<std::filesystem::path> dataFiles() {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::dataDirectory()))
            if (entry.is_regular_file()) out.push_back(entry.path());
        return out;
    }
};

// Without a credential store the token lives in memory for this run and never reaches a file.
TEST_F(TokenStoreOps, WithoutACredentialStoreTheTokenStaysInMemoryOnly) {
    EXPECT_EQ(getTeslaTokenStorage(), rec::TeslaTokenStorage::memory);
    EXPECT_FALSE(loadTeslaToken().has_value());
    const auto before = dataFiles();
    saveTeslaToken("eyJhbGciOiJIUzI1NiJ9.first.sig", 1767225600);
    saveTeslaToken("eyJhbGciOiJIUzI1NiJ9.second.sig", 0);
    const auto token = loadTeslaToken();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->jwt, "eyJhbGciOiJIUzI1NiJ9.second.sig");
    EXPECT_EQ(token->expiresAtSeconds, 0);
    EXPECT_EQ(getTeslaTokenStorage(), rec::TeslaTokenStorage::memory);
    for (const auto& file : dataFiles()) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find("second.sig"), std::string::npos) << file;
        EXPECT_EQ(text.find("first.sig"), std::string::npos) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(platform::TeslaTokenStore::formerFile()));

    clearTeslaToken();
    EXPECT_FALSE(loadTeslaToken().has_value());
}

// A token that an earlier version left in the clear moves to this run's store, so the update keeps the
// user signed in; the file is removed whatever it holds.
TEST_F(TokenStoreOps, ATokenFileOfAnEarlierVersionMovesToTheStoreAndIsRemoved) {
    struct Case {
        const char* text;
        bool adopted;
    };
    for (const Case& c : {Case{R"({"jwt":"a.b.c","expiresAtSeconds":4102444800})", true}, Case{"{", false},
                          Case{"", false}}) {
        SCOPED_TRACE(c.text);
        clearTeslaToken();
        std::ofstream(platform::TeslaTokenStore::formerFile()) << c.text;
        const auto token = loadTeslaToken();
        EXPECT_FALSE(std::filesystem::exists(platform::TeslaTokenStore::formerFile()));
        ASSERT_EQ(token.has_value(), c.adopted);
        if (!c.adopted) continue;
        EXPECT_EQ(token->jwt, "a.b.c");
        EXPECT_EQ(token->expiresAtSeconds, 4102444800);
        EXPECT_EQ(getTeslaTokenStorage(), rec::TeslaTokenStorage::memory);
        // Nothing of it is left in a file.
        for (const auto& file : dataFiles()) {
            std::ifstream in(file, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text.find("a.b.c"), std::string::npos) << file;
        }
    }
}

TEST(TokenStoreFormat, UnreadableStoredTokensCountAsNone) {
    for (const char* text :
         {"", "{", "[]", R"({"jwt":""})", R"({"jwt":"a.b.c","expiresAtSeconds":"soon"})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(platform::TeslaTokenStore::decode(text).has_value());
    }
    const auto token = platform::TeslaTokenStore::decode(R"({"jwt":"a.b.c","expiresAtSeconds":7})");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->jwt, "a.b.c");
    EXPECT_EQ(token->expiresAtSeconds, 7);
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
