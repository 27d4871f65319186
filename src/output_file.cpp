#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform.h"

namespace kv2html {
namespace {

// As many links as the system follows in one path.
constexpr int max_links = 40;

// The text of the link name in folder, or nothing.
std::optional<std::string> read_link(int folder, const char* name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) == target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

bool is_file(const struct stat& info, const FileIdentity& file) {
    return info.st_dev == file.device && info.st_ino == file.inode;
}

// Whether writing the page through fd, open with flags, would write over the source from
// where it stands. Appending to it leaves the source whole.
bool writes_over(int fd, int flags, const FileIdentity& source) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && is_file(info, source) &&
           (flags & O_APPEND) == 0;
}

// Holds off every signal that can be held while it lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, &before_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

// From the moment the page starts to replace the output to the exit, no signal stops the
// run: it either put its page in place or left the old output, and its status says which.
void hold_signals_until_exit() {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
}

// Where a file system has no files without a name, the page is written to a named temporary
// file, which every signal that would end the run removes first. It changes only while
// signals are held.
int temporary_folder = -1;
char temporary_name[32];

extern "C" void remove_temporary_and_die(int signal_number) {
    if (temporary_folder >= 0) ::unlinkat(temporary_folder, temporary_name, 0);
    ::raise(signal_number);  // the handler was reset to the default, which ends the process
}

// Signals whose default action ends the process and that a handler may catch.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS, SIGFPE,  SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGSYS, SIGPROF, SIGVTALRM,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
};

void catch_signal(int signal_number) {
    struct sigaction current {};
    // A signal ignored when the run started (as nohup and background jobs arrange) stays so.
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = remove_temporary_and_die;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
}

void remove_temporary_on_every_ending_signal() {
    for (const int signal_number : ending_signals) catch_signal(signal_number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        catch_signal(signal_number);
    }
#endif
}

// A name for a temporary file that no other run is likely to pick: ".kv2html-" and six
// letters or digits. Making the file with O_EXCL settles any clash.
std::string temporary_file_name() {
    static std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<std::uint64_t>(now.tv_nsec) ^
                 static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                 static_cast<std::uint64_t>(::getpid()) << 20) |
                1;
    }
    constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = ".kv2html-";
    for (int i = 0; i < 6; ++i) {
        state ^= state << 13;  // xorshift
        state ^= state >> 7;
        state ^= state << 17;
        name += letters[static_cast<std::size_t>(state % letters.size())];
    }
    return name;
}

// Tries make, which makes a file or a link by the name it is given, with fresh temporary
// names until one is free. Returns the name taken, or nothing with errno saying why.
template <typename Make>
std::optional<std::string> take_temporary_name(Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_file_name();
        if (make(name.c_str())) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// These names lead to the process's own open descriptors, which may be files opened for
// appending or shared with other programs: they are written where they stand, never
// truncated or replaced.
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

std::optional<ClosedStandardDescriptors> open_closed_standard_descriptors() {
    ClosedStandardDescriptors closed{};
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number is fd, since those below it are open.
        if (::open("/dev/null", O_RDWR) != fd) return std::nullopt;
        closed[static_cast<std::size_t>(fd)] = true;
    }
    return closed;
}

OutputFile::~OutputFile() { remove_temporary_file(); }

OutputFailure OutputFile::open_standard_output(const FileIdentity& source) {
    if (closed_[STDOUT_FILENO]) return OutputFailure::write;
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && writes_over(STDOUT_FILENO, flags, source)) return OutputFailure::open;
    fd_ = STDOUT_FILENO;
    return OutputFailure::none;
}

OutputFailure OutputFile::open_descriptor(int fd, const FileIdentity& source) {
    if (fd < 3 && closed_[static_cast<std::size_t>(fd)]) return OutputFailure::open;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || writes_over(fd, flags, source)) {
        return OutputFailure::open;
    }
    fd_ = fd;
    return OutputFailure::none;
}

// Follows links one at a time, each from the folder that holds it, to the file they finally
// name, which need not exist yet: the page replaces that file and the links stay as they
// were. The folder is opened once and everything after is done relative to it.
OutputFailure OutputFile::open(const char* path, const FileIdentity& source) {
    std::string text = path;
    Descriptor folder;
    for (int links = 0;; ++links) {
        if (const std::optional<int> fd = descriptor_named(text)) {
            return open_descriptor(*fd, source);
        }
        if (links > max_links) return OutputFailure::open;
        const std::size_t slash = text.rfind('/');
        const std::string folder_path = slash == std::string::npos ? "."
                                        : slash == 0               ? "/"
                                                                   : text.substr(0, slash);
        std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
        // "" and a path that ends in "/" name no file that could be written.
        if (name.empty()) return OutputFailure::open;
        // A link's text counts from the folder that holds the link.
        Descriptor next(
            platform::open_folder(folder ? folder.get() : AT_FDCWD, folder_path.c_str()));
        if (!next) return OutputFailure::open;
        folder = std::move(next);
        struct stat info {};
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // A name that does not exist yet is made, where a plain open would make it.
            if (errno != ENOENT) return OutputFailure::open;
            folder_ = std::move(folder);
            name_ = std::move(name);
            return start_page(nullptr);
        }
        if (!S_ISLNK(info.st_mode)) {
            folder_ = std::move(folder);
            name_ = std::move(name);
            return open_existing(source);
        }
        std::optional<std::string> target = read_link(folder.get(), name.c_str());
        if (!target) return OutputFailure::open;
        text = std::move(*target);
    }
}

