// Runs a libFuzzer target without libFuzzer: each seed as it is, then a fixed number of
// deterministic mutations of it (bytes, bits, 32-bit values that matter to FAT and exFAT,
// copied records, cuts). Built with AddressSanitizer, so a bad read aborts the test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void mutate(std::vector<uint8_t>& v, std::mt19937_64& rng) {
    static const uint32_t interesting[] = {
        0,          1,          2,          3,          0xFF, 0xFFFF, 0x0FFFFFF7, 0x0FFFFFF8, 0x0FFFFFFF,
        0xFFFFFFF7, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xE5, 0x85,   0x05,       0xC0,       0x40};
    if (v.empty()) return;
    int edits = 1 + static_cast<int>(rng() % 12);
    // Most structure sits in the first 64 KiB; aim edits there half of the time.
    auto pos = [&](size_t width) {
        size_t limit = v.size() > width ? v.size() - width : 0;
        size_t hot = std::min<size_t>(limit, 65536);
        return (rng() & 1) && hot ? rng() % (hot + 1) : rng() % (limit + 1);
    };
    for (int i = 0; i < edits; ++i) {
        switch (rng() % 6) {
            case 0:
                v[pos(1)] = static_cast<uint8_t>(rng());
                break;
            case 1:
                v[pos(1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 2: {
                if (v.size() < 4) break;
                size_t p = pos(4) & ~size_t{3};
                uint32_t x = interesting[rng() % std::size(interesting)];
                for (int k = 0; k < 4; ++k) v[p + k] = static_cast<uint8_t>(x >> (8 * k));
                break;
            }
            case 3: {
                if (v.size() < 64) break;
                size_t from = pos(32) & ~size_t{31}, to = pos(32) & ~size_t{31};
                std::copy(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + 32),
                          v.begin() + static_cast<long>(to));
                break;
            }
            case 4:
                if (rng() % 8 == 0) v.resize(rng() % (v.size() + 1));
                break;
            default: {
                if (v.size() < 2) break;
                size_t p = pos(2);
                v[p] = v[p + 1] = static_cast<uint8_t>(rng());
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ITERATIONS SEED...\n", argv[0]);
        return 2;
    }
    const long iterations = std::strtol(argv[1], nullptr, 10);
    long runs = 0;
    for (int a = 2; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read seed %s\n", argv[a]);
            return 2;
        }
        std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        std::mt19937_64 rng(0x5EED + a);
        for (long i = 0; i < iterations; ++i) {
            std::vector<uint8_t> input = seed;
            mutate(input, rng);
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    }
    std::printf("%ld mutated inputs ran cleanly\n", runs);
    return 0;
}
