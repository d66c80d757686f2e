// Reads of a medium that fails in places: the retry in sector reads and the ranges it keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "mp4/byte_source.h"
#include "source/salvaging_block_source.h"
#include "source/source_error.h"
#include "source/window_block_source.h"

using namespace quintrel::source;

namespace {

constexpr uint64_t kKiB = 1024;

// Bytes in memory whose reads fail, as a drive's do, whenever they touch a bad range.
class FailingSource final : public BlockSource {
  public:
    FailingSource(uint64_t size, std::vector<Extent> bad) : _bytes(size), _bad(std::move(bad)) {
        for (uint64_t i = 0; i < size; ++i) _bytes[i] = uint8_t(i * 131 + (i >> 12) + 1);
    }
    uint64_t size() const override { return _bytes.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        ++reads;
        if (offset >= _bytes.size()) return 0;
        length = size_t(std::min<uint64_t>(length, _bytes.size() - offset));
        for (const Extent& b : _bad)
            if (failAll || (offset < b.sourceOffset + b.length && b.sourceOffset < offset + length))
                throw SourceError(SourceErrorKind::ioError,
                                  "read failed at offset " + std::to_string(offset));
        std::memcpy(buffer, _bytes.data() + offset, length);
        return length;
    }
    std::string describe() const override { return "failing"; }
    uint8_t at(uint64_t i) const { return _bytes[i]; }

    mutable std::atomic<uint64_t> reads{0};
    bool failAll = false;

