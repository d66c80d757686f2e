// The TeslaCam fixtures read through a medium whose chosen sectors fail, as a worn drive's do: the
// failed reads are salvaged sector by sector and given as zeros, and the file system reads on past
// them: a boot sector from its backup, a folder's records after a bad one, a chain across a FAT
// sector that neither copy gives.
#include <gtest/gtest.h>

#include <algorithm>

#include "fs_test_support.h"
#include "source/salvaging_block_source.h"
#include "source/source_error.h"

using namespace quintrel;
namespace vt = velmora::testing;

// Named: the test files of this program are compiled together.
namespace worn_volume_test {

constexpr uint64_t kSector = 512;

// A source whose reads fail with an IO error wherever they touch a bad range.
class FailingSource final : public source::BlockSource {
  public:
    FailingSource(std::shared_ptr<const source::BlockSource> base, std::vector<source::Extent> bad)
        : _base(std::move(base)), _bad(std::move(bad)) {}
    uint64_t size() const override { return _base->size(); }
    size_t readAt(uint64_t offset, void* buffer, size_t length) const override {
        for (const auto& b : _bad)
            if (offset < b.sourceOffset + b.length && b.sourceOffset < offset + length)
                throw source::SourceError(source::SourceErrorKind::ioError,
                                          "read failed at offset " + std::to_string(offset));
        return _base->readAt(offset, buffer, length);
    }
    std::string describe() const override { return _base->describe(); }

  private:
    std::shared_ptr<const source::BlockSource> _base;
    std::vector<source::Extent> _bad;
};

struct Walked {
    std::unique_ptr<fs::FileSystem> fs;
    std::vector<fs::FsEntry> entries;
    fs::WalkResult result;

