/*
 * Checks the update service from the HTTP answer up to the state that the notifier keeps. The feed
 * tests script a loopback server, start a check with a hand-moved clock and spin the event loop
 * until the check reports its end; network traffic runs in real time while the five-second limit
 * runs on that clock. An empty result stands for every outcome without an offered update, be it an
 * old version, a bad body, an error or a timeout. The remaining tests need no server: they call
 * the version and address rules directly, or give the notifier a feed that counts its calls.
 */
#include "services/application/update_service.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "async/fake_clock.h"
#include "loopback_feed.h"
#include "providers/update_check_provider.h"
#include "qt_printers.h"

using namespace std::chrono_literals;
using testing_support::LoopbackFeed;
using testing_support::spinUntil;

namespace {

// Starts a check against the feed and hands back the state that the running check fills in.
struct RunningCheck {
    // Kept apart from the result because a finished check may well have an empty result, which
    // looks the same as one still running.
    bool done = false;
    std::optional<VersionInfo> result;
};

// Both parameters are taken by value so that the coroutine frame owns them: start() returns while
// the check is still waiting for the network. The shared state also outlives a test that stops at
// a failed assertion.
QCoro::Task<void> runCheck(UpdateService::Request request, std::shared_ptr<RunningCheck> into) {
    into->result = co_await UpdateService::checkForUpdate(std::move(request));
    into->done = true;
}

class UpdateFeedTest : public ::testing::Test {
  protected:
    std::shared_ptr<RunningCheck> start() {
        auto check = std::make_shared<RunningCheck>();
        // The returned task is dropped on purpose. A QCoro task starts running when it is called
        // and goes on without its handle, so the caller watches `done` instead.
        runCheck(UpdateService::Request{feed.url(), clock}, check);
        return check;
    }
    // Only for answers that end by themselves: the clock is not moved here, so the time limit
    // cannot end a check against a silent feed.
    std::optional<VersionInfo> checkNow() {
        auto check = start();
        EXPECT_TRUE(spinUntil([&] { return check->done; }));
        return check->result;
    }

