// The cache of recent stretches of a drive and the stretched reads of a clip: what their base is
// asked for, and that what they answer is the base's bytes, its errors and its salvage.
#include "source/stretch_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "source/salvaging_block_source.h"
#include "source/source_error.h"

using namespace quintrel::source;

namespace {

constexpr uint64_t kKiB = 1024;

// Bytes in memory that note every read asked of them; reads that touch a bad range fail.
class NotedSource final : public BlockSource {
  public:
    explicit NotedSource(uint64_t size, std::vector<Extent> bad = {}) : _bytes(size), _bad(std::move(bad)) {
        for (uint64_t i = 0; i < size; ++i) _bytes[i] = uint8_t(i * 131 + (i >> 12) + 1);
    }
    uint64_t size() const override { return _bytes.size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        {
            std::lock_guard lock(_mutex);
            _reads.push_back({offset, length});
        }
        if (offset >= _bytes.size()) return 0;
        length = size_t(std::min<uint64_t>(length, _bytes.size() - offset));
        for (const Extent& b : _bad)
            if (offset < b.sourceOffset + b.length && b.sourceOffset < offset + length)
                throw SourceError(SourceErrorKind::ioError,
                                  "read failed at offset " + std::to_string(offset));
        std::memcpy(buffer, _bytes.data() + offset, length);
        return length;
    }
    std::string describe() const override { return "noted"; }

    std::vector<uint8_t> expected(uint64_t offset, size_t length) const {
        if (offset >= _bytes.size()) return {};
        length = size_t(std::min<uint64_t>(length, _bytes.size() - offset));
        return {_bytes.begin() + long(offset), _bytes.begin() + long(offset + length)};
    }
    std::vector<Extent> reads() const {
        std::lock_guard lock(_mutex);
        return _reads;
    }
    uint64_t bytesAsked() const {
        uint64_t n = 0;
        for (const auto& r : reads()) n += r.length;
        return n;
    }
    void forget() {
        std::lock_guard lock(_mutex);
        _reads.clear();
    }

  private:
    std::vector<uint8_t> _bytes;
    std::vector<Extent> _bad;
    mutable std::mutex _mutex;
    mutable std::vector<Extent> _reads;
};

std::vector<uint8_t> readOf(const BlockSource& s, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    out.resize(s.readAt(offset, out.data(), length));
    return out;
}

StretchCacheLimits smallLimits() {
    StretchCacheLimits l;
    l.blockBytes = 64 * kKiB;
    l.capacityBytes = 4 << 20;
    l.smallReadBytes = 64 * kKiB;
    return l;
}

}  // namespace

