// What the Windows file layers share: which file a handle has open, paths that stay valid
// past the system's old limit of 260 characters, and waiting out another program that holds
// a file for a moment.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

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