    LoopbackFeed feed;
    std::shared_ptr<async::FakeClock> clock = std::make_shared<async::FakeClock>();
};

const QByteArray kJson = "application/json";

// A newer entry whose release notes fill the body to exactly `size` bytes.
QByteArray paddedFeed(qint64 size) {
    // The fill is whatever the fixed head and tail leave over, so the total comes out at `size`.
    // The size must be at least head plus tail; below that the fill is empty and the body is
    // longer than asked.
    const QByteArray head =
        R"({"version":"9.0.0","download_url":"https://velmora.app/download","release_notes":")";
    const QByteArray tail = R"("})";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(UpdateFeedTest, AnswersOfTheFeed) {
    struct Case {
        const char* name;
        int status;
        QByteArray contentType;
        QByteArray body;
        // Empty means that the check must offer no update.
        std::optional<QString> expectedVersion;
    };
    // Most rejected rows announce 9.0.0, so the version cannot be the reason for the rejection.
    // The rows around 2.43.1 depend on the version the app itself reports: were that raised to
    // 2.44.0, the first row would no longer count as newer. The two size rows sit on either side
    // of the limit: a body of kMaxBodyBytes is accepted and one byte more is refused.
    const std::vector<Case> cases = {
        {"newer", 200, kJson,
         R"({"version":"2.44.0","build_number":64,"release_date":"2026-12-01",)"
         R"("download_url":"https://velmora.app/download","release_notes":"Faster scans"})",
         QStringLiteral("2.44.0")},
        {"equal", 200, kJson, R"({"version":"2.43.1","download_url":"https://velmora.app/download"})", {}},
        {"older", 200, kJson, R"({"version":"2.42.9","download_url":"https://velmora.app/download"})", {}},
        {"not modified", 304, kJson, {}, {}},
        {"server error",
         500,
         kJson,
         R"({"version":"9.0.0","download_url":"https://velmora.app/download"})",
         {}},
        {"malformed JSON", 200, kJson, R"({"version":"9.0.0","download_url":)", {}},
        {"not an object", 200, kJson, R"(["9.0.0"])", {}},
        {"no download address", 200, kJson, R"({"version":"9.0.0"})", {}},
        {"null download address", 200, kJson, R"({"version":"9.0.0","download_url":null})", {}},
        {"http download address",
         200,
         kJson,
         R"({"version":"9.0.0","download_url":"http://velmora.app/download"})",
         {}},
        {"script download address", 200, kJson, R"({"version":"9.0.0","download_url":"javascript:run"})", {}},
        {"build number as text",
         200,
         kJson,
         R"({"version":"9.0.0","build_number":"64","download_url":"https://velmora.app/download"})",
         {}},
        {"null build number", 200, kJson,
         R"({"version":"9.0.0","build_number":null,"download_url":"https://velmora.app/download"})",
         QStringLiteral("9.0.0")},
        {"notes of another type",
         200,
         kJson,
         R"({"version":"9.0.0","download_url":"https://velmora.app/download","release_notes":7})",
         {}},
        {"unkept member mistyped",
         200,
         kJson,
         R"({"version":"9.0.0","download_url":"https://velmora.app/download","min_supported_version":2})",
         {}},
        {"body of exactly 1 MiB", 200, kJson, paddedFeed(UpdateService::kMaxBodyBytes),
         QStringLiteral("9.0.0")},
        {"body over 1 MiB", 200, kJson, paddedFeed(UpdateService::kMaxBodyBytes + 1), {}},
        {"unknown members ignored", 200, kJson,
         R"({"version":"9.0.0","download_url":"https://velmora.app/download","channel":{"beta":true}})",
         QStringLiteral("9.0.0")},
    };
    for (const Case& c : cases) {
        feed.answer(c.status, c.contentType, c.body);
        const std::optional<VersionInfo> result = checkNow();
        // Compares presence first and leaves the test on a mismatch, so the expected version below
        // is dereferenced only when there is one.
        ASSERT_EQ(result.has_value(), c.expectedVersion.has_value()) << c.name;
        if (result) {
            EXPECT_EQ(result->version, *c.expectedVersion) << c.name;
        }
    }
    // The count covers the whole table, so a retry after the 500 answer, or a check that never
    // reached the feed, would show up here.
    EXPECT_EQ(feed.requests(), static_cast<int>(cases.size())) << "one request per check";
}

TEST_F(UpdateFeedTest, KeepsTheAnnouncedEntry) {
    feed.answer(200, kJson,
                R"({"version":"2.43.2","download_url":"https://velmora.app/d","download_url_windows":)"
                R"("https://velmora.app/w.exe","release_notes":"Fixes"})");
    const auto result = checkNow();
    ASSERT_TRUE(result);
    // The fields stand in the order version, general address, Windows address, notes. The outer
    // parentheses keep the commas inside the braces from being read as further macro arguments.
    EXPECT_EQ(*result, (VersionInfo{QStringLiteral("2.43.2"), QStringLiteral("https://velmora.app/d"),
                                    QStringLiteral("https://velmora.app/w.exe"), QStringLiteral("Fixes")}));
}

// The notes contain ü and ß, which take one byte each in Latin-1 and two in UTF-8, so decoding
// with the wrong charset changes the text. Without a named charset, JSON is read as UTF-8 and
// plain text as Latin-1.
TEST_F(UpdateFeedTest, BodyIsDecodedByItsCharset) {
    const QString notes = QStringLiteral("Schnellere Vorschau für große Clips");
    const QByteArray latin1 = notes.toLatin1();
    struct Case {
        const char* name;
        QByteArray contentType;
        QByteArray notesBytes;
    };
    const std::vector<Case> cases = {
        {"Latin-1 named", "application/json; charset=ISO-8859-1", latin1},
        {"quoted charset", "application/json; charset=\"iso-8859-1\"", latin1},
        {"no charset, not JSON", "text/plain", latin1},
        {"no charset, JSON", "application/json", notes.toUtf8()},
    };
    for (const Case& c : cases) {
        feed.answer(200, c.contentType,
                    R"({"version":"3","download_url":"https://velmora.app/d","release_notes":")" +
                        c.notesBytes + "\"}");
        const auto result = checkNow();
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->releaseNotes, notes) << c.name;
    }
}

TEST_F(UpdateFeedTest, SilentServerIsCutOffFiveSecondsAfterTheRequest) {
    feed.holdSilent();
    auto check = start();
    // Waits for the request to arrive before moving the clock, so the time that passes is spent
    // waiting for the answer and not on connecting.
    ASSERT_TRUE(spinUntil([&] { return feed.requests() == 1; }));
    clock->advance(4999ms);
    // Gives a cut-off that came too early the chance to finish the check; without these turns
    // `done` could be false merely because nothing had run.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(check->done) << "the limit is five seconds";
    clock->advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return check->done; }));
    EXPECT_FALSE(check->result);
}

