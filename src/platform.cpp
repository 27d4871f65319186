#include "platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__) && !defined(KV2HTML_POSIX_ONLY)
#define KV2HTML_LINUX 1
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/xattr.h>
#endif

namespace kv2html::platform {

int open_folder(int dir, const char* path) {
#if defined(O_PATH)
    // Needs no permission to read the folder, only to pass through it.
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
    constexpr int flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    return ::openat(dir, path, flags);
}

#if KV2HTML_LINUX

int open_unnamed_file(int dir, mode_t mode) {
    // Naming the file later goes through /proc; without it the file could never be named.
    if (::access("/proc/self/fd", X_OK) != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // Older kernels take O_TMPFILE for O_DIRECTORY, and say so with EISDIR.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL || errno == ENOENT)) errno = EOPNOTSUPP;
    return fd;
}

bool name_unnamed_file(int fd, int dir, const char* name) {
    // Linking the descriptor itself (AT_EMPTY_PATH) is kept for privileged processes; its
    // entry under /proc names the same file for anyone.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, link, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

bool copy_file_bytes(int from, int to) {
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::sendfile(to, from, &offset, std::size_t{1} << 30);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

namespace {

// The names of fd's extended attributes, each ended by a NUL.
std::string attribute_names(int fd) {
    std::string names;
    for (int attempt = 0; attempt < 4; ++attempt) {  // the list may grow between the calls
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size <= 0) return {};
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return names;
        }
        if (errno != ERANGE) return {};
    }
    return {};
}

std::vector<std::string_view> split_names(const std::string& names) {
    std::vector<std::string_view> list;
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        list.emplace_back(names.data() + at);
    }
    return list;
}

}  // namespace

void copy_extended_attributes(int from, int to) {
    const std::string wanted_names = attribute_names(from);
    const std::string present_names = attribute_names(to);
    const std::vector<std::string_view> wanted = split_names(wanted_names);
    // A default ACL of the folder gives a new file an access ACL the old one may lack.
    for (const std::string_view name : split_names(present_names)) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) {
            ::fremovexattr(to, name.data());
        }
    }
    std::string value;
    for (const std::string_view name : wanted) {
        const ssize_t size = ::fgetxattr(from, name.data(), nullptr, 0);
        if (size < 0) continue;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(from, name.data(), value.data(), value.size());
        // Attributes this user may not set (trusted.*, most of security.*) are left out.
        if (got >= 0) ::fsetxattr(to, name.data(), value.data(), static_cast<std::size_t>(got), 0);
    }
}

void hint_huge_pages(void* bytes, std::size_t size) { ::madvise(bytes, size, MADV_HUGEPAGE); }

#else

int open_unnamed_file(int, mode_t) {
    errno = EOPNOTSUPP;
    return -1;
}

bool name_unnamed_file(int, int, const char*) {
    errno = EOPNOTSUPP;
    return false;
}

bool copy_file_bytes(int from, int to) {
    char buffer[64 * 1024];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(from, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        offset += n;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            done += written;
        }
    }
}

void copy_extended_attributes(int, int) {}

void hint_huge_pages(void*, std::size_t) {}

#endif

}  // namespace kv2html::platform
