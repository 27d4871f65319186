// Loading the source: the whole file in memory, padded as loaded_text.h says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "loaded_text.h"

namespace kv2html {

// Which file a source was: its device and inode; on Windows, its volume's serial number and
// its 64-bit file index.
struct FileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t block_device = 0;  // a block device's number: its nodes are one disk; else 0
};

struct LoadedSource {
    SourceText bytes;  // length bytes, the NUL and the padding
    std::size_t length;
    FileIdentity identity;
};

// The contents of the file at path, padded, or nothing if it cannot be opened, is a
// directory, cannot be read to its end, or does not fit in memory. A regular file is read in
// one read into memory sized from its length, and on to its end should it have grown or
// report no length (as files under /proc do); anything else, such as a pipe, into memory
// that grows.
std::optional<LoadedSource> load_source(const char* path);

#ifndef _WIN32
// The plain file name in the open folder folder, as load_source loads it; nothing for a link
// or anything else that is no plain file.
std::optional<LoadedSource> load_source_at(int folder, const char* name);
#endif

}  // namespace kv2html
