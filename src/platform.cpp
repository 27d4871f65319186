#include "platform.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor.h"

#if defined(__linux__) && !defined(KV2HTML_POSIX_ONLY)
#define KV2HTML_LINUX 1
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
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
    if (::statx(dir, "", AT_EMPTY_PATH, 0, &info) == 0) {
        constexpr auto keeps = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
        return (info.stx_attributes_mask & keeps) != 0 && (info.stx_attributes & keeps) != 0;
    }
    // Where statx is refused (some sandboxes refuse calls they do not know), the flags are
    // asked for as chattr asks, of the folder opened to read; where that fails too, nothing
    // tells, as fstat tells nothing on other systems.
    const int folder = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    const bool known = folder >= 0 && ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0;
    if (folder >= 0) ::close(folder);
    return known && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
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

int open_known_file(int dir, const char* name, int flags, const struct stat& known) {
    // The file is held by a descriptor that opens nothing, checked, and opened through it.
    if (::access("/proc/self/fd", X_OK) != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const int held = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) return -1;
    struct stat info {};
    int fd = -1;
    if (::fstat(held, &info) == 0) {
        if (S_ISREG(info.st_mode) && info.st_dev == known.st_dev && info.st_ino == known.st_ino) {
            char link[32];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", held);
            // The link is the one to follow.
            fd = ::open(link, flags & ~O_NOFOLLOW);
        } else {
            errno = ESTALE;
        }
    }
    const int error = errno;
    ::close(held);
    errno = error;
    return fd;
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

// The names of fd's extended attributes, each ended by a NUL; nothing if they cannot be had.
// A file system without attributes has none.
std::optional<std::string> attribute_names(int fd) {
    std::string names;
    for (int attempt = 0; attempt < 4; ++attempt) {  // the list may grow between the calls
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0 && errno == ENOTSUP) return names;
        if (size <= 0) return size == 0 ? std::optional<std::string>(names) : std::nullopt;
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return names;
        }
        if (errno != ERANGE) return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string_view> split_names(const std::string& names) {
    std::vector<std::string_view> list;
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        list.emplace_back(names.data() + at);
    }
    return list;
}

