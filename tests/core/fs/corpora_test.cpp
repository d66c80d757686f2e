// The damaged FAT and exFAT images of the corpora: every one mounts with a partial result
// or fails with "Invalid filesystem:", and the damage each was made for is noticed.
#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "source/source_error.h"

using namespace quintrel;
namespace vt = velmora::testing;

namespace {

enum class Expect {
    mounts,       // mounts; the damage is in data the walk does not judge
    problem,      // a walk problem containing detail
    crossLinked,  // an entry flagged as cross-linked
    note,         // a mount note containing detail
    invalid,      // "Invalid filesystem:"
};

struct CorpusCase {
    std::string family;
    std::string name;
    Expect expect;
    std::string detail;
};

std::ostream& operator<<(std::ostream& os, const CorpusCase& c) { return os << c.family << "/" << c.name; }

class CorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusTest, MountsAndWalksWithoutCrashingAndSeesTheDamage) {
    const CorpusCase& c = GetParam();
    const std::string path = vt::corpusImage(c.family, c.name);
    auto src = source::FileBlockSource::open(path);
    fs::OpenedVolume v;
    try {
        v = fs::openVolume(src);
    } catch (const source::SourceError& e) {
        EXPECT_EQ(c.expect, Expect::invalid) << e.what();
        EXPECT_EQ(e.kind(), source::SourceErrorKind::invalidFilesystem) << e.what();
        return;
    }
    ASSERT_NE(c.expect, Expect::invalid) << "mounted";
    fs::WalkResult result;
    auto entries = vt::walkAll(*v.fileSystem, &result);
    for (const auto& e : entries) {
        uint64_t total = 0;
        for (const auto& x : e.extents) {
            EXPECT_LE(x.sourceOffset + x.length, src->size()) << e.path;
            total += x.length;
        }
        if (e.chain == fs::ChainState::resolved && !e.isDirectory) {
            EXPECT_EQ(total, e.size) << e.path;
        }
        vt::sha256OfExtents(*src, e.extents);
    }
    fs::ClusterBitmap owned = v.fileSystem->liveOwnership();
    EXPECT_LE(owned.countSet(), uint64_t{v.fileSystem->geometry().clusterCount});
    v.fileSystem->volumeLabel();

