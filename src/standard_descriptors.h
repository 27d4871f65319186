// The process's own descriptors: the standard three as the run found them, and the names
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N) that stand for an open descriptor.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kv2html {

// Which of the descriptors 0, 1 and 2 were closed when the run started.
using ClosedStandardDescriptors = std::array<bool, 3>;

// Opens /dev/null (or, without it, an empty pipe's end) on each of the descriptors 0, 1 and
// 2 that is closed, so that no file the run opens takes one of their numbers (a message for
// standard error would land in it). Returns which were closed, or nothing if one could not
// be filled.
std::optional<ClosedStandardDescriptors> open_closed_standard_descriptors();

// The descriptor a name such as /dev/stdout, /dev/fd/N or /proc/self/fd/N stands for, if it
// is one.
std::optional<int> descriptor_named(std::string_view path);

#ifndef _WIN32
// The descriptor a name such as "1" stands for in a folder of descriptors.
std::optional<int> descriptor_number(std::string_view number);

// Whether folder lists this process's own descriptors (/dev/fd, /proc/self/fd or the
// thread's), however the path to it was spelt.
bool is_descriptor_folder(const struct stat& folder);
#endif

}  // namespace kv2html
