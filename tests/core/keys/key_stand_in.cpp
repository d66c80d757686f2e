/*
 * Runs a Python script as a child process and exchanges data with it through a per-process
 * directory and a pipe. The constructor writes the config before forking, then blocks until the
 * child prints its port as the first line of its stdout. Logged requests come back through
 * requests.jsonl, which is reread on each call, so the object caches none of them. The destructor
 * stops the child before it deletes the directory.
 */
#include "key_stand_in.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace quintrel::testing {

KeyStandIn::KeyStandIn(const std::vector<TestCar>& cars, const std::map<std::string, std::string>& tokens,
                       int slowSeconds) {
    _dir = std::filesystem::path(VELMORA_FIXTURE_DIR) / "fixtures" /
           ("key-stand-in-" + std::to_string(::getpid()));
    std::filesystem::create_directories(_dir);
    nlohmann::json config{
        {"cars", nlohmann::json::object()}, {"tokens", tokens}, {"slow_seconds", slowSeconds}};
    for (const auto& car : cars) config["cars"][car.vin] = car.privateKeyPem;
    std::ofstream(_dir / "config.json") << config.dump();
    // The directory name varies only with the pid, so truncating drops lines left from an earlier
    // use of the same path.
    std::ofstream(_dir / "requests.jsonl", std::ios::trunc).flush();
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/key_service_standin.py";
    const std::string configPath = (_dir / "config.json").string();
    const std::string logPath = (_dir / "requests.jsonl").string();
    _pid = ::fork();
    if (_pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execlp("python3", "python3", script.c_str(), configPath.c_str(), logPath.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    // With the parent's write end closed, a child that exits without printing gives end of file,
    // so the loop ends with an empty line.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the key stand-in did not start");
    _port = std::stoi(line);
}

KeyStandIn::~KeyStandIn() {
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        ::waitpid(_pid, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
}

std::vector<KeyStandIn::Request> KeyStandIn::requests() const {
    std::vector<Request> out;
    std::ifstream in(_dir / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // One object per line: {"count":2,"ids":["a","b"]} becomes a Request with count 2 and
        // those two ids.
        const auto j = nlohmann::json::parse(line);
        out.push_back({j["count"].get<size_t>(), j["ids"].get<std::vector<std::string>>()});
    }
    return out;
}

void KeyStandIn::clearRequests() const { std::ofstream(_dir / "requests.jsonl", std::ios::trunc).flush(); }

}  // namespace quintrel::testing