    auto contains = [&](const std::vector<std::string>& texts) {
        for (const auto& t : texts)
            if (t.find(c.detail) != std::string::npos) return true;
        return false;
    };
    switch (c.expect) {
        case Expect::mounts:
            break;
        case Expect::problem:
            EXPECT_TRUE(contains(result.problems)) << c.detail;
            break;
        case Expect::note:
            EXPECT_TRUE(contains(v.fileSystem->mountNotes())) << c.detail;
            break;
        case Expect::crossLinked:
            EXPECT_TRUE(
                std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.crossLinked; }));
            break;
        case Expect::invalid:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, CorpusTest,
    ::testing::Values(CorpusCase{"exfat", "bad_bitmap", Expect::mounts, ""},
                      CorpusCase{"exfat", "bad_bitmap_size", Expect::note, "bitmap shorter"},
                      CorpusCase{"exfat", "bad_dentries", Expect::mounts, ""},
                      CorpusCase{"exfat", "bad_dentries2", Expect::mounts, ""},
                      CorpusCase{"exfat", "bad_file_size", Expect::problem, "ends before"},
                      CorpusCase{"exfat", "bad_first_clu", Expect::problem, "outside the volume"},
                      CorpusCase{"exfat", "bad_num_chain", Expect::problem, "bad cluster"},
                      CorpusCase{"exfat", "bad_root", Expect::problem, "read only in part"},
                      CorpusCase{"exfat", "bs_bad_csum", Expect::note, "backup"},
                      CorpusCase{"exfat", "de_bad_csum", Expect::mounts, ""},
                      CorpusCase{"exfat", "duplicate_clu", Expect::crossLinked, ""},
                      CorpusCase{"exfat", "duplicated_name", Expect::mounts, ""},
                      CorpusCase{"exfat", "file_invalid_clus", Expect::problem, "free cluster"},
                      CorpusCase{"exfat", "invalid_name", Expect::mounts, ""},
                      CorpusCase{"exfat", "large_file_invalid_clus", Expect::problem, "free cluster"},
                      CorpusCase{"exfat", "loop_chain", Expect::problem, "loops"},
                      CorpusCase{"exfat", "rename_dot_entry", Expect::mounts, ""},
                      CorpusCase{"exfat", "unused-dentries", Expect::mounts, ""},
                      CorpusCase{"exfat", "2tb_disk", Expect::mounts, ""},
                      CorpusCase{"fat", "bad_names", Expect::mounts, ""},
                      CorpusCase{"fat", "chain_to_free_cluster", Expect::mounts, ""},
                      CorpusCase{"fat", "chain_to_other_file", Expect::crossLinked, ""},
                      CorpusCase{"fat", "chain_too_long", Expect::mounts, ""},
                      CorpusCase{"fat", "circular_chain", Expect::problem, "loops"},
                      CorpusCase{"fat", "dot_entries", Expect::mounts, ""},
                      CorpusCase{"fat", "duplicate_names", Expect::mounts, ""},
                      CorpusCase{"fat", "encryption_with_duplicate_dirent", Expect::mounts, ""},
                      CorpusCase{"fat", "encryption_with_invalid_83", Expect::mounts, ""},
                      CorpusCase{"fat", "fat12_first_cluster", Expect::mounts, ""},
                      CorpusCase{"fat", "fat16_dos_cln_shut", Expect::mounts, ""},
                      CorpusCase{"fat", "fat16_first_cluster", Expect::mounts, ""},
                      CorpusCase{"fat", "fat32_dos_cln_shut", Expect::mounts, ""},
                      CorpusCase{"fat", "fat32_first_cluster", Expect::mounts, ""},
                      CorpusCase{"fat", "huge", Expect::invalid, ""},
                      CorpusCase{"fat", "label-different", Expect::mounts, ""},
                      CorpusCase{"fat", "label-only-boot", Expect::mounts, ""},
                      CorpusCase{"fat", "label-only-root", Expect::mounts, ""},
                      CorpusCase{"fat-repaired", "circular_chain", Expect::mounts, ""},
                      CorpusCase{"fat-repaired", "chain_to_other_file", Expect::mounts, ""}),
    [](const auto& tested) {
        std::string n = tested.param.family + "_" + tested.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(CorpusDetails, FatTypesAndLabelsAreReadAsTheBootSectorAndRootSay) {
    struct Case {
        std::string name;
        fs::FsType type;
        std::optional<std::string> label;
    };
    for (const Case& c : {Case{"fat12_first_cluster", fs::FsType::fat12, std::nullopt},
                          Case{"fat16_dos_cln_shut", fs::FsType::fat16, std::nullopt},
                          Case{"fat32_dos_cln_shut", fs::FsType::fat32, std::nullopt},
                          Case{"label-different", fs::FsType::fat32, "LABEL2"},
                          Case{"label-only-root", fs::FsType::fat32, "LABEL1"},
                          Case{"bad_names", fs::FsType::fat16, "TESTFAT16"}}) {
        SCOPED_TRACE(c.name);
        auto src = source::FileBlockSource::open(vt::corpusImage("fat", c.name));
        auto v = fs::openVolume(src);
        EXPECT_EQ(v.fileSystem->type(), c.type);
        EXPECT_EQ(v.fileSystem->volumeLabel(), c.label);
    }
}

TEST(CorpusDetails, ACircularChainStopsAtTheLoopWithTheClustersBeforeIt) {
    auto src = source::FileBlockSource::open(vt::corpusImage("fat", "circular_chain"));
    auto v = fs::openVolume(src);
    auto entries = vt::walkAll(*v.fileSystem);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "TEST4CLS.TXT");
    EXPECT_EQ(entries[0].chain, fs::ChainState::broken);
    // Clusters 3, 4, 5, then back to 4.
    ASSERT_EQ(entries[0].extents.size(), 1u);
    EXPECT_EQ(entries[0].extents[0].length, 3u * v.fileSystem->geometry().clusterSize);
}

}  // namespace