// The value of fd's attribute name; nothing if it cannot be read.
std::optional<std::string> attribute_value(int fd, const char* name) {
    for (int attempt = 0; attempt < 4; ++attempt) {  // the value may grow between the calls
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

bool copy_extended_attributes(int from, int to) {
    const std::optional<std::string> wanted_names = attribute_names(from);
    const std::optional<std::string> present_names = attribute_names(to);
    if (!wanted_names || !present_names) return false;
    const std::vector<std::string_view> wanted = split_names(*wanted_names);
    // A default ACL of the folder gives a new file an access ACL the old one may lack.
    for (const std::string_view name : split_names(*present_names)) {
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            ::fremovexattr(to, name.data()) != 0) {
            return false;
        }
    }
    for (const std::string_view name : wanted) {
        const std::optional<std::string> value = attribute_value(from, name.data());
        if (!value) return false;
        // An attribute the system gave the new file already (a security label) is not set.
        if (attribute_value(to, name.data()) != value &&
            ::fsetxattr(to, name.data(), value->data(), value->size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

namespace {

// Whether a failed ioctl says that the file system, or the system, has no such thing (an
// emulator such as qemu-user says ENOSYS of a request it does not pass on).
bool not_had() { return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS; }

// The attributes XFS keeps beside the flags, read through the same call on other file
// systems: the project that quotas count the file under, and the hints of how large its
// extents are to be, which only a file without data takes. True where there are none.
bool copy_extended_flags(int from, int to) {
    constexpr unsigned kept = FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE | FS_XFLAG_NODEFRAG |
                              FS_XFLAG_FILESTREAM | FS_XFLAG_DAX;
    struct fsxattr old_attributes {};
    struct fsxattr attributes {};
    if (::ioctl(from, FS_IOC_FSGETXATTR, &old_attributes) != 0) return not_had();
    if (::ioctl(to, FS_IOC_FSGETXATTR, &attributes) != 0) return false;
    if (attributes.fsx_projid == old_attributes.fsx_projid &&
        (attributes.fsx_xflags & kept) == (old_attributes.fsx_xflags & kept) &&
        attributes.fsx_extsize == old_attributes.fsx_extsize &&
        attributes.fsx_cowextsize == old_attributes.fsx_cowextsize) {
        return true;
    }
    attributes.fsx_projid = old_attributes.fsx_projid;
    attributes.fsx_xflags = (attributes.fsx_xflags & ~kept) | (old_attributes.fsx_xflags & kept);
    attributes.fsx_extsize = old_attributes.fsx_extsize;
    attributes.fsx_cowextsize = old_attributes.fsx_cowextsize;
    return ::ioctl(to, FS_IOC_FSSETXATTR, &attributes) == 0;
}

}  // namespace

bool copy_file_flags(int from, int to) {
    // The flags that say how a file is to be kept rather than what it is; append-only and
    // immutable files cannot be opened for writing at all.
    constexpr int kept = FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                         FS_NOCOW_FL | FS_SECRM_FL | FS_UNRM_FL | FS_JOURNAL_DATA_FL;
    int old_flags = 0;
    int new_flags = 0;
    if (::ioctl(from, FS_IOC_GETFLAGS, &old_flags) != 0) return not_had();
    if (::ioctl(to, FS_IOC_GETFLAGS, &new_flags) != 0) return false;
    if ((old_flags & kept) != (new_flags & kept)) {
        new_flags = (new_flags & ~kept) | (old_flags & kept);
        if (::ioctl(to, FS_IOC_SETFLAGS, &new_flags) != 0) return false;
    }
    return copy_extended_flags(from, to);
}

int open_memory_file() { return ::memfd_create("kv2html-page", MFD_CLOEXEC); }

namespace {

// Allocates the blocks of fd from offset on for length bytes, keeping its length.
Room allocate(int fd, off_t offset, off_t length) {
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0) return Room::reserved;
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT) return Room::no_room;
        if (errno == EOPNOTSUPP || errno == ENOSYS) return Room::not_offered;
        return Room::failed;
    }
}

// Whether fd is on a file system that writes every block written over anew (copy on write),
// so that overwriting the file's own blocks needs as many free ones.
bool copies_on_write(int fd) {
    // The magic numbers of btrfs, bcachefs and ZFS, which take 32 bits wherever f_type is
    // wider or signed.
    constexpr std::uint32_t kinds[] = {0x9123683e, 0xca451a4e, 0x2fc12fc1};
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return true;
    const auto kind = static_cast<std::uint32_t>(info.f_type);
    return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

// Whether writing over the first size bytes of fd needs no new blocks: a block of its own
// lies under each (no hole, none shared with a copy made by reflink). Leaves the offset at 0.
bool written_over_in_place(int fd, off_t size) {
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    if (::lseek(fd, 0, SEEK_SET) != 0 || hole < size) return false;
    constexpr unsigned count = 32;
    alignas(struct fiemap) unsigned char
        buffer[sizeof(struct fiemap) + count * sizeof(struct fiemap_extent)];
    auto* const map = reinterpret_cast<struct fiemap*>(buffer);
    for (off_t start = 0; start < size;) {
        std::memset(buffer, 0, sizeof buffer);
        map->fm_start = static_cast<std::uint64_t>(start);
        map->fm_length = static_cast<std::uint64_t>(size - start);
        map->fm_extent_count = count;
        if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) return false;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return true;
            start = static_cast<off_t>(extent.fe_logical + extent.fe_length);
        }
    }
    return true;
}

}  // namespace

Room reserve_room(int fd, off_t length) {
    if (length == 0) return Room::reserved;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Room::failed;
    // Blocks past the file's end, and in its holes, are reserved as they are allocated.
    const Room room = allocate(fd, 0, length);
    if (copies_on_write(fd)) {
        // No call reserves the new blocks that writing over the file's own takes: the file
        // system must have them free, and a little for its records of them, beside those
        // just allocated. Nothing reserves them: a file written meanwhile may take them.
        if (room != Room::reserved) return room;
        const auto over = static_cast<std::uint64_t>(std::min(length, info.st_size));
        const std::uint64_t needed = over + over / 16 + (std::uint64_t{1} << 20);
        // Blocks let go lately (a held page's) are free once the file system commits them.
        for (int look = 0; look < 2; ++look) {
            struct statfs space {};
            if (::fstatfs(fd, &space) != 0) return Room::failed;
            if (static_cast<std::uint64_t>(space.f_bavail) *
                    static_cast<std::uint64_t>(space.f_bsize) >=
                needed) {
                return Room::reserved;
            }
            if (look == 0 && ::syncfs(fd) != 0) return Room::failed;
        }
        return Room::no_room;
    }
    // XFS asks for the whole range before it sees which blocks the file has: where those
    // take the page's bytes, the room past the end is all the page needs.
    if (room != Room::no_room || !written_over_in_place(fd, info.st_size)) return room;
    return length <= info.st_size ? Room::reserved
                                  : allocate(fd, info.st_size, length - info.st_size);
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

int open_known_file(int, const char*, int, const struct stat&) {
    errno = EOPNOTSUPP;
    return -1;
}

bool copy_file_bytes(int from, int to) {
    char buffer[64 * 1024];
    if (::lseek(from, 0, SEEK_SET) != 0) return false;
    for (;;) {
        const std::optional<std::size_t> n = read_some(from, buffer, sizeof buffer);
        if (!n || *n == 0) return n.has_value();
        if (!write_all(to, buffer, *n)) return false;
    }
}

bool copy_extended_attributes(int, int) { return true; }

bool copy_file_flags(int, int) { return true; }

int open_memory_file() {
    // A file in the temporary folder, its name removed at once.
    const char* const folder = std::getenv("TMPDIR");
    std::string path =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/.kv2html-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd >= 0 && ::unlink(path.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

Room reserve_room(int, off_t) { return Room::not_offered; }

void hint_huge_pages(void*, std::size_t) {}

#endif

}  // namespace kv2html::platform