    const fs::FsEntry* find(const std::string& path) const {
        for (const auto& e : entries)
            if (e.path == path && !e.deleted && !e.underDeletedDirectory) return &e;
        return nullptr;
    }
    std::vector<const fs::FsEntry*> liveIn(const std::string& folder) const {
        std::vector<const fs::FsEntry*> out;
        for (const auto& e : entries)
            if (!e.deleted && !e.underDeletedDirectory && e.path.rfind(folder + "/", 0) == 0 &&
                e.path.find('/', folder.size() + 1) == std::string::npos)
                out.push_back(&e);
        return out;
    }
};

Walked walk(std::shared_ptr<const source::BlockSource> source) {
    Walked w;
    w.fs = fs::openVolume(std::move(source)).fileSystem;
    w.entries = vt::walkAll(*w.fs, &w.result);
    return w;
}

std::shared_ptr<const source::BlockSource> cleanSource(const std::string& fsName) {
    return source::FileBlockSource::open(vt::teslaCamImage(fsName).imagePath);
}

// The image read through a medium that fails at bad, sector by sector salvaged.
std::shared_ptr<const source::BlockSource> wornSource(const std::string& fsName,
                                                      std::vector<source::Extent> bad) {
    auto failing = std::make_shared<FailingSource>(cleanSource(fsName), std::move(bad));
    return std::make_shared<source::SalvagingBlockSource>(failing, uint32_t(kSector));
}

bool touches(uint64_t offset, uint64_t length, const source::Extent& bad) {
    return offset < bad.sourceOffset + bad.length && bad.sourceOffset < offset + length;
}

// The folder of the fixture with the most live entries (RecentClips).
std::string fullestFolder(const Walked& clean) {
    std::string best;
    size_t most = 0;
    for (const auto& e : clean.entries) {
        if (!e.isDirectory || e.deleted || e.underDeletedDirectory) continue;
        const size_t n = clean.liveIn(e.path).size();
        if (n > most) {
            most = n;
            best = e.path;
        }
    }
    return best;
}

enum class Damage { bootSector, folderSector, bothFatCopies, fatCopiesApart };

struct WornCase {
    const char* name;
    const char* fs;
    Damage damage;
};

class WornVolume : public ::testing::TestWithParam<WornCase> {};

TEST_P(WornVolume, ReadsOnPastTheSectorsThatFail) {
    const WornCase& c = GetParam();
    const Walked clean = walk(cleanSource(c.fs));
    const fs::VolumeGeometry& g = clean.fs->geometry();
    const bool exfat = clean.fs->type() == fs::FsType::exfat;
    std::vector<source::Extent> bad;
    // The live entries that may be missing or differ: those on the bad sectors.
    std::vector<std::string> lost;
    const fs::FsEntry* chained = nullptr;  // a file whose chain runs through a lost FAT sector
    const std::string folder = fullestFolder(clean);
    switch (c.damage) {
        case Damage::bootSector:
            bad = {{g.volumeOffset, kSector}};
            break;
        case Damage::folderSector: {
            // The sector holding the records of an entry a third into the folder's entries.
            const auto entries = clean.liveIn(folder);
            ASSERT_GE(entries.size(), 9u) << folder;
            const fs::FsEntry* victim = entries[entries.size() / 3];
            bad = {{victim->entryOffset / kSector * kSector, kSector}};
            for (const fs::FsEntry* e : entries)
                if (touches(e->entryOffset, e->entryBytes, bad[0])) lost.push_back(e->path);
            break;
        }
        case Damage::bothFatCopies:
        case Damage::fatCopiesApart: {
            ASSERT_FALSE(exfat) << "exFAT keeps one FAT; the case is FAT32's";
            auto boot = vt::readFileBytes(vt::teslaCamImage(c.fs).imagePath, 0, 512);
            const uint64_t fat = uint64_t(boot[14] | (boot[15] << 8)) * g.bytesPerSector;
            const uint64_t fatBytes =
                uint64_t(boot[36] | (boot[37] << 8) | (boot[38] << 16) | (uint64_t(boot[39]) << 24)) *
                g.bytesPerSector;
            auto linkSector = [&](uint64_t cluster) { return (fat + cluster * 4) / kSector * kSector; };
            // The table sectors folders' chains go through: a folder's chain is not taken as contiguous.
            std::vector<uint64_t> folderSectors;
            for (const auto& e : clean.entries)
                if (e.isDirectory && !e.deleted && !e.underDeletedDirectory)
                    for (const auto& x : e.extents)
                        for (uint64_t at = x.sourceOffset; at < x.sourceOffset + x.length;
                             at += g.clusterSize)
                            folderSectors.push_back(linkSector(*clean.fs->clusterAt(at)));
            // A clip in more than one cluster: the FAT sector holding its first cluster's link.
            for (const fs::FsEntry* e : clean.liveIn(folder))
                if (!e->isDirectory && e->chain == fs::ChainState::resolved && e->size > 4 * g.clusterSize &&
                    e->extents.size() == 1 &&
                    std::find(folderSectors.begin(), folderSectors.end(), linkSector(e->firstCluster)) ==
                        folderSectors.end()) {
                    chained = e;
                    break;
                }
            ASSERT_NE(chained, nullptr);
            const uint64_t sector = linkSector(chained->firstCluster);
            if (c.damage == Damage::bothFatCopies) {
                bad = {{sector, kSector}, {sector + fatBytes, kSector}};
            } else {
                // Each copy fails where the other reads: between them the table is whole.
                bad = {{sector, kSector}, {sector + fatBytes + kSector, kSector}};
            }
            break;
        }
    }
    const Walked worn = walk(wornSource(c.fs, bad));
    EXPECT_EQ(worn.fs->type(), clean.fs->type());

    // Every live entry off the bad sectors is there as the drive that reads well gives it.
    size_t compared = 0;
    for (const auto& e : clean.entries) {
        if (e.deleted || e.underDeletedDirectory) continue;
        if (std::find(lost.begin(), lost.end(), e.path) != lost.end()) {
            EXPECT_EQ(worn.find(e.path), nullptr) << e.path << " lies on the bad sector";
            continue;
        }
        const fs::FsEntry* w = worn.find(e.path);
        ASSERT_NE(w, nullptr) << e.path << " is missing";
        ++compared;
        EXPECT_EQ(w->size, e.size) << e.path;
        if (chained && e.path == chained->path) {
            // Taken as contiguous where neither copy of the table can be read, and said so.
            EXPECT_EQ(w->chainUnreadable, c.damage == Damage::bothFatCopies) << e.path;
            EXPECT_EQ(w->chain,
                      c.damage == Damage::bothFatCopies ? fs::ChainState::broken : fs::ChainState::resolved);
        }
        if (w->chainUnreadable) {
            // Other files with links in that sector: a contiguous one is read as it lies.
            EXPECT_EQ(c.damage, Damage::bothFatCopies) << e.path;
            EXPECT_EQ(w->chain, fs::ChainState::broken) << e.path;
            if (e.extents.size() == 1) {
                EXPECT_EQ(w->extents, e.extents) << e.path;
            }
            continue;
        }
        EXPECT_EQ(w->extents, e.extents) << e.path;
        EXPECT_EQ(w->chain, e.chain) << e.path;
    }
    EXPECT_GT(compared, 20u);
    if (c.damage == Damage::folderSector) {
        // Only the records on the bad sector are lost, and the walk says how many, and where.
        EXPECT_FALSE(lost.empty());
        EXPECT_EQ(worn.result.recordsLost, kSector / 32);
        EXPECT_EQ(worn.result.foldersWithRecordsLost, std::vector<std::string>{folder});
    } else {
        EXPECT_EQ(worn.result.recordsLost, 0u);
    }
    if (c.damage == Damage::bootSector) {
        const auto& notes = worn.fs->mountNotes();
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                                [](const std::string& n) { return n.find("backup") != std::string::npos; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, WornVolume,
                         ::testing::Values(WornCase{"Fat32BootSector", "fat32", Damage::bootSector},
                                           WornCase{"ExfatBootSector", "exfat", Damage::bootSector},
                                           WornCase{"Fat32FolderSector", "fat32", Damage::folderSector},
                                           WornCase{"ExfatFolderSector", "exfat", Damage::folderSector},
                                           WornCase{"Fat32BothFatCopies", "fat32", Damage::bothFatCopies},
                                           WornCase{"Fat32FatCopiesFailApart", "fat32",
                                                    Damage::fatCopiesApart}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(WornVolumeChain, ARunTakenAsContiguousThatMeetsAnotherFileIsTheGuessAtFault) {
    // A fragmented clip whose first run is followed by another live file's clusters: when neither
    // copy of the table gives the link out of that run, the run taken on from there meets that file.
    const Walked clean = walk(cleanSource("fat32"));
    const fs::VolumeGeometry& g = clean.fs->geometry();
    auto boot = vt::readFileBytes(vt::teslaCamImage("fat32").imagePath, 0, 512);
    const uint64_t fat = uint64_t(boot[14] | (boot[15] << 8)) * g.bytesPerSector;
    const uint64_t fatBytes =
        uint64_t(boot[36] | (boot[37] << 8) | (boot[38] << 16) | (uint64_t(boot[39]) << 24)) *
        g.bytesPerSector;
    auto linkSector = [&](uint64_t cluster) { return (fat + cluster * 4) / kSector * kSector; };
    std::vector<uint64_t> folderSectors;
    auto ownerOf = [&](uint64_t offset) -> const fs::FsEntry* {
        for (const auto& e : clean.entries)
            if (!e.deleted && !e.underDeletedDirectory)
                for (const auto& x : e.extents)
                    if (offset >= x.sourceOffset && offset < x.sourceOffset + x.length) return &e;
        return nullptr;
    };
    for (const auto& e : clean.entries)
        if (e.isDirectory && !e.deleted && !e.underDeletedDirectory)
            for (const auto& x : e.extents)
                for (uint64_t at = x.sourceOffset; at < x.sourceOffset + x.length; at += g.clusterSize)
                    folderSectors.push_back(linkSector(*clean.fs->clusterAt(at)));
    const fs::FsEntry* fragmented = nullptr;
    const fs::FsEntry* neighbour = nullptr;
    uint64_t sector = 0;
    for (const auto& e : clean.entries) {
        if (e.isDirectory || e.deleted || e.underDeletedDirectory || e.extents.size() < 2) continue;
        const source::Extent& run = e.extents.front();
        const uint64_t last = *clean.fs->clusterAt(run.sourceOffset + run.length - 1);
        const fs::FsEntry* next = ownerOf(run.sourceOffset + run.length);
        if (!next || next == &e) continue;
        if (std::find(folderSectors.begin(), folderSectors.end(), linkSector(last)) != folderSectors.end())
            continue;
        fragmented = &e;
        neighbour = next;
        sector = linkSector(last);
        break;
    }
    ASSERT_NE(fragmented, nullptr) << "the fixture has no fragmented clip next to another file";
    const Walked worn = walk(wornSource("fat32", {{sector, kSector}, {sector + fatBytes, kSector}}));
    const fs::FsEntry* guessed = worn.find(fragmented->path);
    ASSERT_NE(guessed, nullptr);
    EXPECT_TRUE(guessed->chainUnreadable);
    // Flagged, whichever of the two the walk met first.
    const auto& refuted = worn.result.runsTakenAsContiguousRefuted;
    EXPECT_TRUE(guessed->crossLinked ||
                std::find(refuted.begin(), refuted.end(), guessed->path) != refuted.end())
        << "its run taken as contiguous runs into " << neighbour->path;
    // The file whose clusters those are keeps them, unflagged, as does every other.
    for (const auto& e : worn.entries) {
        if (&e == guessed || e.deleted || e.underDeletedDirectory) continue;
        EXPECT_FALSE(e.crossLinked) << e.path;
    }
    const fs::FsEntry* other = worn.find(neighbour->path);
    ASSERT_NE(other, nullptr);
    if (!other->chainUnreadable) {
        EXPECT_EQ(other->extents, neighbour->extents);
    }
}

}  // namespace worn_volume_test
