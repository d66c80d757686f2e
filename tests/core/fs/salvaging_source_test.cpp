// Reads of a medium that fails in places: one map of the drive's areas, read around bad areas.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include "mp4/byte_source.h"
#include "source/drive_map.h"
#include "source/file_block_source.h"
#include "source/salvaging_block_source.h"
#include "source/source_error.h"
#include "source/unreadable_ranges.h"
#include "source/window_block_source.h"

using namespace quintrel::source;

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kSector = 512;

// Bytes in memory whose reads fail, as a drive's do, at their first sector in a bad range: the
// bytes before it are given, the sectors after it are not tried. A flaky sector fails the first
// read that fails at it only. Counts the reads that failed at each sector.
class FailingSource final : public BlockSource {
  public:
    FailingSource(uint64_t size, std::vector<Extent> bad, std::vector<Extent> flaky = {})
        : _bytes(size), _bad(std::move(bad)), _flaky(std::move(flaky)) {
        for (uint64_t i = 0; i < size; ++i) _bytes[i] = uint8_t(i * 131 + (i >> 12) + 1);
    }
    uint64_t size() const override { return _bytes.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        ++reads;
        if (offset >= _bytes.size()) return 0;
        length = size_t(std::min<uint64_t>(length, _bytes.size() - offset));
        if (gone) throw SourceError(SourceErrorKind::ioError, "gone").withMediumGone(true);
        std::lock_guard lock(_mutex);
        uint64_t failing = failAll ? offset / kSector * kSector : UINT64_MAX;
        for (uint64_t s = offset / kSector * kSector; s < offset + length && s < failing; s += kSector) {
            for (const Extent& b : _bad)
                if (s < b.sourceOffset + b.length && b.sourceOffset < s + kSector) failing = s;
            for (const Extent& f : _flaky)
                if (s < f.sourceOffset + f.length && f.sourceOffset < s + kSector && !_flakySeen.count(s)) {
                    _flakySeen.insert(s);
                    failing = s;
                }
        }
        if (failing != UINT64_MAX) {
            ++failingReads;
            ++_failsOf[failing];
            const size_t before = failing > offset ? size_t(failing - offset) : 0;
            std::memcpy(buffer, _bytes.data() + offset, before);
            throw SourceError(SourceErrorKind::ioError, "read failed at offset " + std::to_string(failing))
                .withReadBefore(before);
        }
        std::memcpy(buffer, _bytes.data() + offset, length);
        return length;
    }
    std::string describe() const override { return "failing"; }
    uint8_t at(uint64_t i) const { return _bytes[i]; }
    // The most reads that failed at any one sector.
    uint64_t mostFailsOfABadSector() const {
        std::lock_guard lock(_mutex);
        uint64_t most = 0;
        for (const auto& [s, n] : _failsOf) most = std::max(most, n);
        return most;
    }

    mutable std::atomic<uint64_t> reads{0};
    mutable std::atomic<uint64_t> failingReads{0};
    std::atomic<bool> failAll{false};
    std::atomic<bool> gone{false};

  private:
    std::vector<uint8_t> _bytes;
    std::vector<Extent> _bad;
    std::vector<Extent> _flaky;
    mutable std::mutex _mutex;
    mutable std::set<uint64_t> _flakySeen;
    mutable std::map<uint64_t, uint64_t> _failsOf;
};

// Every byte of [at, at+length) as read: the medium's where it reads, zeros where it cannot.
void expectServed(const FailingSource& base, const SalvagingBlockSource& source, uint64_t at,
                  const std::vector<uint8_t>& out) {
    for (uint64_t i = 0; i < out.size(); ++i) {
        if (!source.unreadableWithin(at + i, 1).empty())
            ASSERT_EQ(out[i], 0) << at + i;
        else
            ASSERT_EQ(out[i], base.at(at + i)) << at + i;
    }
}

struct RetryCase {
    const char* name;
    std::vector<Extent> bad;       // what the medium cannot read
    uint64_t readAt, readLength;   // one read
    std::vector<Extent> recorded;  // what the map keeps: the whole sectors that fail, no more
};

