// Loading the source on Windows: through the system's own calls, which read the file's bytes
// exactly; the C runtime's open() would read in text mode unless told otherwise, ending the
// text at a Ctrl-Z and taking the CR of each CR LF away.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "handle_windows.h"
#include "source_file.h"
#include "text_windows.h"

namespace kv2html {
namespace {

// Room for the first read of anything that gives no length.
constexpr std::size_t first_capacity = 64 * 1024;

// ReadFile takes a 32-bit count.
constexpr std::size_t largest_read = std::size_t{1} << 30;

// Reads file to its end into memory for capacity bytes that doubles whenever it fills;
// returns the bytes, padded as loaded_text.h says, and their length.
std::optional<std::pair<SourceText, std::size_t>> read_to_end(HANDLE file, std::size_t capacity) {
    SourceText bytes = allocate_text(capacity);
    if (!bytes) return std::nullopt;
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            if (capacity > SIZE_MAX / 2) return std::nullopt;
            SourceText bigger = allocate_text(capacity * 2);
            if (!bigger) return std::nullopt;
            std::memcpy(bigger.get(), bytes.get(), size);
            bytes = std::move(bigger);
            capacity *= 2;
        }
        const std::size_t wanted = std::min(capacity - size, largest_read);
        DWORD got = 0;
        if (!::ReadFile(file, bytes.get() + size, static_cast<DWORD>(wanted), &got, nullptr)) {
            // A pipe whose writer has closed it has ended.
            if (::GetLastError() == ERROR_BROKEN_PIPE) break;
            return std::nullopt;
        }
        if (got == 0) break;
        size += got;
    }
    end_text(bytes.get(), size);
    return std::pair{std::move(bytes), size};
}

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
    std::optional<std::pair<SourceText, std::size_t>> text = read_to_end(file.get(), capacity);
    if (!text) return std::nullopt;
    return LoadedSource{std::move(text->first), text->second, identity};
}

}  // namespace kv2html
