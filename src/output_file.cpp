#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

namespace kv2html {
namespace {

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The descriptor a name stands for. These names lead to the process's own open descriptors,
// which may be files opened for appending or shared with other programs: they are written
// where they stand, never truncated or replaced.
std::optional<int> descriptor_named(std::string_view path) {
    constexpr std::string_view standard_names[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int fd = 0; fd < 3; ++fd) {
        if (path == standard_names[fd]) return fd;
    }
    for (const std::string_view directory : {"/dev/fd/", "/proc/self/fd/"}) {
        if (!path.starts_with(directory)) continue;
        const std::string_view number = path.substr(directory.size());
        unsigned fd = 0;
        const char* const end = number.data() + number.size();
        const auto [stop, error] = std::from_chars(number.data(), end, fd);
        if (!number.empty() && error == std::errc() && stop == end && fd <= INT_MAX) {
            return static_cast<int>(fd);
        }
    }
    return std::nullopt;
}

struct ResolvedPath {
    std::string target;             // the file the links finally name
    std::optional<int> descriptor;  // or the descriptor one of them names
};

// Follows symbolic links from path to the file they finally name, which need not exist yet,
// so that the page replaces that file and the links keep pointing at it.
ResolvedPath resolve_links(const char* path) {
    std::string target = path;
    for (int hops = 0; hops <= 40; ++hops) {
        if (const std::optional<int> fd = descriptor_named(target)) return {target, fd};
        char link[PATH_MAX];
        const ssize_t length = ::readlink(target.c_str(), link, sizeof link);
        if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) break;
        const std::string next(link, static_cast<std::size_t>(length));
        target = next.front() == '/' ? next : directory_of(target) + "/" + next;
    }
    return {target, std::nullopt};
}

bool is_file(const struct stat& info, const FileIdentity& file) {
    return info.st_dev == file.device && info.st_ino == file.inode;
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Gives the new file the owner and mode of the file it replaces. Only root may give a file
// away; anyone else keeps the page as their own, as when writing a file of their own anew.
void keep_owner_and_mode(int fd, const struct stat& replaced) {
    const bool owner_kept = ::fchown(fd, replaced.st_uid, replaced.st_gid) == 0;
    static_cast<void>(owner_kept);
    ::fchmod(fd, replaced.st_mode & 07777);
}

// Signals that end a run from outside. A run stopped by one removes its temporary file and
// then dies of that same signal, so that whoever started it sees why it ended.
constexpr int interrupting_signals[] = {SIGHUP, SIGINT, SIGTERM};

// The temporary file an interrupting signal removes; nullptr while there is none. It changes
// only while those signals are held off.
const char* volatile temp_to_remove = nullptr;

extern "C" void remove_temp_and_die(int signal_number) {
    const char* const temp = temp_to_remove;
    if (temp != nullptr) ::unlink(temp);
    ::raise(signal_number);  // the handler was reset to the default, which ends the process
}

// A signal ignored when the run started (as nohup and background jobs arrange) stays ignored.
void remove_temp_on_interrupt() {
    for (const int signal_number : interrupting_signals) {
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = remove_temp_and_die;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal_number, &action, nullptr);
    }
}

// Holds the interrupting signals off while it lives, so that the temporary file and the
// name the handler removes change together.
class InterruptsHeld {
public:
    InterruptsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal_number : interrupting_signals) sigaddset(&held, signal_number);
        ::sigprocmask(SIG_BLOCK, &held, &before_);
    }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
    ~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

// Copies what the file at path holds into fd, which it replaces from the start.
bool copy_file(const std::string& path, int fd) {
    const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return false;
    bool copied = ::ftruncate(fd, 0) == 0;
    while (copied) {
        const ssize_t n = ::sendfile(fd, from, nullptr, std::size_t{1} << 30);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            copied = n == 0;
            break;
        }
    }
    ::close(from);
    return copied;
}

}  // namespace

