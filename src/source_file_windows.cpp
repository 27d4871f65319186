// Loading the source on Windows: through the system's own calls, which read the file's bytes
// exactly; the C runtime's open() would read in text mode unless told otherwise, ending the
// text at a Ctrl-Z and taking the CR of each CR LF away.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "file_windows.h"
#include "handle_windows.h"
#include "read_to_end.h"
#include "source_file.h"
#include "text_windows.h"

namespace kv2html {
namespace {

// ReadFile takes a 32-bit count.
constexpr std::size_t largest_read = std::size_t{1} << 30;

}  // namespace

std::optional<LoadedSource> load_source(const char* path) {
    if (std::string_view(path) == "/dev/stdin") {
        // Standard input, read through its handle: in binary, as any file. It stays open.
        return windows::load_open_source(reinterpret_cast<HANDLE>(::_get_osfhandle(0)));
    }
    // Others may go on reading, writing, renaming or deleting the file meanwhile, as on
    // Linux. One that holds it for a moment is waited for, as for the output.
    const std::wstring name = windows::long_path(windows::to_utf16(path));
    windows::Handle opened;
    windows::retry_while_held([&] {
        opened = windows::Handle(::CreateFileW(
            name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        return static_cast<bool>(opened);
    });
    return windows::load_open_source(opened.get());
}

}  // namespace kv2html

namespace kv2html::windows {

std::optional<LoadedSource> load_open_source(HANDLE file) {
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    FileIdentity identity{};
    std::size_t capacity = first_capacity;
    // A file on disk has an identity and a length; a pipe, the console or NUL has neither.
    if (::GetFileType(file) == FILE_TYPE_DISK) {
        FILE_STANDARD_INFO info{};
        const std::optional<FileIdentity> found = identity_of(file);
        if (!found || !::GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) ||
            info.Directory) {
            return std::nullopt;
        }
        identity = *found;
        // The length sizes the memory so that one read takes it all, and a second, which finds
        // the end, has room for a byte more, so that it does not grow the memory.
        const auto length = static_cast<std::uint64_t>(info.EndOfFile.QuadPart);
        if (length >= SIZE_MAX - 1) return std::nullopt;
        if (length > 0) capacity = static_cast<std::size_t>(length) + 1;
    }
    std::optional<ReadText> text =
        read_to_end(capacity, allocate_text,
                    [file](char* into, std::size_t room) -> std::optional<std::size_t> {
                        DWORD got = 0;
                        if (::ReadFile(file, into, static_cast<DWORD>(std::min(room, largest_read)),
                                       &got, nullptr)) {
                            return got;
                        }
                        // A pipe whose writer has closed it has ended.
                        if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
                        return std::nullopt;
                    });
    if (!text) return std::nullopt;
    return LoadedSource{std::move(text->bytes), text->length, identity};
}

}  // namespace kv2html::windows