// The existing output is opened once, without cutting it, and everything is decided on that
// descriptor: should the name now lead to another file, that file is not written.
OutputFailure OutputFile::open_existing(const FileIdentity& source) {
    // A file that may not be written is not replaced either.
    existing_ = Descriptor(
        ::openat(folder_.get(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!existing_ || ::fstat(existing_.get(), &info) != 0) return OutputFailure::open;
    if (!S_ISREG(info.st_mode)) {
        fd_ = existing_.get();
        return OutputFailure::none;
    }
    existing_is_source_ = is_file(info, source);
    return start_page(&info);
}

// Starts the page in a new file in the output's folder, which replaces the file replaced,
// if there is one, or is made anew.
OutputFailure OutputFile::start_page(const struct stat* replaced) {
    // A new page is made as a plain create makes a file, the umask or the folder's default
    // ACL deciding its mode; a page that replaces a file takes that file's metadata below.
    const mode_t mode = replaced != nullptr ? 0600 : 0666;
    page_ = Descriptor(platform::open_unnamed_file(folder_.get(), mode));
    if (!page_ && errno == EOPNOTSUPP) make_temporary_file(mode);
    if (!page_) {
        // No room for even an empty file: there is none for the page.
        if (errno == ENOSPC || errno == EDQUOT) return OutputFailure::write;
        if (replaced == nullptr) return OutputFailure::open;
        return write_in_place();
    }
    if (replaced != nullptr) {
        // Only root may give a file away; anyone else keeps the page as their own, as when
        // writing a file of their own anew.
        const bool owner_kept = ::fchown(page_.get(), replaced->st_uid, replaced->st_gid) == 0;
        static_cast<void>(owner_kept);
        ::fchmod(page_.get(), replaced->st_mode & 07777);
        platform::copy_extended_attributes(existing_.get(), page_.get());
    }
    fd_ = page_.get();
    return OutputFailure::none;
}

// Makes page_ a named temporary file in the output's folder, or leaves it closed with errno
// saying why.
void OutputFile::make_temporary_file(mode_t mode) {
    remove_temporary_on_every_ending_signal();
    const SignalsHeld held;
    std::optional<std::string> name = take_temporary_name([&](const char* candidate) {
        page_ = Descriptor(::openat(folder_.get(), candidate,
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return static_cast<bool>(page_);
    });
    if (!name) return;
    temporary_ = std::move(*name);
    std::memcpy(temporary_name, temporary_.c_str(), temporary_.size() + 1);
    temporary_folder = folder_.get();
}

// The folder takes no new file, but the output may be written: it is written in place, as a
// plain open would write it, so that a failed write leaves a partial page. Never the source,
// which would be lost.
OutputFailure OutputFile::write_in_place() {
    if (existing_is_source_ || ::ftruncate(existing_.get(), 0) != 0) return OutputFailure::open;
    fd_ = existing_.get();
    return OutputFailure::none;
}

OutputFailure OutputFile::commit() {
    if (!page_) {
        // Written in place, or through a descriptor of the caller's, which stays open.
        if (existing_ && !existing_.close()) return OutputFailure::write;
        return OutputFailure::none;
    }
    // File systems that write back on close (NFS) report a failure there. Closing a copy of
    // the descriptor asks for it while the page stays open for the copy below.
    if (const int copy = ::dup(page_.get()); copy < 0 || ::close(copy) != 0) {
        return OutputFailure::write;
    }
    hold_signals_until_exit();
    if (rename_page()) return OutputFailure::none;
    return copy_page_into_existing();
}

// Gives the finished page the output's name; false if that is refused.
bool OutputFile::rename_page() {
    if (temporary_.empty()) {
        // A new output takes its name at once; an existing one is replaced by a rename,
        // which needs the page under a name of its own for a moment.
        if (!existing_ && platform::name_unnamed_file(page_.get(), folder_.get(), name_.c_str())) {
            return true;
        }
        std::optional<std::string> name = take_temporary_name([&](const char* candidate) {
            return platform::name_unnamed_file(page_.get(), folder_.get(), candidate);
        });
        if (!name) return false;
        temporary_ = std::move(*name);
    }
    if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0) {
        remove_temporary_file();
        return false;
    }
    temporary_.clear();
    temporary_folder = -1;
    return true;
}

// The rename was refused, though the file may be written: a file mounted on its own, or a
// shared folder where only a file's owner may replace it. The page is copied into the file,
// as a plain open and write would have put it there; not into the source.
OutputFailure OutputFile::copy_page_into_existing() {
    if (!existing_) return OutputFailure::write;
    if (existing_is_source_) return OutputFailure::open;
    const bool copied = ::ftruncate(existing_.get(), 0) == 0 &&
                        platform::copy_file_bytes(page_.get(), existing_.get());
    const bool closed = existing_.close();
    return copied && closed ? OutputFailure::none : OutputFailure::write;
}

void OutputFile::remove_temporary_file() {
    if (temporary_.empty()) return;
    const SignalsHeld held;
    ::unlinkat(folder_.get(), temporary_.c_str(), 0);
    temporary_.clear();
    temporary_folder = -1;
}

}  // namespace kv2html
