// Opening the output gathers the facts on what it holds and lets output_rules.h decide the
// way; committing takes that way's steps, one straight line for each.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform.h"
#include "temporary_file.h"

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

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

OutputKind kind_of(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return OutputKind::regular;
    if (S_ISFIFO(info.st_mode)) return OutputKind::fifo;
    if (S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode)) return OutputKind::stream;
    if (S_ISBLK(info.st_mode)) return OutputKind::block_device;
    return OutputKind::other;
}

// The folder's sharing, and whose file (or link) is in it.
SharedFolderFacts shared_facts(const struct stat& folder, const struct stat& file) {
    const bool sticky = (folder.st_mode & S_ISVTX) != 0;
    return {
        .sticky = sticky,
        .others_write = (folder.st_mode & S_IWOTH) != 0,
        .group_writes = (folder.st_mode & S_IWGRP) != 0,
        // Only a sticky folder asks: elsewhere the file counts as the caller's.
        .owned_by_caller = !sticky || file.st_uid == ::geteuid(),
        .owned_by_folder_owner = file.st_uid == folder.st_uid,
    };
}

// A level of the kernel's guard of shared folders; where it cannot be read, 2, the strictest.
int guard_level(const char* setting) {
    const Descriptor file(::open(setting, O_RDONLY | O_CLOEXEC));
    char digit = '2';
    if (!file || ::read(file.get(), &digit, 1) != 1 || digit < '0' || digit > '9') return 2;
    return digit - '0';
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

OutputFile::~OutputFile() { remove_temporary_file(); }

const KernelGuards& OutputFile::guards() {
    if (!guards_) {
        guards_ = KernelGuards{.regular = guard_level("/proc/sys/fs/protected_regular"),
                               .fifos = guard_level("/proc/sys/fs/protected_fifos"),
                               .symlinks = guard_level("/proc/sys/fs/protected_symlinks")};
    }
    return *guards_;
}

// Standard output is written as it was handed down: a write it refuses fails the run as a
// write.
OutputFailure OutputFile::open_standard_output(const FileIdentity& source) {
    if (closed_[STDOUT_FILENO]) return OutputFailure::write;
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    struct stat info {};
    if (flags < 0 || ::fstat(STDOUT_FILENO, &info) != 0) return OutputFailure::open;
    facts_ = {.kind = kind_of(info),
              .descriptor = true,
              .appends = (flags & O_APPEND) != 0,
              .is_source = is_source(info, source)};
    fd_ = STDOUT_FILENO;
    return begin();
}

OutputFailure OutputFile::open_descriptor(int fd, const FileIdentity& source) {
    if (fd < 3 && closed_[static_cast<std::size_t>(fd)]) return OutputFailure::open;
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat info {};
    if (flags < 0 || ::fstat(fd, &info) != 0) return OutputFailure::open;
    facts_ = {.kind = kind_of(info),
              .descriptor = true,
              .writable = (flags & O_ACCMODE) != O_RDONLY,
              .appends = (flags & O_APPEND) != 0,
              .is_source = is_source(info, source)};
    fd_ = fd;
    return begin();
}

OutputFailure OutputFile::open_in(int folder, std::string name, const FileIdentity& source) {
    Descriptor held(::fcntl(folder, F_DUPFD_CLOEXEC, 3));
    struct stat info {};
    if (!held || name.empty() || name.find('/') != std::string::npos) return OutputFailure::open;
    folder_ = std::move(held);
    name_ = std::move(name);
    facts_.only_plain_file = true;
    if (::fstatat(folder_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? begin() : OutputFailure::open;
    }
    // Whatever is there that no plain file is, a link above all, is not opened.
    facts_.kind = kind_of(info);
    if (decide_output(facts_) == OutputWay::refuse) return OutputFailure::open;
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
            return begin();
        }
        const SharedFolderFacts shared = shared_facts(folder_info, info);
        const bool trusted = shared.owned_by_caller || shared.owned_by_folder_owner;
        if (!S_ISLNK(info.st_mode)) {
            facts_.kind = kind_of(info);
            facts_.shared = shared;
            if (!trusted) facts_.guards = guards();
            // What a plain create would refuse on what the name shows is not even opened.
            if (decide_output(facts_) == OutputWay::refuse) return OutputFailure::open;
            folder_ = std::move(folder);
            name_ = std::move(name);
            return open_existing(info, source);
        }
        // A link of the process table (another process's descriptor, a working folder) is a
        // door to an open file: its text is no name to follow.
        if (platform::on_process_file_system(folder.get())) return OutputFailure::open;
        std::optional<std::string> target = platform::read_link(folder.get(), name.c_str(), info);
        if (!target) return OutputFailure::open;
        if (!trusted && !may_follow(shared, guards())) return OutputFailure::open;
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
    facts_.kind = kind_of(info);
    facts_.is_source = is_source(info, source);
    facts_.links = info.st_nlink;
    if (facts_.kind == OutputKind::regular) {
        facts_.folder_keeps_names = platform::folder_keeps_names(folder_.get());
    }
    carried_ = info;
    return begin();
}

// Decides the way from the facts gathered and takes its first step, deciding again should
// the step learn a fact that changes it.
OutputFailure OutputFile::begin() {
    for (;;) {
        way_ = decide_output(facts_);
        Step step;
        switch (way_) {
            case OutputWay::refuse: return OutputFailure::open;
            case OutputWay::through_descriptor:
                if (existing_) fd_ = existing_.get();
                return OutputFailure::none;
            case OutputWay::new_file:
            case OutputWay::replace: step = start_page(); break;
            case OutputWay::write_into: step = hold_page(); break;
        }
        if (step) return *step;
    }
}

// Makes the new file in the output's folder that the page is written to: one without a name
// where the file system has them, else one with a temporary name. A new page is made as a
// plain create makes a file, the umask or the folder's default ACL deciding its mode; a page
// that replaces a file takes that file's metadata.
OutputFile::Step OutputFile::start_page() {
    const bool replaces = way_ == OutputWay::replace;
    const mode_t mode = replaces ? 0600 : 0666;
    if (facts_.unnamed_files) {
        page_ = Descriptor(platform::open_unnamed_file(folder_.get(), mode));
        if (!page_ && errno == EOPNOTSUPP) {
            facts_.unnamed_files = false;
            facts_.folder_keeps_names = platform::folder_keeps_names(folder_.get());
            return std::nullopt;
        }
    } else {
        page_ =
            make_temporary_file(folder_.get(), mode, signals_ == Signals::held_to_exit, temporary_);
    }
    if (!page_) {
        // No room for even an empty file: there is none for the page.
        if (errno == ENOSPC || errno == EDQUOT) return OutputFailure::write;
        // The folder takes no new file, but a file there may be written. Any other failure
        // (no descriptor left, no memory) fails the run.
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            facts_.folder_takes_new_file = false;
            return std::nullopt;
        }
        return OutputFailure::open;
    }
    if (replaces && !carry_metadata(carried_)) {
        if (!remove_temporary_file()) return OutputFailure::open;
        page_.reset();
        facts_.metadata_carried = false;
        return std::nullopt;
    }
    fd_ = page_.get();
    return OutputFailure::none;
}