class SalvagedRead : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SalvagedRead, UsesWhatCanBeReadAndRecordsOnlyTheSectorsThatFail) {
    const RetryCase& c = GetParam();
    auto base = std::make_shared<FailingSource>(4 << 20, c.bad);
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(c.readLength, 0xEE);
    ASSERT_EQ(source.readAt(c.readAt, out.data(), out.size()), c.readLength);
    EXPECT_EQ(source.unreadableWithin(0, base->size()), c.recorded);
    expectServed(*base, source, c.readAt, out);
    uint64_t recordedBytes = 0;
    for (const auto& r : c.recorded) recordedBytes += r.length;
    EXPECT_EQ(source.map().unreadableBytes(), recordedBytes);
    EXPECT_FALSE(source.stoppedAt());
    // A sector is asked about twice at most: in the large read, then alone.
    EXPECT_LE(base->mostFailsOfABadSector(), 2u);
    // Read again, nothing fails: what is known bad is not asked for.
    const uint64_t failed = base->failingReads.load();
    std::vector<uint8_t> again(c.readLength);
    ASSERT_EQ(source.readAt(c.readAt, again.data(), again.size()), again.size());
    EXPECT_EQ(again, out);
    EXPECT_EQ(base->failingReads.load(), failed);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, SalvagedRead,
    ::testing::Values(
        RetryCase{"OneSectorInALargeRead", {{64 * kKiB, 512}}, 0, 1 << 20, {{64 * kKiB, 512}}},
        RetryCase{"AFewBytesLoseTheirWholeSector", {{5000, 100}}, 0, 256 * kKiB, {{4608, 512}}},
        RetryCase{"ASmallReadInsideABadSector", {{8192, 512}}, 8200, 100, {{8192, 512}}},
        RetryCase{"ASpanOverTwoSectors", {{8190, 4}}, 4096, 64 * kKiB, {{7680, 1024}}},
        RetryCase{"TwoPlacesInOneRead",
                  {{16 * kKiB, 4 * kKiB}, {512 * kKiB, 64 * kKiB}},
                  0,
                  1 << 20,
                  {{16 * kKiB, 4 * kKiB}, {512 * kKiB, 64 * kKiB}}},
        RetryCase{
            "AReadThatStartsInsideASector", {{12 * kKiB, 4 * kKiB}}, 10000, 20000, {{12 * kKiB, 4 * kKiB}}},
        // The rest of the read past a long bad stretch is read all the same.
        RetryCase{"ALongBadStretchThenGoodBytes",
                  {{256 * kKiB, 512 * kKiB}},
                  0,
                  1 << 20,
                  {{256 * kKiB, 512 * kKiB}}},
        // The skip goes on past the read's end: the map knows the whole area at once.
        RetryCase{"ABadStretchPastTheReadsEnd", {{768 * kKiB, 1 << 20}}, 0, 1 << 20, {{768 * kKiB, 1 << 20}}},
        RetryCase{"BadAtTheReadsStart", {{0, 3 * kKiB}}, 0, 64 * kKiB, {{0, 3 * kKiB}}},
        // Bad sectors close together, one where the first skip lands: the good sectors between
        // them are read, none given up with the area.
        RetryCase{"TwoSectorsOneApart",
                  {{8 * kKiB, 512}, {9 * kKiB, 512}},
                  0,
                  64 * kKiB,
                  {{8 * kKiB, 512}, {9 * kKiB, 512}}},
        RetryCase{"ASecondSectorWhereTheFirstSkipLands",
                  {{64 * kKiB, 512}, {68 * kKiB, 512}},
                  0,
                  256 * kKiB,
                  {{64 * kKiB, 512}, {68 * kKiB, 512}}},
        RetryCase{"SectorsScatteredAroundTheFirstSkip",
                  {{64 * kKiB, 512}, {68 * kKiB, 512}, {70 * kKiB, 512}, {81 * kKiB, 512}},
                  0,
                  256 * kKiB,
                  {{64 * kKiB, 512}, {68 * kKiB, 512}, {70 * kKiB, 512}, {81 * kKiB, 512}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SalvagingSource, ADeadMegabyteCostsAHandfulOfFailingReads) {
    auto base = std::make_shared<FailingSource>(16 << 20, std::vector<Extent>{{5 << 20, 1 << 20}});
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(8 << 20);
    ASSERT_EQ(source.readAt(0, out.data(), out.size()), out.size());
    ASSERT_EQ(source.readAt(8 << 20, out.data(), out.size()), out.size());
    EXPECT_LE(base->failingReads.load(), 24u);
    EXPECT_EQ(source.unreadableWithin(0, base->size()), (std::vector<Extent>{{5 << 20, 1 << 20}}));
}

TEST(SalvagingSource, IntermittentSectorsAreReadOnTheSecondTry) {
    std::vector<Extent> flaky;
    for (uint64_t at = 3 * kKiB; at < (2u << 20); at += 40 * kKiB) flaky.push_back({at, 512});
    auto base = std::make_shared<FailingSource>(4 << 20, std::vector<Extent>{}, flaky);
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(1 << 20);
    for (uint64_t at = 0; at < (2u << 20); at += out.size()) {
        ASSERT_EQ(source.readAt(at, out.data(), out.size()), out.size());
        for (uint64_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], base->at(at + i)) << at + i;
    }
    EXPECT_GT(base->failingReads.load(), 0u);
    EXPECT_FALSE(source.map().anyUnreadable());
}

TEST(SalvagingSource, AsManyFailuresAsADriveHasNeverStopTheReads) {
    // Dead areas and scattered sectors all over, one after the other: a drive that answers.
    std::vector<Extent> bad{{0, 4 * kKiB}, {1 << 20, 12 << 20}};
    for (uint64_t at = 14 << 20; at < (32u << 20); at += 20 * kKiB) bad.push_back({at, 512});
    auto base = std::make_shared<FailingSource>(32 << 20, bad);
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(1 << 20);
    for (uint64_t at = 0; at < (32u << 20); at += out.size()) {
        ASSERT_EQ(source.readAt(at, out.data(), out.size()), out.size());
        expectServed(*base, source, at, out);
    }
    EXPECT_FALSE(source.stoppedAt());
    EXPECT_EQ(source.unreadableWithin(0, 14 << 20),
              (std::vector<Extent>{{0, 4 * kKiB}, {1 << 20, 12 << 20}}));
    EXPECT_LE(base->mostFailsOfABadSector(), 2u);
}

TEST(SalvagingSource, ADriveThatGoesStopsTheReadsWithWhereItStopped) {
    auto base = std::make_shared<FailingSource>(64ull << 20, std::vector<Extent>{{20 << 20, 4096}});
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(1 << 20);
    // The first megabytes read, a bad sector among them; then every read fails.
    ASSERT_EQ(source.readAt(10 << 20, out.data(), out.size()), out.size());
    ASSERT_EQ(source.readAt(20 << 20, out.data(), out.size()), out.size());
    base->failAll = true;
    std::string error;
    try {
        source.readAt(12 << 20, out.data(), out.size());
    } catch (const SourceError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "IO error: the drive stopped answering at 12.6 MB of 67.1 MB");
    // Nothing the going drive failed is taken for bad sectors, and nothing more is asked of it.
    EXPECT_EQ(source.unreadableWithin(0, base->size()), (std::vector<Extent>{{20 << 20, 4096}}));
    const uint64_t before = base->reads.load();
    EXPECT_THROW(source.readAt(0, out.data(), 4096), SourceError);
    EXPECT_EQ(base->reads.load(), before);
}

TEST(SalvagingSource, AnErrorThatSaysTheDriveIsGoneStopsAtOnce) {
    auto base = std::make_shared<FailingSource>(8 << 20, std::vector<Extent>{});
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(4096);
    ASSERT_EQ(source.readAt(0, out.data(), out.size()), out.size());
    base->gone = true;
    try {
        source.readAt(1 << 20, out.data(), out.size());
        ADD_FAILURE() << "the read went on";
    } catch (const SourceError& e) {
        EXPECT_EQ(std::string(e.what()), "IO error: the drive stopped answering at 1 MB of 8.4 MB");
    }
    EXPECT_EQ(source.stoppedAt(), std::optional<uint64_t>(1 << 20));
    EXPECT_FALSE(source.map().anyUnreadable());
}

TEST(SalvagingSource, ADriveThatAnswersNoReadAtAllIsNotThere) {
    auto base = std::make_shared<FailingSource>(8 << 20, std::vector<Extent>{});
    base->failAll = true;
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(4096);
    try {
        source.readAt(0, out.data(), out.size());
        ADD_FAILURE() << "the read went on";
    } catch (const SourceError& e) {
        EXPECT_EQ(std::string(e.what()), "IO error: the drive stopped answering at 0 bytes of 8.4 MB");
    }
}

TEST(SalvagingSource, ReadsFromManyThreadsKeepOneMap) {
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
    EXPECT_EQ(source.unreadableWithin(0, base->size()), bad);
}

TEST(SalvagingSource, ThousandsOfBadPlacesServeNoGoodByteAsZeros) {
    // More bad places than any bound of old, 8 KiB apart: every good sector between them is read.
    constexpr uint64_t kPlaces = 4296, kStride = 8 * kKiB;
    std::vector<Extent> bad;
    for (uint64_t i = 0; i < kPlaces; ++i) bad.push_back({i * kStride + 1024, kSector});
    auto base = std::make_shared<FailingSource>(kPlaces * kStride + (1 << 20), bad);
    SalvagingBlockSource source(base);
    std::vector<uint8_t> out(1 << 20);
    for (uint64_t at = 0; at < kPlaces * kStride; at += out.size()) {
        ASSERT_EQ(source.readAt(at, out.data(), out.size()), out.size());
        expectServed(*base, source, at, out);
    }
    EXPECT_EQ(source.unreadableWithin(0, base->size()), bad);
    EXPECT_LE(base->mostFailsOfABadSector(), 2u);
}

TEST(SalvagingSource, SectorsAreTheDrivesOwn) {
    // A drive of 4 KiB sectors fails and records 4 KiB at a time.
    auto base = std::make_shared<FailingSource>(1 << 20, std::vector<Extent>{{10 * kKiB, 100}});
    SalvagingBlockSource source(base, 4096);
    std::vector<uint8_t> out(64 * kKiB);
    ASSERT_EQ(source.readAt(0, out.data(), out.size()), out.size());
    EXPECT_EQ(source.unreadableWithin(0, base->size()), (std::vector<Extent>{{8 * kKiB, 4 * kKiB}}));
}

// Runs a command and answers its output's first line.
std::string firstLineOf(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[256];
        if (std::fgets(line, sizeof line, p)) out = line;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(SalvagingSource, TheSectorsOfADeviceAreItsLogicalSectors) {
    const std::filesystem::path image =
        std::filesystem::temp_directory_path() / ("velmora-sectors-" + std::to_string(::getpid()) + ".img");
    { std::ofstream(image, std::ios::binary).write(std::string(4 << 20, '\0').data(), 4 << 20); }
    // An image file is read in 512-byte sectors.
    EXPECT_EQ(FileBlockSource::open(image.string())->logicalSectorSize(), 512u);
    const std::string device = firstLineOf("losetup --find --show --read-only --sector-size 4096 '" +
                                           image.string() + "' 2>/dev/null");
    if (device.empty() || ::access(device.c_str(), R_OK) != 0) {
        std::filesystem::remove(image);
        GTEST_SKIP() << "no loop device can be made here";
    }
    // A drive of 4 KiB logical sectors, as the kernel says it has them.
    EXPECT_EQ(FileBlockSource::open(device)->logicalSectorSize(), 4096u);
    std::system(("losetup -d '" + device + "'").c_str());
    std::filesystem::remove(image);
}

TEST(DriveMapRecord, KeepsItsAreasThroughItsText) {
    DriveMap map(1 << 20, 512);
    map.mark(4096, 512, AreaState::bad);
    map.markUnknown(4096, 8192, AreaState::untrimmed);
    map.mark(64 * kKiB, 4096, AreaState::good);
    EXPECT_EQ(map.unreadableWithin(0, 1 << 20), (std::vector<Extent>{{4096, 8192}}));
    const auto areas = DriveMap::parse(map.text(), 1 << 20, 512);
    ASSERT_TRUE(areas);
    DriveMap again(1 << 20, 512);
    again.load(*areas);
    EXPECT_EQ(again.text(), map.text());
    EXPECT_EQ(again.stateAt(4096), AreaState::bad);
    EXPECT_EQ(again.stateAt(4608), AreaState::untrimmed);
    EXPECT_EQ(again.stateAt(64 * kKiB + 100), AreaState::good);
    // A map of another drive is not taken.
    EXPECT_FALSE(DriveMap::parse(map.text(), 2 << 20, 512));
    EXPECT_FALSE(DriveMap::parse(map.text(), 1 << 20, 4096));
    EXPECT_FALSE(DriveMap::parse("drive-map 1 1048576 512\n0 4096 9\n", 1 << 20, 512));
}

TEST(DriveMapRecord, ClipViewsAndWindowsGiveTheirOwnOffsets) {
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

TEST(DriveMapRecord, AmountsAndPositionsReadAsTheReasonsSayThem) {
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
