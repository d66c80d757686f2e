#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fs/fat_file_system.h"
#include "fs/volume_detector.h"
#include "fuzz/fs_fuzz_support.h"
#include "source/memory_block_source.h"
#include "source/source_error.h"

using namespace quintrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto src = std::make_shared<source::MemoryBlockSource>(
        source::MemoryBlockSource::borrow(std::span<const uint8_t>(data, size), "fuzz"));
    fs::parseFatBootSector(data, size);
    fs::findVolumes(*src);
    try {
        auto volume = fs::FatFileSystem::mount(src, 0, 0);
        fuzz::exerciseFileSystem(*volume);
    } catch (const source::SourceError&) {
    }
    try {
        auto opened = fs::openVolume(src);
        if (opened.fileSystem->type() != fs::FsType::exfat) fuzz::exerciseFileSystem(*opened.fileSystem);
    } catch (const source::SourceError&) {
    }
    return 0;
}
