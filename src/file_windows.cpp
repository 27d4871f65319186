#include "file_windows.h"

#include <winternl.h>

#include <cstdint>
#include <cstring>

namespace kv2html::windows {

std::optional<FileIdentity> identity_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info)) {
        return FileIdentity{info.dwVolumeSerialNumber,
                            std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
    }
    // A handle open for writing alone may lack the right to read attributes (Wine gives its
    // standard handles no more). The file's index can still be had; the volume's serial
    // number, the same 32 bits, may then read as 0.
    FILE_ID_INFO id{};
    if (!::GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) return std::nullopt;
    std::uint64_t index = 0;
    std::memcpy(&index, id.FileId.Identifier, sizeof index);
    return FileIdentity{static_cast<DWORD>(id.VolumeSerialNumber), index};
}

std::optional<std::wstring> full_path(const std::wstring& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return std::nullopt;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return std::nullopt;
    full.resize(length);
    // Names past the limit need the prefix, which takes the path exactly as it stands: the
    // full path has its "." and ".." resolved and its "/" made "\" already. 12 characters to
    // spare, as the system's limit for a folder leaves room for a name in it.
    if (full.size() >= MAX_PATH - 12 && full.rfind(LR"(\\?\)", 0) != 0 &&
        full.rfind(LR"(\\.\)", 0) != 0) {
        full.insert(0, full.rfind(LR"(\\)", 0) == 0 ? LR"(\\?\UNC)" : LR"(\\?\)");
        // \\server\share\... becomes \\?\UNC\server\share\...: one of its two "\" goes.
        if (full.rfind(LR"(\\?\UNC\\)", 0) == 0) full.erase(7, 1);
    }
    return full;
}

std::optional<std::wstring> final_path(HANDLE file) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (length == 0) return std::nullopt;
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);
    }
}

std::wstring long_path(const std::wstring& path) {
    // A relative path is as long as the current folder makes it.
    std::optional<std::wstring> full = full_path(path);
    return full && full->rfind(LR"(\\?\)", 0) == 0 && path.rfind(LR"(\\?\)", 0) != 0 ? *full : path;
}

Handle open_in_folder(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                      ULONG options) {
    UNICODE_STRING text{};
    text.Buffer = const_cast<wchar_t*>(name.data());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes{};
    // Names are looked up as Windows' own calls look them up: in any letter case.
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE file = nullptr;
    const NTSTATUS result = ::NtCreateFile(
        &file, access | SYNCHRONIZE, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(result)) {
        ::SetLastError(::RtlNtStatusToDosError(result));
        return Handle();
    }
    return Handle(file);
}

bool is_link(DWORD attributes, DWORD reparse_tag) {
    // A name surrogate stands for another file; a tag of 0 (as Wine gives a link to a folder)
    // tells nothing, and is taken for one.
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparse_tag == 0 || IsReparseTagNameSurrogate(reparse_tag));
}

bool is_link(HANDLE file) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    return !::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info) ||
           is_link(info.FileAttributes, info.ReparseTag);
}

bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

}  // namespace kv2html::windows
