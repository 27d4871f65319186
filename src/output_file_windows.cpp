// The output on Windows. The page is written to a temporary file in the output's folder,
// marked for deletion when its last handle closes, so that the system removes it however the
// run ends: Ctrl-C, Ctrl-Break, a closed console, a killed process. To put the page in place
// the mark is cleared and the open file renamed over the output in one step, so that the
// output's name always holds the old file or the page: a process killed between the two
// leaves the temporary file beside the old output. What Windows' ReplaceFileW would carry
// over from the old file is copied to the page first: its attributes, creation time and ACL,
// and, once the mark is cleared, its alternate streams (ReplaceFileW itself deletes the old
// file before it moves the page in).
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "console_windows.h"
#include "file_windows.h"
#include "handle_windows.h"
#include "output_file.h"
#include "records_windows.h"
#include "temporary_name.h"
#include "text_windows.h"

#ifdef KV2HTML_FAULT_HOOKS
#include "forced_faults_windows.h"
#endif

namespace kv2html {
namespace {

using windows::final_path;
using windows::identity_of;
using windows::retry_while_held;

// Whether file is other; a volume that could not be told counts as other's.
bool is_file(const std::optional<FileIdentity>& file, const FileIdentity& other) {
    return file && file->inode == other.inode &&
           (file->device == other.device || file->device == 0);
}

// Whether file was opened to append only: every write then lands at the file's end, wherever
// its position stands, as with cmd's >>.
bool appends_only(HANDLE file) {
    struct {
        ACCESS_MASK access;
    } info{};  // FILE_ACCESS_INFORMATION
    IO_STATUS_BLOCK status{};
    constexpr auto access_information = static_cast<FILE_INFORMATION_CLASS>(8);
    return NT_SUCCESS(
               ::NtQueryInformationFile(file, &status, &info, sizeof info, access_information)) &&
           (info.access & FILE_APPEND_DATA) != 0 && (info.access & FILE_WRITE_DATA) == 0;
}

// Whether writing through file, from where it stands, would write over the source: it is the
// source, and not at its end (where the page would follow it, as when appending).
bool writes_over(HANDLE file, const FileIdentity& source) {
    if (::GetFileType(file) != FILE_TYPE_DISK || !is_file(identity_of(file), source) ||
        appends_only(file)) {
        return false;
    }
    LARGE_INTEGER position{}, size{};
    const LARGE_INTEGER none{};
    return !::SetFilePointerEx(file, none, &position, FILE_CURRENT) ||
           !::GetFileSizeEx(file, &size) || position.QuadPart < size.QuadPart;
}

// Marks file for deletion when its last handle closes, or clears the mark; false if refused.
bool mark_for_deletion(HANDLE file, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                        sizeof disposition) != 0;
}

// A name for a temporary file, as temporary_name.h makes it, from a state seeded once.
std::wstring temporary_file_name() {
    // One state a thread, which its id tells apart from another thread's.
    thread_local std::uint64_t state = 0;
    if (state == 0) {
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        state = (static_cast<std::uint64_t>(now.QuadPart) ^
                 static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40 ^
                 static_cast<std::uint64_t>(::GetCurrentThreadId()) << 20) |
                1;
    }
    return kv2html::temporary_file_name<wchar_t>(state);
}

// The folder of path, with its last separator; "" if it has none.
std::wstring folder_of(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

// The full path of name, should it name file itself rather than a link to it: where the
// system cannot tell a final path (Wine's stops at 260 characters), the path the user typed
// serves, once it is known to lead to no link.
std::optional<std::wstring> unlinked_path(const std::wstring& name, HANDLE file) {
    const windows::Handle itself(::CreateFileW(
        name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
        nullptr));
    if (!itself) return std::nullopt;
    const std::optional<FileIdentity> named = identity_of(itself.get());
    const std::optional<FileIdentity> opened = identity_of(file);
    if (!named || !opened || named->device != opened->device || named->inode != opened->inode) {
        return std::nullopt;
    }
    return windows::full_path(name);
}

// Where a plain open of name (OPEN_ALWAYS or CREATE_ALWAYS) would make the file when none
// opens there: at name, or, where name is a symbolic link whose file does not exist, where
// the link leads, through links to links as the system follows them. Nothing where the
// system would follow the link no further.
std::optional<std::wstring> made_by_open(const std::wstring& name) {
    std::optional<std::wstring> path = windows::full_path(name);
    for (int links = 0; path && links < 63; ++links) {  // the system's own limit
        const windows::Handle link(::CreateFileW(
            path->c_str(), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        // Nothing there, or a file made there meanwhile, which the page then replaces.
        if (!link || !windows::is_link(link.get())) return path;
        std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
        DWORD length = 0;
        if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                               static_cast<DWORD>(data.size()), &length, nullptr)) {
            return std::nullopt;
        }
        data.resize(length);
        // A relative link leads from the folder the link is really in, past any link to it.
        const std::optional<std::wstring> at = final_path(link.get());
        const std::optional<std::wstring> destination =
            windows::link_destination(at ? *at : *path, data);
        path = destination ? windows::full_path(*destination) : std::nullopt;
    }
    return std::nullopt;
}

// Copies what is left to read of from into to; false if either call fails.
bool copy_contents(HANDLE from, HANDLE to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0, put = 0;
        if (!::ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            return false;
        }
        if (got == 0) return true;
        if (!::WriteFile(to, buffer.data(), got, &put, nullptr) || put != got) return false;
    }
}

// Whether the DACL of the page, as the system gave it, is already acl, with control's
// protection from inheritance: then setting it would change nothing on Windows. Wine makes a
// file's DACL from its Unix mode and a mode from a DACL it is given, which takes the mode
// from 0644 to 0775: a page whose mode was the old file's keeps it so.
bool has_dacl(HANDLE page, const ACL* acl, SECURITY_DESCRIPTOR_CONTROL control) {
    PACL own = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(page, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &own,
                          nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL own_control = 0;
    DWORD revision = 0;
    bool same = ::GetSecurityDescriptorControl(descriptor, &own_control, &revision) &&
                ((own_control ^ control) & SE_DACL_PROTECTED) == 0 &&
                (own == nullptr) == (acl == nullptr);
    if (same && acl != nullptr) {
        same = own->AceCount == acl->AceCount;
        for (DWORD i = 0; same && i < acl->AceCount; ++i) {
            void* mine = nullptr;
            void* theirs = nullptr;
            same = ::GetAce(own, i, &mine) && ::GetAce(const_cast<ACL*>(acl), i, &theirs) &&
                   static_cast<ACE_HEADER*>(mine)->AceSize ==
                       static_cast<ACE_HEADER*>(theirs)->AceSize &&
                   std::memcmp(mine, theirs, static_cast<ACE_HEADER*>(mine)->AceSize) == 0;
        }
    }
    ::LocalFree(descriptor);
    return same;
}

// Gives the page what ReplaceFileW carries over from the file it replaces, open as old, but
// its alternate streams: its attributes and creation time, its ACL (inherited or its own). As
// ReplaceFileW told to ignore them, what cannot be read or set (a file system without ACLs)
// is left as the page has it.
void carry_over(HANDLE old, HANDLE page) {
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic)) {
        FILE_BASIC_INFO kept{};  // a time of 0 leaves the page's own
        kept.CreationTime = basic.CreationTime;
        kept.FileAttributes =
            basic.FileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        if (kept.FileAttributes == 0) kept.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(page, FileBasicInfo, &kept, sizeof kept);
    }
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(old, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                          nullptr, &descriptor) == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(descriptor, &control, &revision);
        if (!has_dacl(page, acl, control)) {
            const SECURITY_INFORMATION which =
                DACL_SECURITY_INFORMATION |
                ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                    : UNPROTECTED_DACL_SECURITY_INFORMATION);
            ::SetSecurityInfo(page, SE_FILE_OBJECT, which, nullptr, nullptr, acl, nullptr);
        }
        ::LocalFree(descriptor);
    }
}

