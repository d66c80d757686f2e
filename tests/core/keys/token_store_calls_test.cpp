// The token store's calls into the credential store, against a stand-in for one (no keyring can
// run here): the store is connected once for the process, and a call that waits inside it (an
// unlock prompt left open) holds up no other token call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "platform/paths.h"
#include "platform/token_store.h"

namespace quintrel::platform {
namespace {

struct StandIn {
    std::mutex mutex;
    std::condition_variable changed;
    int connections = 0;
    bool holdSaves = false;
    int savesWaiting = 0;
    std::optional<StoredToken> token;
};

StandIn& standIn() {
    static StandIn s;
    return s;
}

class StandInStore final : public TokenStore {
  public:
    void save(const StoredToken& token) override {
        StandIn& s = standIn();
        std::unique_lock lock(s.mutex);
        ++s.savesWaiting;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.holdSaves; });
        --s.savesWaiting;
        s.token = token;
    }
    std::optional<StoredToken> load() override {
        std::lock_guard lock(standIn().mutex);
        return standIn().token;
    }
    void clear() override {
        std::lock_guard lock(standIn().mutex);
        standIn().token.reset();
    }
    const char* name() const override { return "stand-in"; }
};

}  // namespace

// In place of the engine's own (which has none outside Windows).
std::unique_ptr<TokenStore> makeCredentialManagerTokenStore() {
    std::lock_guard lock(standIn().mutex);
    ++standIn().connections;
    return std::make_unique<StandInStore>();
}

namespace {

class TokenStoreCalls : public ::testing::Test {
  protected:
    void SetUp() override {
        static const std::string data = [] {
            std::string dir = ::testing::TempDir() + "velmora-token-calls-XXXXXX";
            return std::string(::mkdtemp(dir.data()));
        }();
        ::setenv("QUINTREL_CORE_DATA_DIR", data.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
};

TEST_F(TokenStoreCalls, EveryCallGoesThroughOneConnection) {
    for (int i = 0; i < 5; ++i) {
        TeslaTokenStore::save({"eyJ.token" + std::to_string(i) + ".sig", 4102444800});
        EXPECT_EQ(TeslaTokenStore::load()->jwt, "eyJ.token" + std::to_string(i) + ".sig");
        EXPECT_EQ(TeslaTokenStore::storage(), TokenStorage::credentialStore);
    }
    TeslaTokenStore::clear();
    EXPECT_FALSE(TeslaTokenStore::load().has_value());
    std::lock_guard lock(standIn().mutex);
    EXPECT_EQ(standIn().connections, 1);
}

// A save left waiting in the credential store (its unlock prompt open) does not hold up the question
// where the token is kept, nor a load of the one kept in memory.
TEST_F(TokenStoreCalls, ASaveWaitingInTheStoreHoldsUpNoOtherCall) {
    StandIn& s = standIn();
    {
        std::lock_guard lock(s.mutex);
        s.holdSaves = true;
    }
    auto save = std::async(std::launch::async, [] { TeslaTokenStore::save({"eyJ.held.sig", 4102444800}); });
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] { return s.savesWaiting == 1; });
    }
    auto other = std::async(std::launch::async, [] {
        const TokenStorage storage = TeslaTokenStore::storage();
        TeslaTokenStore::load();
        return storage;
    });
    // Hung for good is the fault; the wait only keeps a failing run from hanging.
    const bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    bool stillHeld = false;
    {
        std::lock_guard lock(s.mutex);
        stillHeld = s.savesWaiting == 1;
        s.holdSaves = false;
    }
    s.changed.notify_all();
    EXPECT_TRUE(answered) << "the storage question waited for the save in the credential store";
    EXPECT_TRUE(stillHeld);
    save.get();
    EXPECT_EQ(other.get(), TokenStorage::credentialStore);
    EXPECT_EQ(TeslaTokenStore::load()->jwt, "eyJ.held.sig");
}

}  // namespace
}  // namespace quintrel::platform
