#pragma once

#include <QStringList>
#include <stdexcept>
#include <vector>

#include "async/shared_future.h"
#include "providers/tesla_auth_provider.h"

// A store in memory whose operations wait until the test lets them go, to pin down their order.
class MemoryStore : public TeslaTokenStore {
  public:
    QCoro::Task<void> save(TeslaToken token) override {
        co_await gate();
        log << QStringLiteral("save:") + token.jwt();
        held = token;
    }
    QCoro::Task<std::optional<TeslaToken>> load() override {
        co_await gate();
        if (failLoad) throw std::runtime_error("keyring locked");
        // A copy: GCC 12 moves from a member named in co_return.
        std::optional<TeslaToken> copy = held;
        co_return copy;
    }
    QCoro::Task<void> clear() override {
        co_await gate();
        log << QStringLiteral("clear");
        held.reset();
    }
    QCoro::Task<TeslaTokenStorage> storage() override {
        if (holdStorage) {
            async::Completer<void> open;
            storageGates.push_back(open);
            co_await open.future();
        }
        if (failStorage) throw std::runtime_error("no answer from the credential store");
        co_return kept;
    }
    void releaseStorage() {
        auto pending = std::move(storageGates);
        storageGates.clear();
        for (auto& g : pending) g.complete();
    }
    QCoro::Task<void> gate() {
        if (!hold) co_return;
        async::Completer<void> open;
        gates.push_back(open);
        co_await open.future();
    }
    void release() {
        auto pending = std::move(gates);
        gates.clear();
        for (auto& g : pending) g.complete();
    }

    std::optional<TeslaToken> held;
    QStringList log;
    bool hold = false;
    bool failLoad = false;
    TeslaTokenStorage kept = TeslaTokenStorage::credentialStore;
    bool holdStorage = false;
    bool failStorage = false;
    std::vector<async::Completer<void>> gates;
    std::vector<async::Completer<void>> storageGates;
};

// The sign-in window's place (its own tests run the real one): each run hands back the next scripted result.
class ScriptedHost : public TeslaLoginWebViewHost {
  public:
    QCoro::Task<bool> isAvailable() override { co_return true; }
    QCoro::Task<TeslaLoginResult> captureToken() override {
        ++runs;
        if (throwNext) throw std::runtime_error("window creation failed");
        co_return co_await pending.future();
    }
    void finish(TeslaLoginResult result) {
        auto done = pending;
        pending = {};
        done.complete(std::move(result));
    }
    // As the real host does: the run ends as if its window had been closed.
    void cancelCapture() override {
        ++cancels;
        finish(TeslaLoginResult::cancelled());
    }
    void setNoticeListener(std::function<void(std::optional<QString>)> listener) override {
        notice = std::move(listener);
    }
    std::function<void(std::optional<QString>)> notice;
    async::Completer<TeslaLoginResult> pending;
    int runs = 0;
    int cancels = 0;
    bool throwNext = false;
};