// Reads from many threads at once, of every size and place (the source's end and past it too),
// answer what the base holds.
TEST(StretchCache, AnswersTheBaseBytesToConcurrentReadsOfAnySizeAndPlace) {
    // Not a whole number of blocks: the last one is short.
    auto base = std::make_shared<NotedSource>(10 * (1 << 20) + 1234);
    const StretchCache cache(base, smallLimits());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 random(uint64_t(t) * 7919 + 1);
            for (int i = 0; i < 400; ++i) {
                const uint64_t offset = random() % (base->size() + 4096);
                const size_t length = size_t(1) << (random() % 23);  // 1 byte to 4 MiB, all it holds
                if (readOf(cache, offset, length) != base->expected(offset, length)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The stages of a scan that read the same stretch one after the other (the free clusters, then the
// proofs of the clips in them) read it from the drive once, while it fits in the cache.
TEST(StretchCache, ReadsEachByteOnceWhileItsStretchIsHeld) {
    auto base = std::make_shared<NotedSource>(8 << 20);
    const StretchCache cache(base, smallLimits());
    const uint64_t from = 1 << 20, length = 3 << 20;
    // A pass of large reads at offsets that are no block's...
    for (uint64_t at = from; at < from + length; at += 256 * kKiB + 512)
        ASSERT_EQ(readOf(cache, at, 256 * kKiB), base->expected(at, 256 * kKiB));
    const uint64_t firstPass = base->bytesAsked();
    EXPECT_LE(firstPass, length + 2 * 256 * kKiB + 2 * 64 * kKiB);
    // ...then small and large reads all over it, from the cache alone.
    base->forget();
    for (uint64_t at = from + 100; at + 20000 < from + length; at += 3001)
        ASSERT_EQ(readOf(cache, at, at % 2 ? 7 : 20000), base->expected(at, at % 2 ? 7 : 20000));
    EXPECT_TRUE(base->reads().empty());
    EXPECT_GT(cache.counts().hits, 0u);
}

// What it holds is bounded: a stretch read after more than the cache holds is read again.
TEST(StretchCache, HoldsNoMoreThanItsCapacity) {
    auto base = std::make_shared<NotedSource>(16 << 20);
    const StretchCache cache(base, smallLimits());
    for (uint64_t at = 0; at < base->size(); at += 1 << 20) readOf(cache, at, 1 << 20);
    base->forget();
    readOf(cache, 0, 1 << 20);  // pushed out by the 12 MiB after it
    EXPECT_EQ(base->bytesAsked(), uint64_t(1) << 20);
    base->forget();
    readOf(cache, 15 << 20, 1 << 20);  // the latest: held
    EXPECT_TRUE(base->reads().empty());
}

// A cluster's head or a probe far from the next: the drive is asked for those bytes alone.
TEST(StretchCache, PassesSmallReadsThroughAsTheyAre) {
    auto base = std::make_shared<NotedSource>(8 << 20);
    const StretchCache cache(base, smallLimits());
    for (uint64_t at = 4096; at < base->size(); at += 32 * kKiB) readOf(cache, at, 128);
    for (const auto& r : base->reads()) EXPECT_EQ(r.length, 128u) << r.sourceOffset;
}

// Under a salvage, a failing drive gives the same bytes and the same unreadable sectors with the
// cache as without it: a large read that fails is asked again as it was, and a read beside the bad
// sectors in the same block still reads.
TEST(StretchCache, LeavesFailedReadsToTheSalvageAsTheyWereAsked) {
    const uint64_t size = 4 << 20;
    const std::vector<Extent> bad = {{1000 * kKiB + 100, 10}, {2 * (1 << 20), 8 * kKiB}};
    const SalvagingBlockSource plain(std::make_shared<NotedSource>(size, bad));
    auto noted = std::make_shared<NotedSource>(size, bad);
    const SalvagingBlockSource cached(std::make_shared<StretchCache>(noted, smallLimits()));
    const std::vector<Extent> reads = {
        {960 * kKiB, 256 * kKiB},  {900 * kKiB, 300 * kKiB},           {1000 * kKiB, 64},
        {1000 * kKiB + 200, 4096}, {2 * (1 << 20) - 4096, 128 * kKiB}, {3 * (1 << 20), 512 * kKiB},
        {1000 * kKiB, 200 * kKiB}};
    for (const auto& r : reads) {
        EXPECT_EQ(readOf(cached, r.sourceOffset, r.length), readOf(plain, r.sourceOffset, r.length))
            << r.sourceOffset;
        EXPECT_EQ(cached.unreadableWithin(0, size), plain.unreadableWithin(0, size)) << r.sourceOffset;
    }
    EXPECT_FALSE(cached.unreadableWithin(0, size).empty());
    // Without a salvage the error is the drive's, for the read that was asked.
    const StretchCache bare(std::make_shared<NotedSource>(size, bad), smallLimits());
    std::vector<uint8_t> buffer(256 * kKiB);
    EXPECT_THROW(bare.readAt(960 * kKiB, buffer.data(), buffer.size()), SourceError);
    EXPECT_EQ(readOf(bare, 960 * kKiB, 1024), noted->expected(960 * kKiB, 1024));
}

// A clip's small reads are made as stretches of its own runs, never past a run's end; reads
// elsewhere and large ones go to the base as they are.
TEST(StretchedReads, ReadsTheRunsInStretchesAndNothingBesideThem) {
    NotedSource base(8 << 20);
    const std::vector<Extent> runs = {{3 << 20, 300 * kKiB}, {1 << 20, 2 << 20}};
    const StretchedReads stretched(base, runs, 1 << 20);
    struct Case {
        uint64_t offset;
        size_t length;
        Extent asked;  // of the base; none when served from the stretch read before
    };
    const std::vector<Case> cases = {
        {(1 << 20) + 10, 4, {(1 << 20) + 10, 1 << 20}},                  // the first read of a run reads on
        {(1 << 20) + 5000, 2000, {}},                                    // the reads after it do not
        {(1 << 20) + 900 * kKiB, 64, {}},                                //
        {(2 << 20) + 20, 8, {(2 << 20) + 20, (1 << 20) - 20}},           // the next stretch
        {(1 << 20) + 50, 8, {}},                                         // the one before is still held
        {(3 << 20) - 100, 8, {}},                                        // that one ended at the run's end
        {(3 << 20) + 10, 4, {(3 << 20) + 10, 300 * kKiB - 10}},          // up to the run's end, no further
        {(3 << 20) - 2, 4, {(3 << 20) - 2, 4}},                          // across a run's end: as asked
        {6 << 20, 4, {6 << 20, 4}},                                      // outside the runs
        {(1 << 20) + 4096, 700 * kKiB, {(1 << 20) + 4096, 700 * kKiB}},  // large
    };
    for (const Case& c : cases) {
        base.forget();
        EXPECT_EQ(readOf(stretched, c.offset, c.length), base.expected(c.offset, c.length)) << c.offset;
        const auto reads = base.reads();
        if (c.asked.length == 0) {
            EXPECT_TRUE(reads.empty()) << c.offset;
        } else {
            ASSERT_EQ(reads.size(), 1u) << c.offset;
            EXPECT_EQ(reads[0], c.asked) << c.offset;
        }
    }
}