// Tells a limit on the whole check from one on idle time. Bytes arrive at 1, 2, 3 and 4 seconds;
// an idle limit would start again at the last one and run until 9 seconds, but the check must end
// at 5. The body cannot complete first, as only 5 of the 4096 announced bytes are sent.
TEST_F(UpdateFeedTest, TricklingServerDoesNotRestartTheLimit) {
    feed.trickle();
    auto check = start();
    ASSERT_TRUE(spinUntil([&] { return feed.requests() == 1; }));
    for (int second = 0; second < 4; ++second) {
        clock->advance(1s);
        feed.sendMore();
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    }
    EXPECT_FALSE(check->done);
    clock->advance(1s);
    ASSERT_TRUE(spinUntil([&] { return check->done; }));
    EXPECT_FALSE(check->result) << "bytes kept coming, yet the check ends at five seconds";
}

// Relies on nothing listening on port 1. The clock stands still, so the end must come from the
// failed connection and not from the time limit.
TEST_F(UpdateFeedTest, UnreachableFeedGivesNoUpdate) {
    auto check = std::make_shared<RunningCheck>();
    runCheck(UpdateService::Request{QUrl(QStringLiteral("http://127.0.0.1:1/version.json")), clock}, check);
    ASSERT_TRUE(spinUntil([&] { return check->done; }));
    EXPECT_FALSE(check->result);
}

TEST(UpdateServiceVersions, NewerThanTheRunningVersion) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"2.43.2", true},    {"2.44", true},  {"3", true},       {"2.43.1", false},
        {"2.43.1.9", false}, {"2.43", false}, {"2.42.9", false}, {"2.x.5", false},
        {"10.0.0", true},    {"", false},     {"2.43.10", true}, {"1.99.99", false}};
    for (const auto& [candidate, newer] : cases)
        EXPECT_EQ(UpdateService::isNewerVersion(QString::fromLatin1(candidate), QStringLiteral("2.43.1")),
                  newer)
            << candidate;
    // Read as 2.0.5 against 2.0.4, the last part decides. The same text in the table loses to
    // 2.43.1 already at the second part.
    EXPECT_TRUE(UpdateService::isNewerVersion(QStringLiteral("2.x.5"), QStringLiteral("2.0.4")))
        << "a part that is not a number counts as 0";
}

TEST(UpdateServiceVersions, DownloadOpensOnlyHttpsAddresses) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://velmora.app/d", true}, {"http://velmora.app/d", false},
        {"file:///etc/passwd", false},   {"https://", false},
        {"velmora.app/d", false},        {"", false}};
    for (const auto& [address, opens] : cases) {
        const VersionInfo info{QStringLiteral("9"), QString::fromLatin1(address), {}, {}};
        EXPECT_EQ(UpdateService::downloadAddress(info).has_value(), opens) << address;
    }
}

class CountingFeed : public VersionFeed {
  public:
    int asked = 0;
    QCoro::Task<std::optional<VersionInfo>> newerVersion() override {
        ++asked;
        co_return VersionInfo{QStringLiteral("2.44.0"), QStringLiteral("https://velmora.app/d"), {}, {}};
    }
};

// The second check must be answered from the remembered state, so the feed is asked once although
// checkForUpdates() runs twice.
TEST(UpdateCheckNotifier, ChecksOnceAndRemembersTheDismissal) {
    auto feed = std::make_shared<CountingFeed>();
    state::ProviderContainer container(
        {updateCheckProvider.overrideWith([feed] { return std::make_shared<UpdateCheckNotifier>(feed); })});
    EXPECT_EQ(container.read(updateCheckProvider).latestVersion, std::nullopt);
    auto& notifier = state::notifierOf(container, updateCheckProvider);
    bool finished = false;
    // The lambda captures nothing and takes references as parameters, because captures would live
    // in the temporary closure, which is gone after this statement even if the coroutine is still
    // suspended.
    [](UpdateCheckNotifier& n, bool& f) -> QCoro::Task<void> {
        co_await n.checkForUpdates();
        co_await n.checkForUpdates();
        f = true;
    }(notifier, finished);
    ASSERT_TRUE(spinUntil([&] { return finished; }));
    // A copy taken before the dismissal; the last check has to read the container again to see the
    // change.
    const UpdateCheckState state = container.read(updateCheckProvider);
    EXPECT_TRUE(state.hasChecked);
    EXPECT_TRUE(state.updateAvailable);
    ASSERT_TRUE(state.latestVersion);
    EXPECT_EQ(state.latestVersion->version, QStringLiteral("2.44.0"));
    EXPECT_EQ(feed->asked, 1);
    EXPECT_FALSE(state.userDismissed);
    notifier.dismissUpdate();
    EXPECT_TRUE(container.read(updateCheckProvider).userDismissed);
}

}  // namespace