  private:
    std::vector<uint8_t> _bytes;
    std::vector<Extent> _bad;
};

struct RetryCase {
    const char* name;
    std::vector<Extent> bad;       // what the medium cannot read
    uint64_t readAt, readLength;   // one read
    std::vector<Extent> recorded;  // what the record keeps: whole sectors
};

class SalvagedRead : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SalvagedRead, UsesWhatCanBeReadAndRecordsTheSectorsThatCannot) {
    const RetryCase& c = GetParam();
    auto base = std::make_shared<FailingSource>(4 << 20, c.bad);
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(c.readLength, 0xEE);
    ASSERT_EQ(source.readAt(c.readAt, out.data(), out.size()), c.readLength);
    EXPECT_EQ(source.unreadable().all(), c.recorded);
    uint64_t zeroed = 0;
    for (uint64_t i = 0; i < c.readLength; ++i) {
        const uint64_t at = c.readAt + i;
        const bool lost = !source.unreadableWithin(at, 1).empty();
        if (lost) {
            ++zeroed;
            ASSERT_EQ(out[i], 0) << at;
        } else {
            ASSERT_EQ(out[i], base->at(at)) << at;
        }
    }
    uint64_t recordedBytes = 0;
    for (const auto& r : c.recorded) recordedBytes += r.length;
    EXPECT_EQ(source.unreadable().bytes(), recordedBytes);
    EXPECT_FALSE(source.stoppedAt());
    // A later read of the good bytes is served as before.
    std::vector<uint8_t> again(4096);
    ASSERT_EQ(source.readAt(3 << 20, again.data(), again.size()), again.size());
    EXPECT_EQ(again[0], base->at(3 << 20));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SalvagedRead,
    ::testing::Values(
        RetryCase{"OneSectorInALargeRead", {{64 * kKiB, 4 * kKiB}}, 0, 1 << 20, {{64 * kKiB, 4 * kKiB}}},
        RetryCase{"AFewBytesLoseTheirWholeSector", {{5000, 100}}, 0, 256 * kKiB, {{4096, 4096}}},
        RetryCase{"ASmallReadLosesTheWholeSector", {{8192, 4096}}, 8200, 100, {{8192, 4096}}},
        RetryCase{"ASpanOverTwoSectors", {{8190, 4}}, 4096, 64 * kKiB, {{4096, 8192}}},
        RetryCase{"TwoPlacesInOneRead",
                  {{16 * kKiB, 4 * kKiB}, {512 * kKiB, 64 * kKiB}},
                  0,
                  1 << 20,
                  {{16 * kKiB, 4 * kKiB}, {512 * kKiB, 64 * kKiB}}},
        RetryCase{
            "AReadThatStartsInsideASector", {{12 * kKiB, 4 * kKiB}}, 10000, 20000, {{12 * kKiB, 4 * kKiB}}},
        // Past 32 failed sectors in a row the rest of the read is given up, not tried.
        RetryCase{"ALongBadStretchEndsTheRead",
                  {{256 * kKiB, 512 * kKiB}},
                  0,
                  1 << 20,
                  {{256 * kKiB, 768 * kKiB}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SalvagingSource, ALongBadStretchCostsABoundedNumberOfReads) {
    auto base = std::make_shared<FailingSource>(8 << 20, std::vector<Extent>{{0, 8 << 20}});
    SalvageLimits limits;
    limits.failedRunOfDrive = 1000000;  // only the per-read bound here
    SalvagingBlockSource source(base, limits);
    std::vector<uint8_t> out(8 << 20);
    EXPECT_EQ(source.readAt(0, out.data(), out.size()), out.size());
    EXPECT_LE(base->reads.load(), 1u + limits.failedRunPerRead);
    EXPECT_EQ(source.unreadable().bytes(), uint64_t(8 << 20));
}

TEST(SalvagingSource, SectorsKnownToFailAreNotAskedForAgain) {
    auto base = std::make_shared<FailingSource>(1 << 20, std::vector<Extent>{{64 * kKiB, 8 * kKiB}});
    SalvagingBlockSource source(base);
    std::vector<uint8_t> first(256 * kKiB), second(256 * kKiB);
    ASSERT_EQ(source.readAt(0, first.data(), first.size()), first.size());
    const uint64_t before = base->reads.load();
    // The same bytes again (a copy after a check): only the readable sectors are read.
    ASSERT_EQ(source.readAt(0, second.data(), second.size()), second.size());
    EXPECT_EQ(first, second);
    EXPECT_EQ(base->reads.load() - before, 256u / 4 - 2);
    EXPECT_EQ(source.unreadable().all(), (std::vector<Extent>{{64 * kKiB, 8 * kKiB}}));
}

TEST(SalvagingSource, ADriveThatAnswersNothingStopsTheReadsWithWhereItStopped) {
    auto base = std::make_shared<FailingSource>(64ull << 20, std::vector<Extent>{{0, 1}});
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(1 << 20);
    // The first megabytes read; then the drive goes away.
    ASSERT_EQ(source.readAt(10 << 20, out.data(), out.size()), out.size());
    base->failAll = true;
    std::string error;
    int reads = 0;
    for (uint64_t at = 12 << 20; at < (64ull << 20) && error.empty(); at += out.size(), ++reads) {
        try {
            source.readAt(at, out.data(), out.size());
        } catch (const SourceError& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, "IO error: the drive stopped answering at 12.6 MB of 67.1 MB");
    EXPECT_LE(reads, 3);
    // From then on nothing more is asked of the drive.
    const uint64_t before = base->reads.load();
    EXPECT_THROW(source.readAt(0, out.data(), 4096), SourceError);
    EXPECT_EQ(base->reads.load(), before);
}

TEST(SalvagingSource, ARunOfFailuresThatLastsTooLongStopsTheDrive) {
    auto base = std::make_shared<FailingSource>(8 << 20, std::vector<Extent>{{1 << 20, 4096}});
    SalvageLimits limits;
    limits.failedRunTime = std::chrono::milliseconds(0);  // a drive that takes for ever per failed read
    SalvagingBlockSource source(base, limits);
    std::vector<uint8_t> out(64 * kKiB);
    ASSERT_EQ(source.readAt(0, out.data(), out.size()), out.size());
    try {
        source.readAt(1 << 20, out.data(), out.size());
        ADD_FAILURE() << "the read went on";
    } catch (const SourceError& e) {
        EXPECT_EQ(std::string(e.what()), "IO error: the drive stopped answering at 1 MB of 8.4 MB");
    }
    EXPECT_EQ(source.stoppedAt(), std::optional<uint64_t>(1 << 20));
}

TEST(SalvagingSource, BadPlacesBetweenGoodReadsNeverStopTheDrive) {
    std::vector<Extent> bad;
    for (uint64_t at = 0; at < (16u << 20); at += 256 * kKiB) bad.push_back({at, 64 * kKiB});
    auto base = std::make_shared<FailingSource>(16 << 20, bad);
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(256 * kKiB);
    for (uint64_t at = 0; at < (16u << 20); at += out.size())
        ASSERT_EQ(source.readAt(at, out.data(), out.size()), out.size());
    EXPECT_EQ(source.unreadable().bytes(), uint64_t(64) * 64 * kKiB);
    EXPECT_EQ(source.unreadable().all().size(), 64u);
}

TEST(SalvagingSource, ReadsFromManyThreadsKeepOneRecord) {
    std::vector<Extent> bad;
    for (uint64_t at = 100 * kKiB; at < (8u << 20); at += 300 * kKiB) bad.push_back({at, 4 * kKiB});
    auto base = std::make_shared<FailingSource>(8 << 20, bad);
    SalvagingBlockSource source(base);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<uint8_t> out(128 * kKiB);
            for (uint64_t at = uint64_t(t) * 32 * kKiB; at + out.size() <= (8u << 20); at += out.size())
                source.readAt(at, out.data(), out.size());
        });
    for (auto& th : threads) th.join();
    std::vector<Extent> expected;
    for (const auto& b : bad) expected.push_back({b.sourceOffset / 4096 * 4096, 4096});
    EXPECT_EQ(source.unreadable().all(), expected);
}

TEST(UnreadableRangesRecord, StaysBoundedAndStillCoversEveryUnreadableByte) {
    UnreadableRanges record;
    const size_t n = UnreadableRanges::kMaxRanges + 500;
    for (size_t i = 0; i < n; ++i) record.add(uint64_t(i) * 10 * kKiB, 512);
    EXPECT_LE(record.all().size(), UnreadableRanges::kMaxRanges);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(record.within(uint64_t(i) * 10 * kKiB, 512).size(), 1u) << i;
    uint64_t sum = 0;
    for (const auto& r : record.all()) sum += r.length;
    EXPECT_EQ(record.bytes(), sum);
}

TEST(UnreadableRangesRecord, ClipViewsAndWindowsGiveTheirOwnOffsets) {
    auto base = std::make_shared<FailingSource>(1 << 20, std::vector<Extent>{{200 * kKiB, 4 * kKiB}});
    auto salvaging = std::make_shared<SalvagingBlockSource>(base);
    std::vector<uint8_t> out(1 << 20);
    salvaging->readAt(0, out.data(), out.size());
    WindowBlockSource window(salvaging, 64 * kKiB, 512 * kKiB);
    EXPECT_EQ(window.unreadableWithin(0, 512 * kKiB), (std::vector<Extent>{{136 * kKiB, 4 * kKiB}}));
    // A clip of two runs, the bad sector in its second.
    quintrel::mp4::ExtentByteSource clip(window, {{0, 32 * kKiB}, {134 * kKiB, 8 * kKiB}});
    EXPECT_EQ(clip.unreadableWithin(0, clip.size()), (std::vector<Extent>{{34 * kKiB, 4 * kKiB}}));
}

TEST(UnreadableRangesRecord, AmountsAndPositionsReadAsTheReasonsSayThem) {
    EXPECT_EQ(amountText(64 * kKiB), "64 KiB");
    EXPECT_EQ(amountText(4096), "4 KiB");
    EXPECT_EQ(amountText(100), "100 bytes");
    EXPECT_EQ(amountText(3 << 19), "1.5 MiB");
    EXPECT_EQ(positionText(12'300'000), "12.3 MB");
    EXPECT_EQ(positionText(1'200'000'000), "1.2 GB");
    EXPECT_EQ(positionText(64'000'000'000), "64 GB");
    EXPECT_EQ(positionText(999'999), "1 MB");
    EXPECT_EQ(positionText(0), "0 bytes");
}

}  // namespace
