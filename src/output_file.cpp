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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform.h"
#include "temporary_name.h"

namespace kv2html {
namespace {

// As many links as the system follows in one path.
constexpr int max_links = 40;

// Whether info is the source's file: the same inode, or the same block device through
// another node.
bool is_source(const struct stat& info, const FileIdentity& source) {
    return (info.st_dev == source.device && info.st_ino == source.inode) ||
           (S_ISBLK(info.st_mode) && source.block_device != 0 &&
            info.st_rdev == source.block_device);
}

// A stream takes bytes as they come and gives no old ones back: writing it loses no source.
bool is_stream(const struct stat& info) {
    return S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How far the system guards sticky folders that others may write, where the kernel follows
// names itself: 0 not at all, 1 folders everyone may write, 2 those the group may write too.
// Where the setting cannot be read, 2, the strictest.
int protection_level(const char* setting) {
    const Descriptor file(::open(setting, O_RDONLY | O_CLOEXEC));
    char digit = '2';
    if (!file || ::read(file.get(), &digit, 1) != 1 || digit < '0' || digit > '9') return 2;
    return digit - '0';
}

// Whether a link in folder may be followed, as the kernel decides for the last link of a
// path: in a sticky folder everyone may write, only a link of the caller's own or of the
// folder's owner, so that no one points another user's run at a file of their choosing.
bool may_follow(const struct stat& folder, const struct stat& link) {
    constexpr mode_t shared = S_ISVTX | S_IWOTH;
    return (folder.st_mode & shared) != shared || link.st_uid == ::geteuid() ||
           link.st_uid == folder.st_uid || protection_level("/proc/sys/fs/protected_symlinks") == 0;
}

// Whether a plain create would open file, which exists in folder, as the kernel decides: in
// a sticky folder, another user's file (one neither the caller's nor the folder owner's) is
// refused where everyone may write the folder, and at level 2 where its group may; regular
// files and FIFOs only as far as their settings say, files of every other type always.
bool may_open_existing(const struct stat& folder, const struct stat& file) {
    if ((folder.st_mode & S_ISVTX) == 0 || file.st_uid == ::geteuid() ||
        file.st_uid == folder.st_uid) {
        return true;
    }
    const char* const setting = S_ISREG(file.st_mode)    ? "/proc/sys/fs/protected_regular"
                                : S_ISFIFO(file.st_mode) ? "/proc/sys/fs/protected_fifos"
                                                         : nullptr;
    const int level = setting != nullptr ? protection_level(setting) : 1;
    if (level == 0) return true;
    if ((folder.st_mode & S_IWOTH) != 0) return false;
    return setting == nullptr || level < 2 || (folder.st_mode & S_IWGRP) == 0;
}

// The descriptor a name such as "1" stands for in a folder of descriptors.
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

// Whether folder lists this process's own descriptors (/dev/fd, /proc/self/fd or the
// thread's), however the path to it was spelt.
bool is_descriptor_folder(const struct stat& folder) {
    for (const char* const path : {"/proc/self/fd", "/proc/thread-self/fd", "/dev/fd"}) {
        struct stat info {};
        if (::stat(path, &info) == 0 && same_file(info, folder)) return true;
    }
    return false;
}

// Whether writing the page through fd, open with flags, could write over the source from
// where it stands; true where that cannot be told. Appending to a regular file leaves the
// source whole.
bool writes_over(int fd, int flags, const FileIdentity& source) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return true;
    return !is_stream(info) && is_source(info, source) &&
           !(S_ISREG(info.st_mode) && (flags & O_APPEND) != 0);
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

// A name for a temporary file, as temporary_name.h makes it, from a state seeded once.
// Making the file with O_EXCL settles any clash.
std::string temporary_file_name() {
    // One state a thread, which its address tells apart from another thread's.
    thread_local std::uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<std::uint64_t>(now.tv_nsec) ^
                 static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                 static_cast<std::uint64_t>(::getpid()) << 20 ^
                 reinterpret_cast<std::uintptr_t>(&state)) |
                1;
    }
    return kv2html::temporary_file_name<char>(state);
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

// Bytes held in memory, freed with it.
struct FreeBytes {
    void operator()(char* bytes) const { std::free(bytes); }
};
using HeldBytes = std::unique_ptr<char, FreeBytes>;

// The first length bytes of fd, read into memory; nothing if they cannot be.
HeldBytes read_whole(int fd, off_t length) {
    HeldBytes bytes(static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1)));
    for (off_t done = 0; bytes && done < length;) {
        const ssize_t n =
            ::pread(fd, bytes.get() + done, static_cast<std::size_t>(length - done), done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        done += n;
    }
    return bytes;
}

// Writes length bytes to fd, at its offset; false if they could not all be written.
bool write_whole(int fd, const char* bytes, off_t length) {
    for (off_t done = 0; done < length;) {
        const ssize_t n = ::write(fd, bytes + done, static_cast<std::size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

// Room about to be reserved in a file, given back unless the page was written: blocks
// reserved past the file's end would stay the file's, charged to its owner, after a failed run.
class Reservation {
public:
    explicit Reservation(int fd) : fd_(fd) {
        struct stat info {};
        blocks_ = ::fstat(fd, &info) == 0 ? info.st_blocks : -1;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { end(false); }
    // Ends the reservation while the file is open, the page written into it or not.
    void end(bool written) {
        struct stat info {};
        // Cutting a file at its own length frees the blocks past its end, and nothing else.
        if (!written && blocks_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_blocks > blocks_) {
            [[maybe_unused]] const int cut = ::ftruncate(fd_, info.st_size);
        }
        blocks_ = -1;
    }

private:
    int fd_;
    blkcnt_t blocks_;
};

}  // namespace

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

OutputFile::~OutputFile() { remove_temporary_file(); }

OutputFailure OutputFile::open_standard_output(const FileIdentity& source) {
    if (closed_[STDOUT_FILENO]) return OutputFailure::write;
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || writes_over(STDOUT_FILENO, flags, source)) return OutputFailure::open;
    mode_ = WriteMode::through_descriptor;
    fd_ = STDOUT_FILENO;
    return OutputFailure::none;
}

OutputFailure OutputFile::open_descriptor(int fd, const FileIdentity& source) {
    if (fd < 3 && closed_[static_cast<std::size_t>(fd)]) return OutputFailure::open;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || writes_over(fd, flags, source)) {
        return OutputFailure::open;
    }
    mode_ = WriteMode::through_descriptor;
    fd_ = fd;
    return OutputFailure::none;
}

OutputFailure OutputFile::open_in(int folder, std::string name, const FileIdentity& source) {
    Descriptor held(::fcntl(folder, F_DUPFD_CLOEXEC, 3));
    struct stat info {};
    if (!held || name.empty() || name.find('/') != std::string::npos) return OutputFailure::open;
    folder_ = std::move(held);
    name_ = std::move(name);
    if (::fstatat(folder_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? start_page(nullptr) : OutputFailure::open;
    }
    // Whatever is there that no plain file is, a link above all, is not the caller's to write.
    if (!S_ISREG(info.st_mode)) return OutputFailure::open;
    return open_existing(info, source);
}

// Follows links one at a time, each from the folder that holds it, to the file they finally
// name, which need not exist yet: the page replaces that file and the links stay as they
// were. The folder is opened once and everything after is done relative to it. What the
// kernel would refuse on the way, in folders others share, is refused here too.
OutputFailure OutputFile::open(const char* path, const FileIdentity& source) {
    std::string text = path;
    Descriptor folder;
    for (int links = 0;; ++links) {
        if (const std::optional<int> fd = descriptor_named(text)) {
            return open_descriptor(*fd, source);
        }
        if (links > max_links) return OutputFailure::open;
        const std::size_t slash = text.rfind('/');
        // The folder's path ends in "/." so that a link at its end is followed as the kernel
        // follows a link inside a path, which no sticky folder guards.
        const std::string folder_path = slash == std::string::npos ? "."
                                        : slash == 0               ? "/."
                                                                   : text.substr(0, slash) + "/.";
        std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
        // "" and a path that ends in "/" name no file that could be written.
        if (name.empty()) return OutputFailure::open;
        // A link's text counts from the folder that holds the link.
        Descriptor next(
            platform::open_folder(folder ? folder.get() : AT_FDCWD, folder_path.c_str()));
        if (!next) return OutputFailure::open;
        folder = std::move(next);
        struct stat folder_info {};
        if (::fstat(folder.get(), &folder_info) != 0) return OutputFailure::open;
        // However the path was spelt, a name in the folder of this process's descriptors is
        // one of them.
        if (is_descriptor_folder(folder_info)) {
            const std::optional<int> fd = descriptor_number(name);
            return fd ? open_descriptor(*fd, source) : OutputFailure::open;
        }
        struct stat info {};
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // A name that does not exist yet is made, where a plain open would make it.
            if (errno != ENOENT) return OutputFailure::open;
            folder_ = std::move(folder);
            name_ = std::move(name);
            return start_page(nullptr);
        }
        if (!S_ISLNK(info.st_mode)) {
            if (!may_open_existing(folder_info, info)) return OutputFailure::open;
            folder_ = std::move(folder);
            name_ = std::move(name);
            return open_existing(info, source);
        }
        // A link of the process table (another process's descriptor, a working folder) is a
        // door to an open file: its text is no name to follow.
        if (platform::on_process_file_system(folder.get())) return OutputFailure::open;
        std::optional<std::string> target = platform::read_link(folder.get(), name.c_str(), info);
        if (!target || !may_follow(folder_info, info)) return OutputFailure::open;
        text = std::move(*target);
    }
}

// The existing output is opened once, without cutting it, and everything is decided on that
// descriptor: should the name now lead to another file than the one checked, neither is
// written.
OutputFailure OutputFile::open_existing(const struct stat& checked, const FileIdentity& source) {
    // A FIFO waits for its reader, as a plain open waits; nothing else may make the run wait,
    // such as a FIFO put in the file's place meanwhile. A file with a lease on it is the one
    // exception: the open waits for its holder to let go, as a plain open waits, which the
    // system bounds (lease-break-time). Where the system cannot wait so, it is tried again.
    constexpr int flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    const bool fifo = S_ISFIFO(checked.st_mode);
    for (;;) {
        // A file that may not be written is not replaced either.
        existing_ =
            Descriptor(::openat(folder_.get(), name_.c_str(), fifo ? flags : flags | O_NONBLOCK));
        if (existing_ || errno != EWOULDBLOCK || !S_ISREG(checked.st_mode)) break;
        existing_ =
            Descriptor(platform::open_known_file(folder_.get(), name_.c_str(), flags, checked));
        if (existing_ || errno != EOPNOTSUPP) break;
        const timespec moment{0, 10'000'000};
        ::nanosleep(&moment, nullptr);
    }
    struct stat info {};
    if (!existing_ || ::fstat(existing_.get(), &info) != 0 || !same_file(info, checked)) {
        return OutputFailure::open;
    }
    const int status_flags = ::fcntl(existing_.get(), F_GETFL);
    if (status_flags < 0 || ::fcntl(existing_.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
        return OutputFailure::open;
    }
    existing_is_source_ = is_source(info, source);
    if (!S_ISREG(info.st_mode)) {
        // A device that is the source (a disk) would be written over where it was read.
        if (!is_stream(info) && existing_is_source_) return OutputFailure::open;
        mode_ = WriteMode::through_descriptor;
        fd_ = existing_.get();
        return OutputFailure::none;
    }
    // A file with more than one name stays one file, as a plain write keeps it: its other
    // names lead to the page too. The source is the exception, never written into: it is
    // replaced under this name, and its other names keep the text.
    if (info.st_nlink > 1 && !existing_is_source_) return hold_page_for_existing();
    // A name made in a folder that keeps names could not be taken back.
    if (platform::folder_keeps_names(folder_.get())) return hold_page_for_existing();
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
        // The folder takes no new file, but the file itself may be written. Any other
        // failure (no descriptor left, no memory) fails the run.
        if (replaced != nullptr && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            return hold_page_for_existing();
        }
        return OutputFailure::open;
    }
    if (replaced != nullptr && !carry_metadata(*replaced)) {
        // The new file could not be the old one to its users: the page goes into the old.
        if (!remove_temporary_file()) return OutputFailure::open;
        page_.reset();
        return hold_page_for_existing();
    }
    mode_ = temporary_.empty() ? WriteMode::unnamed_file : WriteMode::named_file;
    fd_ = page_.get();
    return OutputFailure::none;
}

// Gives the new page everything of the file it replaces that a plain write keeps, or false.
// The owner first, since changing it clears the set-user-ID bits the mode then puts back; the
// mode after the ACL, whose mask the mode's group bits are. Only root may give a file away,
// and only to a group the user is in.
bool OutputFile::carry_metadata(const struct stat& replaced) {
    return ::fchown(page_.get(), replaced.st_uid, replaced.st_gid) == 0 &&
           platform::copy_extended_attributes(existing_.get(), page_.get()) &&
           platform::copy_file_flags(existing_.get(), page_.get()) &&
           ::fchmod(page_.get(), replaced.st_mode & 07777) == 0;
}

// The page is to go into the existing file, as a plain write would put it there: it is held
// in memory until it is whole, so that commit knows its length before anything is cut. Never
// into the source, which would be lost.
OutputFailure OutputFile::hold_page_for_existing() {
    if (existing_is_source_) return OutputFailure::open;
    page_ = Descriptor(platform::open_memory_file());
    if (!page_) return OutputFailure::open;
    mode_ = WriteMode::into_file;
    fd_ = page_.get();
    return OutputFailure::none;
}

// Makes page_ a named temporary file in the output's folder, or leaves it closed with errno
// saying why.
void OutputFile::make_temporary_file(mode_t mode) {
    // A name that could not be removed again would be left behind.
    if (platform::folder_keeps_names(folder_.get())) {
        errno = EPERM;
        return;
    }
    // A caller that holds the signals itself removes nothing on them: none arrives here.
    if (signals_ == Signals::held_to_exit) remove_temporary_on_every_ending_signal();
    const SignalsHeld held;
    std::optional<std::string> name = take_temporary_name([&](const char* candidate) {
        page_ = Descriptor(::openat(folder_.get(), candidate,
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return static_cast<bool>(page_);
    });
    if (!name) return;
    temporary_ = std::move(*name);
    if (signals_ == Signals::held_to_exit) {
        std::memcpy(temporary_name, temporary_.c_str(), temporary_.size() + 1);
        temporary_folder = folder_.get();
    }
}

OutputFailure OutputFile::commit() {
    if (mode_ == WriteMode::through_descriptor) {
        // A caller's descriptor stays open; one opened here is closed, and checked.
        return !existing_ || existing_.close() ? OutputFailure::none : OutputFailure::write;
    }
    if (mode_ == WriteMode::into_file) {
        if (signals_ == Signals::held_to_exit) hold_signals_until_exit();
        return write_into_existing();
    }
    // The page is in a new file. File systems that write back on close (NFS) report a failure
    // there: closing a copy of the descriptor asks for it while the page stays open.
    if (const int copy = ::dup(page_.get()); copy < 0 || ::close(copy) != 0) {
        return OutputFailure::write;
    }
    // A page that replaces its own source is the only copy of it: it reaches the disk before
    // it takes the name.
    if (existing_is_source_ && ::fsync(page_.get()) != 0) return OutputFailure::write;
    if (signals_ == Signals::held_to_exit) hold_signals_until_exit();
    return replace();
}

// Gives the finished page the output's name. Where an existing output cannot be replaced
// for one of two reasons a plain open and write never meet, the page is written into it;
// every other failure leaves the old output as it was.
OutputFailure OutputFile::replace() {
    if (!existing_ && mode_ == WriteMode::unnamed_file) {
        // A new output takes its name at once. A file put there meanwhile, such as another
        // run's page, is replaced below, as the later of two plain writes leaves its page.
        if (platform::name_unnamed_file(page_.get(), folder_.get(), name_.c_str())) {
            return OutputFailure::none;
        }
        if (errno != EEXIST) return OutputFailure::write;
    }
    if (mode_ == WriteMode::unnamed_file) {
        // An existing output, or a file put in a new one's place, is replaced by a rename,
        // which needs the page under a name of its own for a moment.
        std::optional<std::string> name = take_temporary_name([&](const char* candidate) {
            return platform::name_unnamed_file(page_.get(), folder_.get(), candidate);
        });
        // A folder whose files all count under its project takes no file of another (EXDEV),
        // such as a page that keeps the project of the file it replaces: it goes into that file.
        if (!name && errno == EXDEV && existing_) return write_into_existing();
        if (!name) return OutputFailure::write;
        temporary_ = std::move(*name);
    }
    if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) == 0) {
        temporary_.clear();
        if (signals_ == Signals::held_to_exit) temporary_folder = -1;
        if (!existing_is_source_) return OutputFailure::none;
        // The rename itself reaches the disk too. Where it cannot be made to, the page has
        // the name all the same: the run says so rather than that the source is unchanged.
        const Descriptor folder(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return folder && ::fsync(folder.get()) == 0 ? OutputFailure::none
                                                    : OutputFailure::unflushed;
    }
    const int error = errno;
    if (!remove_temporary_file()) return OutputFailure::write;
    // A file mounted on its own, or another user's file in a sticky folder, which only its
    // owner may replace.
    if (existing_ && (error == EBUSY || error == EPERM || error == EXDEV)) {
        return write_into_existing();
    }
    return OutputFailure::write;
}

// Writes the whole page held in page_ into the existing file, signals held: room for it is
// reserved first, so that a full disk leaves the old file whole; then the page is written
// over the old bytes and the file cut to the page's length. Where the held page may take the
// room the file needs (it is on the same disk), it is moved into memory and let go. Not into
// the source, nor into a file the output's name no longer leads to.
OutputFailure OutputFile::write_into_existing() {
    struct stat page_info {};
    if (existing_is_source_ || ::fstat(page_.get(), &page_info) != 0) return OutputFailure::write;
    const off_t length = page_info.st_size;
    Reservation reservation(existing_.get());
    platform::Room room = platform::reserve_room(existing_.get(), length);
    HeldBytes in_memory;
    // Where no room can be reserved, the held page is let go all the same: it may take the
    // room the file needs.
    if ((room == platform::Room::no_room || room == platform::Room::not_offered) &&
        mode_ != WriteMode::into_file) {
        in_memory = read_whole(page_.get(), length);
        if (!in_memory) return OutputFailure::write;
        page_.reset();
        room = platform::reserve_room(existing_.get(), length);
    }
    if (room == platform::Room::no_room || room == platform::Room::failed) {
        return OutputFailure::write;
    }
    // As near to the write as it can be made, the name still leads to the file written.
    struct stat held {};
    struct stat named {};
    if (::fstat(existing_.get(), &held) != 0 || held.st_nlink == 0 ||
        ::fstatat(folder_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(held, named)) {
        return OutputFailure::write;
    }
    const bool written = in_memory ? write_whole(existing_.get(), in_memory.get(), length)
                                   : platform::copy_file_bytes(page_.get(), existing_.get());
    const bool cut = written && ::ftruncate(existing_.get(), length) == 0;
    reservation.end(cut);
    const bool closed = existing_.close();
    return cut && closed ? OutputFailure::none : OutputFailure::write;
}

bool OutputFile::remove_temporary_file() {
    if (temporary_.empty()) return true;
    const SignalsHeld held;
    const bool removed = ::unlinkat(folder_.get(), temporary_.c_str(), 0) == 0;
    temporary_.clear();
    if (signals_ == Signals::held_to_exit) temporary_folder = -1;
    return removed;
}

}  // namespace kv2html
