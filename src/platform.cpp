#include "platform.h"

#include <fcntl.h>
#include <limits.h>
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
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/statfs.h>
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

namespace {

std::optional<std::string> link_text(int dir, const char* name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(dir, name, target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace

#if KV2HTML_LINUX

std::optional<std::string> read_link(int dir, const char* name, struct stat& info) {
    // The link itself, held open: its status and its text come from the same file.
    const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) text = link_text(fd, "");
    ::close(fd);
    return text;
}

bool on_process_file_system(int dir) {
    struct statfs info {};
    return ::fstatfs(dir, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

bool folder_keeps_names(int dir) {
    struct statx info {};
    if (::statx(dir, "", AT_EMPTY_PATH, 0, &info) != 0) return false;
    constexpr auto keeps = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (info.stx_attributes_mask & keeps) != 0 && (info.stx_attributes & keeps) != 0;
}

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

std::optional<std::string> read_link(int dir, const char* name, struct stat& info) {
    // Read between two looks at the link: a link put in its place meanwhile is another file.
    struct stat after {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
        return std::nullopt;
    }
    std::optional<std::string> text = link_text(dir, name);
    if (!text || ::fstatat(dir, name, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_dev != after.st_dev || info.st_ino != after.st_ino || info.st_uid != after.st_uid) {
        return std::nullopt;
    }
    return text;
}

bool on_process_file_system(int dir) {
    // Where the system has one, the process table is mounted at /proc.
    struct stat folder {};
    struct stat proc {};
    return ::stat("/proc", &proc) == 0 && ::fstat(dir, &folder) == 0 &&
           folder.st_dev == proc.st_dev;
}

bool folder_keeps_names([[maybe_unused]] int dir) {
#if defined(UF_APPEND) && defined(SF_APPEND)
    struct stat info {};
    constexpr auto keeps = UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE;
    return ::fstat(dir, &info) == 0 && (info.st_flags & keeps) != 0;
#else
    return false;
#endif
}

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
