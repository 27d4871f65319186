#include "source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include "descriptor.h"
#include "platform.h"
#include "read_to_end.h"

namespace kv2html {
namespace {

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

// The source open on file; a plain file only if only_plain_files says so.
std::optional<LoadedSource> load_from(const Descriptor& file, bool only_plain_files) {
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode) ||
        (only_plain_files && !S_ISREG(info.st_mode))) {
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
    std::optional<ReadText> text = read_to_end(
        capacity, allocate,
        [&file](char* into, std::size_t room) { return read_some(file.get(), into, room); });
    if (!text) return std::nullopt;
    const std::uint64_t block_device = S_ISBLK(info.st_mode) ? info.st_rdev : 0;
    return LoadedSource{
        std::move(text->bytes), text->length, {info.st_dev, info.st_ino, block_device}};
}

}  // namespace

std::optional<LoadedSource> load_source(const char* path) {
    return load_from(Descriptor(::open(path, O_RDONLY | O_CLOEXEC)), false);
}

std::optional<LoadedSource> load_source_at(int folder, const char* name) {
    // Never waits: should a FIFO take the file's place, it is opened without a writer and
    // refused as no plain file.
    return load_from(
        Descriptor(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), true);
}

}  // namespace kv2html
