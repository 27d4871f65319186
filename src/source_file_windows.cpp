// Loading the source on Windows: through the system's own calls, which read the file's bytes
// exactly; the C runtime's open() would read in text mode unless told otherwise, ending the
// text at a Ctrl-Z and taking the CR of each CR LF away.
#include <windows.h>

#include <algorithm>
#include <cstddef>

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
    // Others may go on reading, writing, renaming or deleting the file meanwhile, as on Linux.
    const windows::Handle file(::CreateFileW(windows::to_utf16(path).c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                             nullptr));
    if (!file) return std::nullopt;
    FileIdentity identity{};
    std::size_t capacity = first_capacity;
    // A file on disk has an identity and a length; a pipe, the console or NUL has neither.
    if (::GetFileType(file.get()) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return std::nullopt;
        }
        identity = {info.dwVolumeSerialNumber,
                    std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
        // The length sizes the memory so that one read takes it all, and a second, which finds
        // the end, has room for a byte more, so that it does not grow the memory.
        const std::uint64_t length = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
        if (length >= SIZE_MAX - 1) return std::nullopt;
        if (length > 0) capacity = static_cast<std::size_t>(length) + 1;
    }
    std::optional<ReadText> text = read_to_end(
        capacity, allocate_text,
        [&file](char* into, std::size_t room) -> std::optional<std::size_t> {
            DWORD got = 0;
            if (::ReadFile(file.get(), into, static_cast<DWORD>(std::min(room, largest_read)), &got,
                           nullptr)) {
                return got;
            }
            // A pipe whose writer has closed it has ended.
            if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
            return std::nullopt;
        });
    if (!text) return std::nullopt;
    return LoadedSource{std::move(text->bytes), text->length, identity};
}

}  // namespace kv2html