// Copies the alternate streams of old to page, each opened relative to its file's handle, so
// that no path is needed. The page must not be marked for deletion: no stream of a file so
// marked opens. As ReplaceFileW told to ignore them, streams that cannot be listed, read or
// made (a file system without them) are left.
void carry_streams(HANDLE old, HANDLE page) {
    std::vector<std::byte> records(4096);
    for (;;) {
        IO_STATUS_BLOCK status{};
        constexpr auto stream_information = static_cast<FILE_INFORMATION_CLASS>(22);
        const NTSTATUS result = ::NtQueryInformationFile(
            old, &status, records.data(), static_cast<ULONG>(records.size()), stream_information);
        if (NT_SUCCESS(result)) {
            records.resize(status.Information);
            break;
        }
        // STATUS_BUFFER_OVERFLOW and STATUS_BUFFER_TOO_SMALL: more than fits.
        if ((result != static_cast<NTSTATUS>(0x80000005L) &&
             result != static_cast<NTSTATUS>(0xC0000023L)) ||
            records.size() >= 1024 * 1024) {
            return;
        }
        records.resize(records.size() * 4);
    }
    for (const std::wstring& stream : windows::alternate_streams(records)) {
        const windows::Handle from =
            windows::open_in_folder(old, stream, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
        const windows::Handle to = windows::open_in_folder(
            page, stream, GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE);
        if (from && to) copy_contents(from.get(), to.get());
    }
}

// The rename of rename_over, relative to an open folder: handed to the system as it is, as
// Windows' own call would take the name for a path from the current folder (Wine's does).
bool rename_in_folder(HANDLE file, FILE_RENAME_INFO* info, ULONG size) {
    IO_STATUS_BLOCK status{};
    // FileRenameInformationEx, which mingw-w64's enumeration leaves out (and past its range).
    const auto rename_information_ex = std::bit_cast<FILE_INFORMATION_CLASS>(65);
    NTSTATUS result = ::NtSetInformationFile(file, &status, info, size, rename_information_ex);
    // As below: no POSIX semantics on the system or the file system (Wine 8 knows none).
    if (result == static_cast<NTSTATUS>(0xC0000003L) ||  // STATUS_INVALID_INFO_CLASS
        result == static_cast<NTSTATUS>(0xC0000002L) ||  // STATUS_NOT_IMPLEMENTED
        result == static_cast<NTSTATUS>(0xC000000DL) ||  // STATUS_INVALID_PARAMETER
        result == static_cast<NTSTATUS>(0xC00000BBL)) {  // STATUS_NOT_SUPPORTED
        info->Flags = 0;
        info->ReplaceIfExists = TRUE;
        result = ::NtSetInformationFile(file, &status, info, size, FileRenameInformation);
    }
    if (NT_SUCCESS(result)) return true;
    ::SetLastError(::RtlNtStatusToDosError(result));
    return false;
}

// Renames the open file over target (a name in folder, or without one a full path) in one
// step, so that target always names either file; false, with the system's error, if
// refused. Where the system has them, POSIX semantics let the rename replace a file that
// others have open with leave to delete it.
bool rename_over(HANDLE file, HANDLE folder, const std::wstring& target) {
    const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::vector<std::byte> storage(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->RootDirectory = folder;
    info->FileNameLength = name_bytes;
    std::memcpy(info->FileName, target.data(), name_bytes);
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    const auto size = static_cast<DWORD>(storage.size());
    if (folder != nullptr) return rename_in_folder(file, info, size);
    // FileRenameInfoEx, which mingw-w64's header leaves out for want of a version check.
    constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    if (::SetFileInformationByHandle(file, rename_info_ex, info, size)) return true;
    // A system before Windows 10 (1709) or Wine knows no FileRenameInfoEx, a file system
    // without POSIX semantics (FAT) does not take them: the plain rename, still one step.
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
        error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED) {
        return false;
    }
    info->Flags = 0;
    info->ReplaceIfExists = TRUE;
    return ::SetFileInformationByHandle(file, FileRenameInfo, info, size) != 0;
}

// The existing file name in folder (itself, not what a link there names), or at the full
// path name without a folder, opened for access.
windows::Handle open_named(HANDLE folder, const std::wstring& name, ACCESS_MASK access) {
    if (folder != nullptr) {
        return windows::open_in_folder(folder, name, access, FILE_OPEN, FILE_OPEN_REPARSE_POINT);
    }
    return windows::Handle(::CreateFileW(name.c_str(), access,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
}

// The folder that names are looked up in, or nullptr where names are full paths.
HANDLE root_of(const windows::Handle& folder) { return folder ? folder.get() : nullptr; }

// path as a user types it: without the \\?\ that a final path carries, where the path is
// short enough to do without it.
std::wstring shown(std::wstring path) {
    if (path.size() < MAX_PATH + 4) {
        if (path.rfind(LR"(\\?\UNC\)", 0) == 0) {
            path.replace(0, 8, LR"(\\)");
        } else if (path.rfind(LR"(\\?\)", 0) == 0) {
            path.erase(0, 4);
        }
    }
    return path;
}

}  // namespace

// Windows has no names for the process's descriptors; /dev/stdin is standard input, which
// the README's way of reading a pipe names.
std::optional<int> descriptor_named(std::string_view path) {
    if (path == "/dev/stdin") return 0;
    return std::nullopt;
}

// A standard handle the run was started without is given NUL, so that no file the run opens
// takes its number in the C runtime, where a message for standard error would land in it.
std::optional<ClosedStandardDescriptors> open_closed_standard_descriptors() {
    ClosedStandardDescriptors closed{};
    for (int fd = 0; fd < 3; ++fd) {
        const intptr_t handle = ::_get_osfhandle(fd);
        if (handle != -1 && handle != -2 && ::GetFileType(reinterpret_cast<HANDLE>(handle)) != 0) {
            continue;
        }
        const int null = ::_open("NUL", _O_RDWR | _O_BINARY);
        if (null < 0) return std::nullopt;
        if (null != fd) {
            const bool taken = ::_dup2(null, fd) == 0;
            ::_close(null);
            if (!taken) return std::nullopt;
        }
        if (fd == 2) {
            ::SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
        }
        closed[static_cast<std::size_t>(fd)] = true;
    }
    return closed;
}

OutputFile::~OutputFile() {
    // The temporary file is marked: closing it removes it.
    if (owns_fd_) ::_close(fd_);
}

// Standard output takes the page's bytes as they are: in the C runtime's text mode, each LF
// would reach it as CR LF.
OutputFailure OutputFile::open_standard_output(const FileIdentity& source) {
    if (closed_[1]) return OutputFailure::write;
    ::_setmode(1, _O_BINARY);
    if (writes_over(reinterpret_cast<HANDLE>(::_get_osfhandle(1)), source)) {
        return OutputFailure::open;
    }
    fd_ = 1;
    return OutputFailure::none;
}

// The output is opened once as it is, which follows links and tells a file from a device and
// a file that may be written from one that may not; the page then goes to a temporary file
// beside the file found.
OutputFailure OutputFile::open(const char* path, const FileIdentity& source) {
    const std::wstring name = windows::long_path(windows::to_utf16(path));
    // "" and a path that ends in a separator name no file that could be written.
    if (name.empty() || name.back() == L'\\' || name.back() == L'/') return OutputFailure::open;
    windows::Handle existing;
    retry_while_held([&] {
        // Its attributes read too: how many names it has.
        existing =
            windows::Handle(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(existing);
    });
    // The page is a temporary file with a name, which no folder here keeps.
    OutputFacts facts{.unnamed_files = false};
    if (!existing) {
        // A name that does not exist yet is made, where a plain open would make it.
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) return OutputFailure::open;
        if (decide_output(facts) != OutputWay::new_file) return OutputFailure::open;
        std::optional<std::wstring> made = made_by_open(name);
        if (!made) return OutputFailure::open;
        target_ = std::move(*made);
        return start_page(folder_of(target_));
    }
    // NUL, the console, a pipe are streams; a file has a count of its names. The source named
    // as its own output is replaced as any other file: it has been read.
    facts.kind =
        ::GetFileType(existing.get()) == FILE_TYPE_DISK ? OutputKind::regular : OutputKind::stream;
    if (facts.kind == OutputKind::regular) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(existing.get(), &info)) facts.links = info.nNumberOfLinks;
        facts.is_source = is_file(identity_of(existing.get()), source);
    }
    OutputWay way = decide_output(facts);
    if (way == OutputWay::refuse) return OutputFailure::open;
    if (way == OutputWay::through_descriptor) {
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(existing.get()), _O_BINARY);
        if (fd_ < 0) return OutputFailure::open;
        existing.release();
        owns_fd_ = true;
        return OutputFailure::none;
    }
    std::optional<std::wstring> found = final_path(existing.get());
    if (!found) found = unlinked_path(name, existing.get());
    if (!found) return OutputFailure::open;
    target_ = std::move(*found);
    replaces_ = true;
    if (way == OutputWay::replace) {
        DWORD refused = 0;
        const OutputFailure started = start_page(folder_of(target_), &refused);
        if (started != OutputFailure::open || refused != ERROR_ACCESS_DENIED) return started;
        // A folder that takes no new file (no leave to add one, a read-only share).
        facts.folder_takes_new_file = false;
        way = decide_output(facts);
        if (way != OutputWay::write_into) return OutputFailure::open;
    }
    // The page is written into the existing file, as a plain open would, once it is whole,
    // and waits meanwhile in the user's temporary folder.
    std::wstring temporary_folder(MAX_PATH + 1, L'\0');
    const DWORD length =
        ::GetTempPathW(static_cast<DWORD>(temporary_folder.size()), temporary_folder.data());
    if (length == 0 || length > temporary_folder.size()) return OutputFailure::open;
    temporary_folder.resize(length);
    if (const OutputFailure held = start_page(temporary_folder); held != OutputFailure::none) {
        return held;
    }
    written_into_ = std::move(existing);
    return OutputFailure::none;
}