OutputFile::~OutputFile() {
    if (owned_ && fd_ >= 0) ::close(fd_);
    if (existing_ >= 0) ::close(existing_);
    if (!temp_path_.empty()) {
        const InterruptsHeld held;
        ::unlink(temp_path_.c_str());
        temp_to_remove = nullptr;
    }
}

OutputFailure OutputFile::open(const char* path, const FileIdentity& source) {
    const ResolvedPath resolved = resolve_links(path);
    if (resolved.descriptor) {
        const int fd = *resolved.descriptor;
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return OutputFailure::open;
        // Written from where it stands, the page would overwrite the source it is made from,
        // unless it is appended.
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && is_file(info, source) &&
            (flags & O_APPEND) == 0) {
            return OutputFailure::open;
        }
        fd_ = fd;
        return OutputFailure::none;
    }
    target_ = resolved.target;
    struct stat info {};
    if (::stat(path, &info) != 0) {
        // A name that does not exist yet is made, where a plain open would make it; a path
        // through a missing directory, a link chain too long to follow, "" and the like are
        // refused as that open would refuse them.
        if (errno != ENOENT || target_.empty() || target_.back() == '/') return OutputFailure::open;
        return start_page(path);
    }
    if (!S_ISREG(info.st_mode)) return write_in_place(path);
    // A file that may not be written is not replaced either.
    existing_ = ::open(path, O_WRONLY | O_CLOEXEC);
    if (existing_ < 0) return OutputFailure::open;
    is_source_ = is_file(info, source);
    // The links resolve to a name for another file than the one opened (they changed
    // meanwhile, or lead through /proc): the page cannot replace the file by that name.
    struct stat target_info {};
    if (::stat(target_.c_str(), &target_info) != 0 || target_info.st_dev != info.st_dev ||
        target_info.st_ino != info.st_ino) {
        return write_in_place(path);
    }
    return start_page(path, &info);
}

OutputFailure OutputFile::start_page(const char* path, const struct stat* replaced) {
    remove_temp_on_interrupt();
    std::string temp = directory_of(target_) + "/.kv2html-XXXXXX";
    int made_errno = 0;
    {
        const InterruptsHeld held;
        fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
        made_errno = errno;
        if (fd_ >= 0) {
            owned_ = true;
            temp_path_ = std::move(temp);
            temp_to_remove = temp_path_.c_str();
        }
    }
    if (fd_ < 0) {
        // No room for even an empty file: there is none for the page.
        if (made_errno == ENOSPC || made_errno == EDQUOT) return OutputFailure::write;
        return write_in_place(path);
    }
    if (replaced != nullptr) {
        keep_owner_and_mode(fd_, *replaced);
    } else {
        ::fchmod(fd_, 0666 & ~current_umask());  // what a plain create gives
    }
    return OutputFailure::none;
}

// The output is opened as a plain open would: a special file, or a file beside which no
// temporary file may be made, so that a failed write then leaves a partial page. Never the
// source, which would be lost.
OutputFailure OutputFile::write_in_place(const char* path) {
    if (is_source_) return OutputFailure::open;
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    owned_ = true;
    return fd_ >= 0 ? OutputFailure::none : OutputFailure::open;
}

OutputFailure OutputFile::commit() {
    if (!owned_) return OutputFailure::none;  // a descriptor of the caller's stays open
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) return OutputFailure::write;
    if (temp_path_.empty()) return OutputFailure::none;
    {
        const InterruptsHeld held;
        if (::rename(temp_path_.c_str(), target_.c_str()) == 0) {
            temp_to_remove = nullptr;
            temp_path_.clear();
            return OutputFailure::none;
        }
    }
    // The rename was refused, though the file may be written: a file mounted on its own, or
    // a shared directory where only a file's owner may replace it. The page is copied into
    // the file, as a plain open and write would have put it there; not into the source.
    if (existing_ < 0) return OutputFailure::write;
    if (is_source_) return OutputFailure::open;
    const bool copied = copy_file(temp_path_, existing_);
    const bool existing_closed = ::close(existing_) == 0;
    existing_ = -1;
    return copied && existing_closed ? OutputFailure::none : OutputFailure::write;
}

}  // namespace kv2html
