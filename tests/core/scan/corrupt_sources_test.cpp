/*
 * Scans damaged images and accepts two outcomes: the scan finishes, or it throws an error whose
 * text starts with a known prefix. Both tests go through scanSurvives, one with the damaged corpus
 * images and one with copies of a FAT32 image damaged in five ways. It also checks that the source
 * was not changed. Results are stored by project name in the fixture's data folder, which is how
 * the second test loads the clips of two damaged copies afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "core_ops.h"
#include "scan/project_operations.h"
#include "scan_fixture.h"
#include "teslacam_fixtures.h"

using namespace quintrel;
namespace fsys = std::filesystem;

namespace {

// Every damaged image of the corpora, unpacked once into the build folder.
std::vector<fsys::path> corpusImages() {
    std::vector<fsys::path> out;
    for (const auto& c : velmora::testing::damagedCorpusNames())
        out.emplace_back(velmora::testing::corpusImage(c.family, c.name));
    return out;
}

class CorruptSources : public ::testing::Test {
  protected:
    void SetUp() override {
        _root = fsys::temp_directory_path() / ("velmora-scan-corrupt-" + std::to_string(::getpid()));
        fsys::create_directories(_root);
        ::setenv("QUINTREL_CORE_DATA_DIR", (_root / "data").c_str(), 1);
    }
    void TearDown() override { fsys::remove_all(_root); }

    // A damaged source gives results or a clear error; the process survives either way.
    void scanSurvives(const fsys::path& image, const std::string& project, bool carve) {
        // Hashing the 2 TB sparse volume would take longer than the test; its times must not move.
        bool hash = fsys::file_size(image) <= (4ull << 30);
        // The limit is the same 4 GiB that decides below whether an image is carved, so each
        // carved image is also hashed before and after. Larger ones are checked by their
        // modification time alone.
        std::string before = hash ? scan_fixture::sha256File(image) : "";
        auto mtime = fsys::last_write_time(image);
        try {
            if (carve) {
                ops::scanDiskImageDiscovery(image.string(), project);
                scan::runFinish(std::nullopt, project, false, nullptr);
            } else {
                ops::scanImageLiveClips(image.string(), project);
            }
        } catch (const std::exception& e) {
            std::string what = e.what();
            EXPECT_FALSE(what.empty());
            // rfind with position 0 matches only at the start, so a prefix further inside the text
            // does not count.
            bool known = what.rfind("Invalid filesystem:", 0) == 0 || what.rfind("IO error:", 0) == 0;
            EXPECT_TRUE(known) << image << ": " << what;
        }
        if (hash) {
            EXPECT_EQ(scan_fixture::sha256File(image), before);
        }
        EXPECT_EQ(fsys::last_write_time(image), mtime);
    }
    fsys::path _root;
};

TEST_F(CorruptSources, DamagedVolumesFromTheCorporaNeverCrashTheScan) {
    auto images = corpusImages();
    // Without a lower bound, an empty corpus would let the loop pass having scanned nothing.
    ASSERT_GT(images.size(), 20u);
    int i = 0;
    for (const auto& img : images) {
        SCOPED_TRACE(img.string());
        // The 2 TB sparse volume is walked, not read through.
        bool huge = fsys::file_size(img) > (1ull << 32);
        scanSurvives(img, "corpus_" + std::to_string(i++), !huge);
    }
}

TEST_F(CorruptSources, DamagedCopiesOfATeslaCamImageGiveResultsOrAClearError) {
    const auto& fixture = scan_fixture::fat32();
    auto original = fixture.image;
    struct Damage {
        const char* name;
        std::function<void(std::fstream&, uint64_t)> apply;
        uint64_t truncateTo = 0;
    };
    std::vector<Damage> damages = {
        {"boot_sector_zeroed",
         [](std::fstream& f, uint64_t) {
             f.seekp(0);
             f.write(std::string(512, '\0').data(), 512);
         }},
        {"fat_garbled",
         [](std::fstream& f, uint64_t) {
             std::mt19937 rng(9);
             // Overwrites 64 KiB from byte 20480 on. The generator's seed is fixed, so each run
             // writes the same garbage.
             f.seekp(32 * 512 + 4096);
             for (int i = 0; i < 65536; ++i) f.put(static_cast<char>(rng()));
         }},
        {"data_area_noise",
         [](std::fstream& f, uint64_t size) {
             std::mt19937 rng(4);
             for (int k = 0; k < 64; ++k) {
                 // Each block starts in the second half and ends inside the image, so the file
                 // never grows. For 64 MiB the highest start is 67104767, and its 4096 bytes end
                 // one byte before the image does. The image must be larger than 8 KiB for the
                 // remainder to make sense.
                 f.seekp(static_cast<std::streamoff>(size / 2 + (rng() % (size / 2 - 4096))));
                 for (int i = 0; i < 4096; ++i) f.put(static_cast<char>(rng()));
             }
         }},
        {"truncated_in_the_data", nullptr, 900 * 1024},
        {"truncated_in_the_fat", nullptr, 200 * 1024},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        fsys::path copy = _root / (std::string(d.name) + ".img");
        fsys::copy_file(original, copy, fsys::copy_options::overwrite_existing);
        uint64_t size = fsys::file_size(copy);
        // The truncating cases have no function to run. The inner scope closes the stream, so the
        // damage is in the file before it is resized or scanned.
        if (d.apply) {
            std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
            d.apply(f, size);
        }
        if (d.truncateTo) fsys::resize_file(copy, d.truncateTo);
        scanSurvives(copy, std::string("damaged_") + d.name, true);
    }
    // Damage in the middle of the data still leaves most clips.
    auto clips = ops::loadClips("damaged_data_area_noise");
    EXPECT_GT(clips.size(), 10u);
    auto cut = ops::loadClips("damaged_truncated_in_the_data");
    // The copy was cut to 921600 bytes, so no stored clip may claim data beyond that.
    for (const auto& c : cut) EXPECT_LE(c.diskOffset + c.size, 900u * 1024u) << c.filename;
}

}  // namespace
