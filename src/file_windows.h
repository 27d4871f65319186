// What the Windows file layers share: which file a handle has open, paths that stay valid
// past the system's old limit of 260 characters, and waiting out another program that holds
// a file for a moment.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "handle_windows.h"
#include "source_file.h"

namespace kv2html::windows {

// The identity of the file open as file: its volume's serial number and its file index.
std::optional<FileIdentity> identity_of(HANDLE file);

// The absolute form of path, written so that the system takes it past 260 characters (with
// the \\?\ prefix, which turns off the system's own tidying of the path, done here first);
// a shorter path, or one that names a device, as it was typed.
std::wstring long_path(const std::wstring& path);

// path made absolute, in the form long_path gives; nothing if the system cannot say.
std::optional<std::wstring> full_path(const std::wstring& path);

// The path of the file or folder open as file, links followed; nothing if the system cannot
// say (Wine's stops at 260 characters).
std::optional<std::wstring> final_path(HANDLE file);

// The file or folder name in the open folder folder, opened by the system's own call: relative
// to the folder, so that no path is looked up again and none is too long. access, disposition
// and options as NtCreateFile takes them (FILE_OPEN_REPARSE_POINT opens a link or junction
// itself); the handle reads and writes synchronously. folder may also be an open file, and
// name one of its streams (":name:$DATA"). An invalid handle if refused, with the error that
// GetLastError then gives.
Handle open_in_folder(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                      ULONG options);

// Whether the file open as file is a link of some kind (a symbolic link, a junction, a mount
// point) or may be one: a reparse point that names another file or whose kind the system does
// not tell. A reparse point of another kind (a file of OneDrive, a deduplicated file) is the
// file it holds.
bool is_link(HANDLE file);
bool is_link(DWORD attributes, DWORD reparse_tag);

// The source open as file, read whole as load_source reads a file; nothing if it cannot be
// read to its end, or is a folder.
std::optional<LoadedSource> load_open_source(HANDLE file);

// Whether error says that another program holds the file.
bool held_by_another(DWORD error);

// How long another program holding a file is waited for: a virus scanner or an indexer lets
// go within moments; a program that keeps the file open is reported.
inline constexpr int held_attempts = 20;
inline constexpr DWORD held_wait_ms = 50;

// Calls attempt until it succeeds or fails for another reason than a file held by another
// program, waiting a little between tries; the result of the last try, with its error.
template <typename Attempt>
bool retry_while_held(Attempt attempt) {
    for (int tries = 1;; ++tries) {
        if (attempt()) return true;
        if (tries == held_attempts || !held_by_another(::GetLastError())) return false;
        ::Sleep(held_wait_ms);
    }
}

}  // namespace kv2html::windows