// The site builder's way in: the folder is open already, and every name is looked up in it.
// Only a plain file that may be written, or none, is replaced; the page waits beside it.
OutputFailure OutputFile::open_in(HANDLE folder, std::wstring name, const FileIdentity&) {
    HANDLE copy = nullptr;
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos ||
        !::DuplicateHandle(::GetCurrentProcess(), folder, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return OutputFailure::open;
    }
    folder_ = windows::Handle(copy);
    target_ = std::move(name);
    windows::Handle existing;
    retry_while_held([&] {
        existing = open_named(root_of(folder_), target_, FILE_READ_ATTRIBUTES);
        return static_cast<bool>(existing);
    });
    OutputFacts facts{.only_plain_file = true, .unnamed_files = false};
    if (!existing) {
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) return OutputFailure::open;
        return decide_output(facts) == OutputWay::new_file ? start_page(L"") : OutputFailure::open;
    }
    // A link, a folder or a read-only file is not the caller's to write, as a plain open
    // would refuse the last. (The source itself may be replaced: it has been read.)
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(existing.get(), FileBasicInfo, &info, sizeof info)) {
        return OutputFailure::open;
    }
    facts.kind =
        windows::is_link(existing.get()) || (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
            ? OutputKind::other
        : ::GetFileType(existing.get()) != FILE_TYPE_DISK ? OutputKind::stream
                                                          : OutputKind::regular;
    facts.writable = (info.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    if (decide_output(facts) != OutputWay::replace) return OutputFailure::open;
    replaces_ = true;
    return start_page(L"");
}

// Makes the temporary file in folder (or, opened by open_in, in folder_) and marks it for
// deletion, with console events held off in between where the output holds them, so that no
// moment leaves it behind. Where the folder refuses the file, refused, if given, receives the
// system's error.
OutputFailure OutputFile::start_page(const std::wstring& folder, DWORD* refused) {
    if (folder.empty() && !folder_) return OutputFailure::open;
    std::optional<windows::ConsoleEventsHeld> held;
    if (signals_ == Signals::held_to_exit) held.emplace();
    windows::Handle page;
#ifdef KV2HTML_FAULT_HOOKS
    // The output's folder takes no new file.
    if (refused && windows::forced_fault("no-new-file")) {
        *refused = ERROR_ACCESS_DENIED;
        return OutputFailure::open;
    }
#endif
    constexpr ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC;
    for (int attempt = 0; attempt < 100 && !page; ++attempt) {
        temporary_ = folder + temporary_file_name();
        page = folder_ ? windows::open_in_folder(folder_.get(), temporary_, access, FILE_CREATE,
                                                 FILE_NON_DIRECTORY_FILE)
                       : windows::Handle(
                             ::CreateFileW(temporary_.c_str(), access,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!page && ::GetLastError() != ERROR_FILE_EXISTS &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (!page) {
        const DWORD error = ::GetLastError();
        if (refused) *refused = error;
        temporary_.clear();
        // No room for even an empty file: there is none for the page.
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
            return OutputFailure::write;
        }
        return OutputFailure::open;
    }
    if (!mark_for_deletion(page.get(), true)) {
        page.reset();
        if (folder_) {
            windows::open_in_folder(folder_.get(), temporary_, DELETE, FILE_OPEN,
                                    FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE);
        } else {
            ::DeleteFileW(temporary_.c_str());
        }
        temporary_.clear();
        return OutputFailure::write;
    }
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(page.get()), _O_BINARY);
    if (fd_ < 0) return OutputFailure::write;  // page closes, and the file goes
    page.release();
    owns_fd_ = true;
    return OutputFailure::none;
}

OutputFailure OutputFile::commit() {
    if (!owns_fd_) return OutputFailure::none;  // standard output stays open
    if (temporary_.empty()) {
        owns_fd_ = false;
        return ::_close(fd_) == 0 ? OutputFailure::none : OutputFailure::write;
    }
    // From here the run completes: it puts its page in place or leaves the old output, and its
    // status says which. (A caller that holds console events decides that itself.)
    if (signals_ == Signals::held_to_exit) windows::hold_console_events();
    return written_into_ ? write_into_existing() : put_page_in_place();
}

// Copies the whole page into the existing output and cuts it to the page's length. The room
// comes first: a disk that cannot hold the page leaves the old output whole. A file system
// that reserves no room (FAT, Wine before 9) is written as a plain write would.
OutputFailure OutputFile::write_into_existing() {
    const auto page = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    const HANDLE existing = written_into_.get();
    LARGE_INTEGER page_size{}, old_size{};
    if (!::GetFileSizeEx(page, &page_size) || !::GetFileSizeEx(existing, &old_size)) {
        return OutputFailure::write;
    }
    if (page_size.QuadPart > old_size.QuadPart) {
        FILE_ALLOCATION_INFO room{};
        room.AllocationSize = page_size;
        if (!::SetFileInformationByHandle(existing, FileAllocationInfo, &room, sizeof room)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
                error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED) {
                return OutputFailure::write;
            }
        }
    }
    const LARGE_INTEGER start{};
    if (!::SetFilePointerEx(page, start, nullptr, FILE_BEGIN) ||
        !::SetFilePointerEx(existing, start, nullptr, FILE_BEGIN) ||
        !copy_contents(page, existing) || !::SetEndOfFile(existing)) {
        return OutputFailure::write;
    }
    written_into_.reset();
    return OutputFailure::none;  // the page's temporary file goes with its handle
}

// Gives the page what the old output had, clears its mark and renames it over the output.
// Should the rename fail with the output's name still taken, the page goes and the old output
// stays; should the name have been left empty, the page is never deleted: it takes the name,
// or stays under its temporary name, which the message gives.
OutputFailure OutputFile::put_page_in_place() {
    const auto page = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    windows::Handle old;
    if (replaces_) {
        old = open_named(root_of(folder_), target_, GENERIC_READ | READ_CONTROL);
        if (old) carry_over(old.get(), page);
    }
    // A file system that writes back late (a network share) reports its failures when the file
    // is flushed: before the page takes the name.
    FILE_REMOTE_PROTOCOL_INFO remote{};
    const bool flushed =
        !::GetFileInformationByHandleEx(page, FileRemoteProtocolInfo, &remote, sizeof remote) ||
        ::FlushFileBuffers(page);
    if (!flushed || !mark_for_deletion(page, false)) return OutputFailure::write;  // page goes
    // The streams, now that they can be made; the old file is let go before the rename, which
    // a file open here could refuse.
    if (old) carry_streams(old.get(), page);
    old.reset();
    bool placed = retry_while_held([&] {
        if (rename_over(page, root_of(folder_), target_)) return true;
        // An output another program holds without leave to delete it refuses the rename as
        // access denied, as a read-only one does: opening it to delete tells the two apart.
        if (::GetLastError() == ERROR_ACCESS_DENIED) {
            const windows::Handle probe = open_named(root_of(folder_), target_, DELETE);
            if (!probe) return false;  // its error tells
            ::SetLastError(ERROR_ACCESS_DENIED);
        }
        return false;
    });
#ifdef KV2HTML_FAULT_HOOKS
    if (placed && windows::forced_fault("rename")) {
        // As if the rename had taken the old output away and not moved the page in.
        rename_over(page, root_of(folder_), temporary_);
        ::SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
        placed = false;
    }
#endif
    if (!placed) {
        // Whether the output's name still holds a file, which the page may then leave alone.
        const DWORD error = !open_named(root_of(folder_), target_, FILE_READ_ATTRIBUTES)
                                ? ::GetLastError()
                                : ERROR_SUCCESS;
        if (error == ERROR_SUCCESS || (!replaces_ && error == ERROR_FILE_NOT_FOUND)) {
            mark_for_deletion(page, true);
            ::_close(fd_);
            owns_fd_ = false;
            return OutputFailure::write;
        }
        // The old output went: the page takes its name, or stays where it is.
        placed = rename_over(page, root_of(folder_), target_);
#ifdef KV2HTML_FAULT_HOOKS
        if (placed && windows::forced_fault("rename-twice")) {
            placed = !rename_over(page, root_of(folder_), temporary_);
        }
#endif
    }
    owns_fd_ = false;
    ::_close(fd_);
    if (!placed) {
        std::optional<std::wstring> folder = folder_ ? final_path(folder_.get()) : std::nullopt;
        kept_page_ =
            windows::to_utf8(folder ? shown(*folder + L'\\' + temporary_) : shown(temporary_));
        return OutputFailure::kept;
    }
    temporary_.clear();
    return OutputFailure::none;
}

}  // namespace kv2html
