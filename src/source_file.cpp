#include "source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "descriptor.h"
#include "platform.h"

namespace kv2html {
namespace {

// Room for the first read of anything that gives no length.
constexpr std::size_t first_capacity = 64 * 1024;

constexpr std::size_t huge_page_size = 2 << 20;

// Memory for a text of length bytes with its NUL and padding, or nullptr. A large text is put
// in huge pages where the system allows them: in pages of 4 KiB, 30 MB would take 7,500 page
// faults and as many misses of the address cache while it is scanned. The hint costs nothing
// where it is not taken.
SourceText allocate(std::size_t length) {
    const std::size_t size = padded_size(length);
    if (size < huge_page_size) return allocate_text(length);
    if (size > SIZE_MAX - huge_page_size) return nullptr;
    const std::size_t whole_pages = (size + huge_page_size - 1) / huge_page_size * huge_page_size;
    void* const bytes = std::aligned_alloc(huge_page_size, whole_pages);
    if (bytes != nullptr) platform::hint_huge_pages(bytes, whole_pages);
    return SourceText(static_cast<char*>(bytes));
}

// Reads fd to its end into memory for capacity bytes that doubles whenever it fills; returns
// the bytes, padded, and their length.
std::optional<std::pair<SourceText, std::size_t>> read_to_end(int fd, std::size_t capacity) {
    SourceText bytes = allocate(capacity);
    if (!bytes) return std::nullopt;
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            if (capacity > SIZE_MAX / 2) return std::nullopt;
            SourceText bigger = allocate(capacity * 2);
            if (!bigger) return std::nullopt;
            std::memcpy(bigger.get(), bytes.get(), size);
            bytes = std::move(bigger);
            capacity *= 2;
        }
        const ssize_t n = ::read(fd, bytes.get() + size, capacity - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    end_text(bytes.get(), size);
    return std::pair{std::move(bytes), size};
}

}  // namespace

std::optional<LoadedSource> load_source(const char* path) {
    const Descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    // A regular file's length sizes the memory so that one read takes it all, and a second,
    // which finds the end, has room for a byte more, so that it does not grow the memory.
    std::size_t capacity = first_capacity;
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        const auto length = static_cast<std::uintmax_t>(info.st_size);
        if (length >= SIZE_MAX - 1) return std::nullopt;
        capacity = static_cast<std::size_t>(length) + 1;
    }
    std::optional<std::pair<SourceText, std::size_t>> text = read_to_end(file.get(), capacity);
    if (!text) return std::nullopt;
    return LoadedSource{std::move(text->first), text->second, {info.st_dev, info.st_ino}};
}

}  // namespace kv2html
