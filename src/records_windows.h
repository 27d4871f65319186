// What Windows' file systems hand back as records of bytes: the alternate streams of a file,
// and where a symbolic link leads. Plain C++, so that the Linux build tests it too.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv2html::windows {

// The alternate data streams in records, as NtQueryInformationFile lists them for
// FileStreamInformation: each name as the system writes it (":name:$DATA"), which opens the
// stream relative to an open handle of its file. The file's contents ("::$DATA") are left
// out, and so is every record from one that does not fit.
std::vector<std::wstring> alternate_streams(std::span<const std::byte> records);

// Where the symbolic link or junction at link, a full path, leads, from the reparse data
// FSCTL_GET_REPARSE_POINT gives for it: a drive or share path; a relative target is joined to
// the link's folder (or drive, or share), its "." and ".." left for the system to resolve.
// Nothing for a reparse point of another kind, a target that is no such path, or data that
// does not fit.
std::optional<std::wstring> link_destination(std::wstring_view link,
                                             std::span<const std::byte> data);

}  // namespace kv2html::windows
