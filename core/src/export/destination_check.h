#pragma once
#include <string>

namespace quintrel::exporting {

// True when a destination folder lies on the recovery source: on the same device as a raw device
// (or one of its partitions), as a mounted folder, or as the folder that holds an image file.
// A destination that does not exist yet is judged by its nearest existing parent.
// Throws std::runtime_error when the source cannot be examined.
bool destinationOnSource(const std::string& sourcePath, const std::string& destination);

// True when writing into the destination could overwrite data still to be recovered: the source is a
// raw device (deleted clips live in its free space) and the destination is on it or one of its
// partitions. Image files and mounted folders are only read as files, which new files cannot harm.
bool destinationEndangersSource(const std::string& sourcePath, const std::string& destination);

}  // namespace quintrel::exporting