// The page is held in memory until it is whole, so that commit knows its length before
// anything is cut.
OutputFile::Step OutputFile::hold_page() {
    page_ = Descriptor(platform::open_memory_file());
    if (!page_) return OutputFailure::open;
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

OutputFailure OutputFile::commit() {
    if (way_ == OutputWay::through_descriptor) {
        // A caller's descriptor stays open; one opened here is closed, and checked.
        return !existing_ || existing_.close() ? OutputFailure::none : OutputFailure::write;
    }
    if (way_ != OutputWay::write_into) {
        // The page is in a new file. File systems that write back on close (NFS) report a
        // failure there: closing a copy of the descriptor asks for it while the page stays
        // open.
        if (const int copy = ::dup(page_.get()); copy < 0 || ::close(copy) != 0) {
            return OutputFailure::write;
        }
        // A page that replaces its own source is the only copy of it: it reaches the disk
        // before it takes the name.
        if (facts_.is_source && ::fsync(page_.get()) != 0) return OutputFailure::write;
    }
    if (signals_ == Signals::held_to_exit) hold_signals_until_exit();
    for (;;) {
        Step step;
        switch (way_) {
            case OutputWay::refuse:
            case OutputWay::through_descriptor: return OutputFailure::write;
            case OutputWay::write_into: return write_into();
            case OutputWay::new_file: step = name_new_page(); break;
            case OutputWay::replace: step = replace_with_page(); break;
        }
        if (step) return *step;
        const OutputWay next = decide_output(facts_);
        // The page leaves its new file, on the disk that the old file may need room on.
        if (next == OutputWay::write_into && !move_page_to_memory()) return OutputFailure::write;
        way_ = next;
    }
}

// A new output takes its name at once. Should a file have taken the name meanwhile, such as
// another run's page, that is learned.
OutputFile::Step OutputFile::name_new_page() {
    if (!temporary_.empty()) return give_page_the_name();
    if (platform::name_unnamed_file(page_.get(), folder_.get(), name_.c_str())) {
        return OutputFailure::none;
    }
    if (errno != EEXIST) return OutputFailure::write;
    facts_.new_name_taken = true;
    facts_.folder_keeps_names = platform::folder_keeps_names(folder_.get());
    return std::nullopt;
}

// The page takes the place of the file at the name by a rename, which needs it under a name
// of its own for a moment. The old file's metadata is taken as it is now, signals held and
// just before the page takes the name: nothing changed during the run is undone.
OutputFile::Step OutputFile::replace_with_page() {
    if (existing_) {
        if (const Step changed = carry_changes(); changed != OutputFailure::none) return changed;
    }
    if (temporary_.empty()) {
        std::optional<std::string> name = take_temporary_name([&](const char* candidate) {
            return platform::name_unnamed_file(page_.get(), folder_.get(), candidate);
        });
        if (!name && errno == EXDEV) {
            facts_.other_project = true;
            return std::nullopt;
        }
        if (!name) return OutputFailure::write;
        temporary_ = std::move(*name);
    }
    return give_page_the_name();
}

// Carries over to the page what changed in the old file since its metadata was carried (a
// chmod, an ACL entry taken back), if anything did. What it learns (another name given to the
// file meanwhile, metadata the page cannot take) decides the way again.
OutputFile::Step OutputFile::carry_changes() {
    struct stat now {};
    if (::fstat(existing_.get(), &now) != 0) return OutputFailure::write;
    if (now.st_ctim.tv_sec == carried_.st_ctim.tv_sec &&
        now.st_ctim.tv_nsec == carried_.st_ctim.tv_nsec && now.st_mode == carried_.st_mode &&
        now.st_uid == carried_.st_uid && now.st_gid == carried_.st_gid &&
        now.st_nlink == carried_.st_nlink) {
        return OutputFailure::none;
    }
    carried_ = now;
    facts_.links = now.st_nlink;
    facts_.metadata_carried = carry_metadata(now);
    return std::nullopt;
}

// Renames the page's temporary name over the output's name. The three refusals a plain
// write never meets are learned: a file mounted on its own, another user's file in a sticky
// folder (which only its owner may replace), and a folder whose quota project takes no file
// of another.
OutputFile::Step OutputFile::give_page_the_name() {
    if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) == 0) {
        temporary_.clear();
        if (signals_ == Signals::held_to_exit) name_given_away();
        if (!facts_.is_source) return OutputFailure::none;
        // The rename itself reaches the disk too. Where it cannot be made to, the page has
        // the name all the same: the run says so rather than that the source is unchanged.
        const Descriptor folder(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return folder && ::fsync(folder.get()) == 0 ? OutputFailure::none
                                                    : OutputFailure::unflushed;
    }
    const int error = errno;
    if (!remove_temporary_file()) return OutputFailure::write;
    if (error == EBUSY) {
        facts_.own_mount = true;
    } else if (error == EPERM) {
        facts_.rename_forbidden = true;
    } else if (error == EXDEV) {
        facts_.other_project = true;
    } else {
        return OutputFailure::write;
    }
    return std::nullopt;
}

