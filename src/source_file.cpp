#include "source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kv2html {
namespace {

// A descriptor that is closed when it goes out of scope.
class InputFile {
public:
    explicit InputFile(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Room for the first read of anything that gives no length.
constexpr std::size_t first_capacity = 64 * 1024;

// Reads fd to its end into memory that starts at capacity bytes and doubles whenever it
// fills, keeping one byte free for the NUL.
std::optional<SourceText> read_to_end(int fd, std::size_t capacity) {
    SourceText bytes(static_cast<char*>(std::malloc(capacity)));
    if (!bytes) return std::nullopt;
    std::size_t size = 0;
    for (;;) {
        if (size + 1 == capacity) {
            if (capacity > SIZE_MAX / 2) return std::nullopt;
            char* const bigger = static_cast<char*>(std::realloc(bytes.get(), capacity * 2));
            if (bigger == nullptr) return std::nullopt;
            static_cast<void>(bytes.release());
            bytes.reset(bigger);
            capacity *= 2;
        }
        const ssize_t n = ::read(fd, bytes.get() + size, capacity - 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    bytes[size] = '\0';
    return bytes;
}

}  // namespace

std::optional<LoadedSource> load_source(const char* path) {
    const InputFile file(path);
    struct stat info {};
    if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    // A regular file's length sizes the memory so that one read takes it all, and a second,
    // which finds the end, has room for a byte more: the NUL's.
    std::size_t capacity = first_capacity;
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
        const auto length = static_cast<std::uintmax_t>(info.st_size);
        if (length >= SIZE_MAX - 1) return std::nullopt;
        capacity = static_cast<std::size_t>(length) + 2;
    }
    std::optional<SourceText> bytes = read_to_end(file.fd(), capacity);
    if (!bytes) return std::nullopt;
    return LoadedSource{std::move(*bytes), {info.st_dev, info.st_ino}};
}

}  // namespace kv2html
