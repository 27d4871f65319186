#include "standard_descriptors.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace kv2html {

std::optional<int> descriptor_number(std::string_view number) {
    unsigned fd = 0;
    const char* const end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, fd);
    // The system names each descriptor one way: "01" is no name of descriptor 1.
    if (number.empty() || error != std::errc() || stop != end || fd > INT_MAX ||
        (number.size() > 1 && number[0] == '0')) {
        return std::nullopt;
    }
    return static_cast<int>(fd);
}

bool is_descriptor_folder(const struct stat& folder) {
    for (const char* const path : {"/proc/self/fd", "/proc/thread-self/fd", "/dev/fd"}) {
        struct stat info {};
        if (::stat(path, &info) == 0 && info.st_dev == folder.st_dev &&
            info.st_ino == folder.st_ino) {
            return true;
        }
    }
    return false;
}

// These names lead to the process's own open descriptors, which may be files opened for
// appending or shared with other programs: they are written where they stand, never
// truncated or replaced.
std::optional<int> descriptor_named(std::string_view typed) {
    // "//" and "/./" lead where "/" does: /dev/fd/./0 is /dev/fd/0.
    std::string path;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const bool after_slash = !path.empty() && path.back() == '/';
        const bool dot_step =
            typed[i] == '.' && after_slash && (i + 1 == typed.size() || typed[i + 1] == '/');
        if (!(after_slash && typed[i] == '/') && !dot_step) path += typed[i];
    }
    constexpr std::string_view standard_names[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int fd = 0; fd < 3; ++fd) {
        if (path == standard_names[fd]) return fd;
    }
    for (const std::string_view directory : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.starts_with(directory)) {
            return descriptor_number(std::string_view(path).substr(directory.size()));
        }
    }
    return std::nullopt;
}

std::optional<ClosedStandardDescriptors> open_closed_standard_descriptors() {
    ClosedStandardDescriptors closed{};
    for (int fd = 0; fd < 3; ++fd) {
        if (closed[static_cast<std::size_t>(fd)] || ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        closed[static_cast<std::size_t>(fd)] = true;
        // The lowest free number is fd, since those below it are open.
        if (::open("/dev/null", O_RDWR) == fd) continue;
        // Without /dev/null (a bare chroot or container), the read end of an empty pipe:
        // writing it fails. A write end that lands on the next closed number stays there and
        // fills it too; that one takes writes until the pipe is full.
        int ends[2];
        if (::pipe(ends) != 0 || ends[0] != fd) return std::nullopt;
        if (ends[1] < 3) {
            closed[static_cast<std::size_t>(ends[1])] = true;
        } else {
            ::close(ends[1]);
        }
    }
    return closed;
}

}  // namespace kv2html