// Moves the page from its new file into memory, and lets the file go, with its name if it
// has one: it may take the room the old file needs.
bool OutputFile::move_page_to_memory() {
    Descriptor held(platform::open_memory_file());
    if (!held || !platform::copy_file_bytes(page_.get(), held.get()) || !remove_temporary_file()) {
        return false;
    }
    page_ = std::move(held);
    return true;
}

// Writes the whole page held in memory into the existing file, signals held: room for it is
// reserved first, so that a full disk leaves the old file whole; then the page is written
// over the old bytes and the file cut to the page's length. Not into a file the output's name
// no longer leads to.
OutputFailure OutputFile::write_into() {
    struct stat page_info {};
    if (::fstat(page_.get(), &page_info) != 0) return OutputFailure::write;
    const off_t length = page_info.st_size;
    Reservation reservation(existing_.get());
    const platform::Room room = platform::reserve_room(existing_.get(), length);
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
    const bool cut = platform::copy_file_bytes(page_.get(), existing_.get()) &&
                     ::ftruncate(existing_.get(), length) == 0;
    reservation.end(cut);
    const bool closed = existing_.close();
    return cut && closed ? OutputFailure::none : OutputFailure::write;
}

bool OutputFile::remove_temporary_file() {
    return kv2html::remove_temporary_file(folder_.get(), temporary_,
                                          signals_ == Signals::held_to_exit);
}

}  // namespace kv2html
