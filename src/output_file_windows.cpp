// The output on Windows. The page is written to a temporary file in the output's folder,
// marked for deletion when its last handle closes, so that the system removes it however the
// run ends: Ctrl-C, Ctrl-Break, a closed console, a killed process. Only to put the page in
// place is the mark cleared, since ReplaceFileW and the rename go by name: a process killed
// in that moment leaves the file. An existing output is replaced by ReplaceFileW, which keeps
// its ACL, attributes and streams; a new one takes its name by a rename.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "handle_windows.h"
#include "output_file.h"
#include "temporary_name.h"
#include "text_windows.h"

namespace kv2html {
namespace {

// The status a run ended by Ctrl-C or Ctrl-Break exits with, as the system's own handler
// would end it.
constexpr UINT interrupted_status = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// How long another program holding the output is waited for: a virus scanner or an indexer
// lets go within moments; a program that keeps the file open is reported.
constexpr int held_attempts = 20;
constexpr DWORD held_wait_ms = 50;

// Whether error says that another program holds the file.
bool held_by_another(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
           error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Calls attempt until it succeeds or fails for another reason than a file held by another
// program, waiting a little between tries; the result of the last try.
template <typename Attempt>
bool retry_while_held(Attempt attempt) {
    for (int tries = 1;; ++tries) {
        if (attempt()) return true;
        if (tries == held_attempts || !held_by_another(::GetLastError())) return false;
        ::Sleep(held_wait_ms);
    }
}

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

// Whether file is other; a volume that could not be told counts as other's.
bool is_file(const std::optional<FileIdentity>& file, const FileIdentity& other) {
    return file && file->inode == other.inode &&
           (file->device == other.device || file->device == 0);
}

// Whether writing through file, from where it stands, would write over the source: it is the
// source, and not at its end (where the page would follow it, as when appending).
bool writes_over(HANDLE file, const FileIdentity& source) {
    if (::GetFileType(file) != FILE_TYPE_DISK || !is_file(identity_of(file), source)) {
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

// Windows runs console handlers on a thread of its own, and the run shares no variable with
// it: whether an event ends the run at once or waits is which handler is installed, and that
// one waited is told by a kernel event object, made before any handler can set it.
HANDLE event_came() {
    static const HANDLE came = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return came;
}

// Ctrl-C, Ctrl-Break and a closing console end the run with the interrupted status, as the
// system's own handler does (Wine's ends it with 0), and so remove the temporary file.
BOOL WINAPI end_run(DWORD) { ::ExitProcess(interrupted_status); }

// While events are held, they wait. A closing console ends the process once its handlers
// return, whatever they say: this one keeps it waiting, as long as the system allows, for the
// page to be in place and the run to exit.
BOOL WINAPI hold_event(DWORD event) {
    ::SetEvent(event_came());
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        ::Sleep(INFINITE);
    }
    return TRUE;
}

// From here on console events wait; false if they cannot be told later, and so still end the
// run at once.
bool hold_console_events() {
    if (!event_came()) return false;
    ::SetConsoleCtrlHandler(hold_event, TRUE);
    ::SetConsoleCtrlHandler(end_run, FALSE);
    return true;
}

// Holds console events off while it lives; one that came meanwhile then ends the run as it
// would have ended it at once.
class ConsoleEventsHeld {
public:
    ConsoleEventsHeld() : held_(hold_console_events()) {}
    ConsoleEventsHeld(const ConsoleEventsHeld&) = delete;
    ConsoleEventsHeld& operator=(const ConsoleEventsHeld&) = delete;
    ~ConsoleEventsHeld() {
        if (!held_) return;
        // The handler called first is the one installed last: no event falls between the two.
        ::SetConsoleCtrlHandler(end_run, TRUE);
        ::SetConsoleCtrlHandler(hold_event, FALSE);
        if (::WaitForSingleObject(event_came(), 0) == WAIT_OBJECT_0) {
            ::ExitProcess(interrupted_status);
        }
    }

private:
    bool held_;
};

// A name for a temporary file, as temporary_name.h makes it, from a state seeded once.
std::wstring temporary_file_name() {
    static std::uint64_t state = 0;
    if (state == 0) {
        LARGE_INTEGER now{};
        ::QueryPerformanceCounter(&now);
        state = (static_cast<std::uint64_t>(now.QuadPart) ^
                 static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40) |
                1;
    }
    return kv2html::temporary_file_name<wchar_t>(state);
}

// The path a handle's file has, links followed; nothing if the system cannot say.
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

std::optional<std::wstring> full_path(const std::wstring& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return std::nullopt;
    std::wstring full(size, L'\0');
    const DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return std::nullopt;
    full.resize(length);
    return full;
}

}  // namespace

// Windows has no names for the process's descriptors.
std::optional<int> descriptor_named(std::string_view) { return std::nullopt; }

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
OutputFailure OutputFile::open(const char* path, const FileIdentity&) {
    const std::wstring name = windows::to_utf16(path);
    // "" and a path that ends in a separator name no file that could be written.
    if (name.empty() || name.back() == L'\\' || name.back() == L'/') return OutputFailure::open;
    windows::Handle existing;
    retry_while_held([&] {
        existing = windows::Handle(::CreateFileW(
            name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(existing);
    });
    if (!existing) {
        // A name that does not exist yet is made, where a plain open would make it.
        if (::GetLastError() != ERROR_FILE_NOT_FOUND) return OutputFailure::open;
        std::optional<std::wstring> full = full_path(name);
        if (!full) return OutputFailure::open;
        target_ = std::move(*full);
        return start_page();
    }
    // NUL, the console, a pipe: written directly.
    if (::GetFileType(existing.get()) != FILE_TYPE_DISK) {
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(existing.get()), _O_BINARY);
        if (fd_ < 0) return OutputFailure::open;
        existing.release();
        owns_fd_ = true;
        return OutputFailure::none;
    }
    // The source named as its own output is replaced as any other file: it has been read.
    std::optional<std::wstring> found = final_path(existing.get());
    if (!found) return OutputFailure::open;
    target_ = std::move(*found);
    replaces_ = true;
    return start_page();
}

// Makes the temporary file beside target_ and marks it for deletion, with console events held
// off in between, so that no moment leaves it behind.
OutputFailure OutputFile::start_page() {
    const std::size_t separator = target_.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return OutputFailure::open;
    const std::wstring folder = target_.substr(0, separator + 1);
    const ConsoleEventsHeld held;
    windows::Handle page;
    for (int attempt = 0; attempt < 100 && !page; ++attempt) {
        temporary_ = folder + temporary_file_name();
        page =
            windows::Handle(::CreateFileW(temporary_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!page && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (!page) {
        const DWORD error = ::GetLastError();
        temporary_.clear();
        // No room for even an empty file: there is none for the page.
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
            return OutputFailure::write;
        }
        return OutputFailure::open;
    }
    if (!mark_for_deletion(page.get(), true)) {
        page.reset();
        ::DeleteFileW(temporary_.c_str());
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
    // status says which.
    hold_console_events();
    return put_page_in_place();
}

// Clears the mark and closes the page, then gives it the output's name; should that fail, the
// page is deleted and the old output left as it was.
OutputFailure OutputFile::put_page_in_place() {
    const auto page = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    const bool kept = mark_for_deletion(page, false);
    // File systems that write back on close (network shares) report a failure there.
    owns_fd_ = false;
    if (!kept || ::_close(fd_) != 0) {
        ::DeleteFileW(temporary_.c_str());
        return OutputFailure::write;
    }
    bool placed = false;
    if (replaces_) {
        placed = retry_while_held([&] {
            return ::ReplaceFileW(target_.c_str(), temporary_.c_str(), nullptr,
                                  REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                                  nullptr, nullptr) != 0;
        });
        // The old output went, but the page kept its temporary name; or the old output went
        // before the page came: the page takes the name.
        const DWORD error = placed ? 0 : ::GetLastError();
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_FILE_NOT_FOUND) {
            placed = ::MoveFileExW(temporary_.c_str(), target_.c_str(), 0) != 0;
        }
    } else {
        placed = retry_while_held([&] {
            return ::MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) !=
                   0;
        });
    }
    if (!placed) {
        ::DeleteFileW(temporary_.c_str());
        return OutputFailure::write;
    }
    temporary_.clear();
    return OutputFailure::none;
}

}  // namespace kv2html
