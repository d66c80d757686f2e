/*
 * Checks how scan results become coarse telemetry labels and how the sink behaves while no core is
 * loaded. The bucket tests feed values from both sides of a limit to ScanDims and
 * bucketScanDuration and compare the labels. The sink tests run its coroutines to the end with
 * runToEnd, so an exception that got out of one would fail the test. The last test puts a counting
 * sink into a provider container and follows a consent read from the cached answer to a fresh
 * call.
 */
#include "services/diagnostics/telemetry_sink.h"

#include <gtest/gtest.h>

#include "providers/telemetry_providers.h"
#include "qt_printers.h"
#include "task_runner.h"

using namespace std::chrono_literals;
using testing_support::runToEnd;

namespace {

// 2^30 bytes. The size limits below are multiples of it: 34359738368 is 32 * kGiB and 549755813888
// is 512 * kGiB.
constexpr qint64 kGiB = 1073741824LL;

TEST(ScanDims, SizeBucketsOfACarvingScan) {
    // A size limit belongs to the bucket above it: 34359738367 is one byte short of 32 * kGiB and
    // stays in "<32G", one byte more gives "32-64G". Zero and negative sizes count as not known.
    const std::vector<std::pair<qint64, QString>> cases = {{0, QStringLiteral("unknown")},
                                                           {-5, QStringLiteral("unknown")},
                                                           {1, QStringLiteral("<32G")},
                                                           {34359738367LL, QStringLiteral("<32G")},
                                                           {34359738368LL, QStringLiteral("32-64G")},
                                                           {64 * kGiB, QStringLiteral("64-128G")},
                                                           {128 * kGiB, QStringLiteral("128-256G")},
                                                           {256 * kGiB, QStringLiteral("256-512G")},
                                                           {549755813887LL, QStringLiteral("256-512G")},
                                                           {549755813888LL, QStringLiteral("512G+")}};
    for (const auto& [bytes, bucket] : cases) {
        EXPECT_EQ(ScanDims::carve(1, 1s, QStringLiteral("/x.img"), bytes).sizeBucket, bucket) << bytes;
    }
}

TEST(ScanDims, DurationBucketsCutFractionsOff) {
    // Durations must not be rounded up: 59900 ms is 59.9 s and stays in "<1m", while 60 s opens
    // "1-5m".
    const std::vector<std::pair<std::chrono::milliseconds, QString>> cases = {
        {0ms, QStringLiteral("<1m")},     {59900ms, QStringLiteral("<1m")},
        {60s, QStringLiteral("1-5m")},    {299999ms, QStringLiteral("1-5m")},
        {300s, QStringLiteral("5-15m")},  {899s, QStringLiteral("5-15m")},
        {900s, QStringLiteral("15-60m")}, {3599s, QStringLiteral("15-60m")},
        {3600s, QStringLiteral("60m+")}};
    for (const auto& [duration, bucket] : cases)
        EXPECT_EQ(bucketScanDuration(duration), bucket) << duration.count();
}

TEST(ScanDims, ClipCountBuckets) {
    // Unlike sizes, an upper limit belongs to its own bucket: 10 is still "1-10" and 11 is the
    // first of "11-100". A negative count is treated as 0.
    const std::vector<std::pair<qint64, QString>> cases = {
        {-1, QStringLiteral("0")},    {0, QStringLiteral("0")},       {1, QStringLiteral("1-10")},
        {10, QStringLiteral("1-10")}, {11, QStringLiteral("11-100")}, {100, QStringLiteral("11-100")},
        {101, QStringLiteral("100+")}};
    for (const auto& [count, bucket] : cases) {
        EXPECT_EQ(ScanDims::carve(count, 1s, QString(), 1).clipCountBucket, bucket) << count;
        EXPECT_EQ(ScanDims::live(count, 1s, true).clipCountBucket, bucket) << count;
    }
}

TEST(ScanDims, KindOfTheSource) {
    EXPECT_EQ(ScanDims::carve(0, 1s, QStringLiteral("/dev/sdb"), 1).kind, QStringLiteral("raw_disk"));
    EXPECT_EQ(ScanDims::carve(0, 1s, QStringLiteral("\\\\.\\PhysicalDrive1"), 1).kind,
              QStringLiteral("raw_disk"));
    // This path also starts with two backslashes but is an image, so the device prefix alone must
    // not decide the kind.
    EXPECT_EQ(ScanDims::carve(0, 1s, QStringLiteral("\\\\?\\Volume{1}"), 1).kind, QStringLiteral("image"));
    EXPECT_EQ(ScanDims::carve(0, 1s, QStringLiteral("C:\\usb.img"), 1).kind, QStringLiteral("image"));
    const auto live = ScanDims::live(3, 61s, false);
    // 61 s falls into "1-5m" and 3 clips into "1-10". A live scan is given no size, hence
    // "unknown"; the flag chooses between "mounted" and "image_live".
    EXPECT_EQ(live, (ScanDims{QStringLiteral("mounted"), QStringLiteral("unknown"), QStringLiteral("1-5m"),
                              QStringLiteral("1-10")}));
    EXPECT_EQ(ScanDims::live(0, 1s, true).kind, QStringLiteral("image_live"));
    // The arguments of from() come in the opposite order to the fields, so swapped values would
    // show here.
    EXPECT_EQ(RecoveryDims::from(2, 7), (RecoveryDims{7, 2}));
}

TEST(CoreTelemetrySink, WithoutACoreEveryCallAnswersSafely) {
    CoreTelemetrySink sink;
    EXPECT_FALSE(runToEnd(sink.isEnabled()));
    EXPECT_FALSE(runToEnd(sink.isChoiceMade()));
    EXPECT_FALSE(runToEnd(sink.setEnabled(true)));
    // These calls return nothing to compare; the check is that they finish without throwing, even
    // for a negative count.
    runToEnd(sink.setChoiceMade());
    runToEnd(sink.scanCompleted(QStringLiteral("image"), QStringLiteral("<32G"), QStringLiteral("<1m"),
                                QStringLiteral("0"), QStringLiteral("fat32")));
    runToEnd(sink.scanFailed(QStringLiteral("other")));
    runToEnd(sink.recoveryBatch(1, -2));
    runToEnd(sink.clipExported(1, 0));
    runToEnd(sink.decryptFetch(1, 0, QStringLiteral("ok")));
    runToEnd(sink.decryptBatch(2, true, 1, 1));
}

TEST(CoreTelemetrySink, GuardSwallowsFailuresToStartAndFailuresOfTheCall) {
    // This lambda has no co_await or co_return, so it is a plain function and throws before any
    // task exists. The guard must therefore cover the call itself and not just the awaiting.
    runToEnd(
        CoreTelemetrySink::_guard([]() -> QCoro::Task<QString> { throw std::runtime_error("at start"); }));
    runToEnd(CoreTelemetrySink::_guard([]() -> QCoro::Task<QString> {
        // The co_await makes this lambda a coroutine, so its exception is stored in the task and
        // comes out when the guard awaits it.
        co_await QCoro::Task<void>([]() -> QCoro::Task<void> { co_return; }());
        throw std::runtime_error("in flight");
    }));
}

// Replaces only the consent read; the other calls still go to CoreTelemetrySink.
class RecordingSink : public CoreTelemetrySink {
  public:
    int reads = 0;
    bool enabled = true;
    QCoro::Task<bool> isEnabled() override {
        ++reads;
        co_return enabled;
    }
};

TEST(TelemetryProviders, ConsentIsCachedUntilInvalidated) {
    auto sink = std::make_shared<RecordingSink>();
    state::ProviderContainer container({telemetrySinkProvider.overrideWithValue(sink)});
    EXPECT_TRUE(runToEnd(state::futureOf(container, telemetryEnabledProvider)));
    // Changing the sink does not reach the cached answer: the next read still gives true and reads
    // stays at 1.
    sink->enabled = false;
    EXPECT_TRUE(runToEnd(state::futureOf(container, telemetryEnabledProvider)));
    EXPECT_EQ(sink->reads, 1);
    container.invalidate(telemetryEnabledProvider);
    EXPECT_FALSE(runToEnd(state::futureOf(container, telemetryEnabledProvider)));
    EXPECT_EQ(sink->reads, 2);
    // isChoiceMade is not overridden, so the base class answers it.
    EXPECT_FALSE(runToEnd(state::futureOf(container, analyticsChoiceMadeProvider))) << "no core: false";
}

}  // namespace
