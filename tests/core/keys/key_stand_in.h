/*
 * Declares a handle that ties a child server process and its working directory to one object, and
 * gives tests its URL and the requests it logged.
 */
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "encrypted_fixture.h"

namespace quintrel::testing {

// tests/fixtures/key_service_standin.py on 127.0.0.1, started for the life of the object.
class KeyStandIn {
  public:
    struct Request {
        size_t count = 0;
        std::vector<std::string> ids;
    };

    KeyStandIn(const std::vector<TestCar>& cars, const std::map<std::string, std::string>& tokens,
               int slowSeconds = 10);
    ~KeyStandIn();

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    std::vector<Request> requests() const;
    void clearRequests() const;

  private:
    std::filesystem::path _dir;
    // Stays -1 until the fork; the destructor signals only a positive pid.
    int _pid = -1;
    int _port = 0;
};

}  // namespace quintrel::testing
