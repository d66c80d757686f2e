#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fs/exfat_file_system.h"
#include "fs/volume_detector.h"
#include "fuzz/fs_fuzz_support.h"
#include "source/memory_block_source.h"
#include "source/source_error.h"

using namespace quintrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto src = std::make_shared<source::MemoryBlockSource>(
        source::MemoryBlockSource::borrow(std::span<const uint8_t>(data, size), "fuzz"));
    fs::parseExfatBootSector(data, size);
    if (size >= 32 * 19) fs::exfatSetChecksum(data, 19, true);
    try {
        auto volume = fs::ExfatFileSystem::mount(src, 0, 0);
        fuzz::exerciseFileSystem(*volume);
    } catch (const source::SourceError&) {
    }
    try {
        auto opened = fs::openVolume(src);
        if (opened.fileSystem->type() == fs::FsType::exfat) fuzz::exerciseFileSystem(*opened.fileSystem);
    } catch (const source::SourceError&) {
    }
    return 0;
}
