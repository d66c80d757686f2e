#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/token_store.h"

namespace quintrel::platform {
namespace {

// A session bus of the test's own, on which nothing provides the Secret Service.
class BareSessionBus {
  public:
    BareSessionBus() {
        FILE* out = ::popen(
            "dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!out) return;
        char line[512];
        if (std::fgets(line, sizeof line, out)) address = trimmed(line);
        if (std::fgets(line, sizeof line, out)) pid = std::atoi(line);
        ::pclose(out);
    }
    ~BareSessionBus() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
    std::string address;
    int pid = 0;

  private:
    static std::string trimmed(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
};

// A bus without a keyring on it is no credential store: the sign-in must not promise one.
TEST(SecretServiceStore, ASessionBusWithoutTheServiceIsNoStore) {
    BareSessionBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon cannot start a session bus here";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    EXPECT_EQ(makeSecretServiceTokenStore(), nullptr);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace quintrel::platform
