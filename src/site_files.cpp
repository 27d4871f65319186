/*
 * Implements Tree with POSIX descriptors and the *at calls. The methods that take a path pass it
 * to walk_to, which yields the descriptor of the containing folder and the last name, and then act
 * on that name alone. walk_to keeps its latest folders per thread, so the descriptor it returns is
 * borrowed and lasts only until that thread's slot is refilled or cleared. Failures travel through
 * errno, which tells callers a missing name from one that could not be looked at. find_sources
 * goes its own way, recursing through find_below from the top.
 */
#include "site_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "descriptor.h"
#include "platform.h"

namespace kv2html::site {
namespace {

// A folder, opened for reading its names and for the *at calls; never through a link.
int open_folder_at(int dir, const char* name) {
    return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Stamp stamp_of(const struct stat& info) {
    // Size and modification time in nanoseconds: 5 s and 20 ns give 5,000,000,020.
    return {static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool same_folder(const struct stat& a, const struct stat& b) {
    // Inode numbers repeat across file systems, so the device must match too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder a thread walked to last in each tree (a run reads one and writes another), kept
// open: paths come in the order of their names, so the next is mostly in the same folder.
struct LastFolder {
    // The address of the tree's Held, which stays the same when the Tree is moved; null marks an
    // unused slot.
    const void* tree = nullptr;
    std::string path;
    Descriptor folder;
};
// One pair per thread, so no lock is needed; clearing it affects the calling thread alone.
thread_local std::array<LastFolder, 2> last_folders;

LastFolder& last_folder_of(const void* tree) {
    // Slot 0 is the one used last. With A and B held, asking for B swaps it to the front; asking
    // for a third tree instead brings forward the less recently used slot, which walk_to then
    // overwrites.
    if (last_folders[0].tree != tree) std::swap(last_folders[0], last_folders[1]);
    return last_folders[0];
}

// Where path lies: its folder, opened from top one folder at a time (each made first if make
// says so), held in last_folder; and the last name in path. Nothing with errno set.
std::optional<std::pair<int, std::string>> walk_to(const void* tree, int top, std::string_view path,
                                                   bool make) {
    const std::size_t slash = path.rfind('/');
    // "a/b/c" splits into folder "a/b" and name "c"; a path without a slash lies in the top
    // itself, with an empty folder path.
    const std::string_view folder_path =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    LastFolder& last = last_folder_of(tree);
    if (last.tree == tree && last.folder && last.path == folder_path) {
        return std::pair<int, std::string>(last.folder.get(), std::move(name));
    }
    last.tree = nullptr;
    // The walk starts on a duplicate, since each step replaces the folder it holds and the tree's
    // own top must stay open. The 3 keeps the number clear of the standard descriptors.
    Descriptor folder(::fcntl(top, F_DUPFD_CLOEXEC, 3));
    for (std::string_view rest = folder_path; folder && !rest.empty();) {
        const std::size_t end = rest.find('/');
        const std::string part(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        int next = open_folder_at(folder.get(), part.c_str());
        if (next < 0 && errno == ENOENT && make) {
            // EEXIST is no failure: another thread may have made the folder since the open above.
            // The second open still refuses a link or a plain file found there.
            if (::mkdirat(folder.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::nullopt;
            }
            next = open_folder_at(folder.get(), part.c_str());
        }
        folder = Descriptor(next);
    }
    if (!folder) return std::nullopt;
    last = {tree, std::string(folder_path), std::move(folder)};
    return std::pair<int, std::string>(last.folder.get(), std::move(name));
}

using Sources = std::vector<std::pair<std::string, Stamp>>;

void find_below(int dir, const std::string& prefix, const struct stat* skip, Sources& found,
                std::vector<std::string>& unknown) {
    // closedir will close the descriptor given to fdopendir, while dir is still needed for fstatat
    // and for opening the folders below.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 3);
    DIR* const listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (listing == nullptr) {
        if (copy >= 0) ::close(copy);
        unknown.push_back(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1));
        return;
    }
    // The folder's own offset is shared with the copy: start from its first name.
    ::rewinddir(listing);
    // Folders are walked only after the listing is closed, so a deep tree holds one descriptor per
    // level rather than two.
    std::vector<std::string> folders;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const bool source = is_source_name(name);
#ifdef DT_DIR
        if (entry->d_type == DT_DIR) {
            folders.emplace_back(name);
            continue;
        }
        // Links are dropped here by their type. DT_UNKNOWN, which some file systems give for every
        // name, goes on to fstatat to learn the kind.
        if (entry->d_type != DT_UNKNOWN && (entry->d_type != DT_REG || !source)) continue;
#endif
        struct stat info {};
        if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            unknown.push_back(prefix + std::string(name));
        } else if (S_ISDIR(info.st_mode)) {
            folders.emplace_back(name);
        } else if (S_ISREG(info.st_mode) && source) {
            found.emplace_back(prefix + std::string(name), stamp_of(info));
        }
        // A failed fstatat sets errno, which after the last name would pass for a listing cut
        // short.
        errno = 0;
    }
    // A listing cut short leaves every name below the folder unknown.
    if (errno != 0)
        unknown.push_back(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1));
    ::closedir(listing);
    for (const std::string& name : folders) {
        const Descriptor folder(open_folder_at(dir, name.c_str()));
        struct stat info {};
        if (!folder || ::fstat(folder.get(), &info) != 0) {
            // A link to a folder is no folder of the tree; anything else unseen is unknown.
            if (errno != ELOOP && errno != ENOTDIR) unknown.push_back(prefix + name);
            continue;
        }
        // Compared by identity, so skip is recognised whatever its name or depth. The folder the
        // search starts from is not compared.
        if (skip != nullptr && same_folder(info, *skip)) continue;
        find_below(folder.get(), prefix + name + '/', skip, found, unknown);
    }
}

}  // namespace

struct Tree::Held {
    Descriptor top;
    // Taken once at open; only its device and inode are used afterwards, to recognise the folder.
    struct stat info;
};

// These members are defined here because unique_ptr can destroy a Held only where the type is
// complete.
Tree::Tree(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

std::optional<Tree> Tree::open(const std::string& path, bool make) {
    if (make) {
        // Each folder on the way, as mkdir -p makes them.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            ::mkdir(path.substr(0, slash).c_str(), 0777);
        }
        ::mkdir(path.c_str(), 0777);
    }
    auto held = std::make_unique<Held>();
    // No O_NOFOLLOW here: the top may be given as a link, unlike the folders below it.
    held->top = Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held->top || ::fstat(held->top.get(), &held->info) != 0) return std::nullopt;
    return Tree(std::move(held));
}

Sources Tree::find_sources(const Tree* skip, std::vector<std::string>& unknown) const {
    Sources found;
    find_below(held_->top.get(), "", skip ? &skip->held_->info : nullptr, found, unknown);
    // Listings come in no set order, and find_below adds a folder's files before those of its
    // subfolders.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

// Climbs from other through ".." comparing identities: for this tree at /a and other at /a/b, it
// checks b, then a, and returns true.
bool Tree::holds(const Tree& other) const {
    Descriptor folder(::fcntl(other.held_->top.get(), F_DUPFD_CLOEXEC, 3));
    struct stat info {};
    while (folder && ::fstat(folder.get(), &info) == 0) {
        if (same_folder(info, held_->info)) return true;
        // Passing through a folder above needs no leave to read it.
        Descriptor above(platform::open_folder(folder.get(), ".."));
        struct stat above_info {};
        if (!above || ::fstat(above.get(), &above_info) != 0) break;
        // At the root, ".." leads back to the same folder.
        if (same_folder(above_info, info)) return false;  // the root
        folder = std::move(above);
    }
    // A folder above that cannot be looked at might be this one.
    return true;
}

Existing Tree::look(const std::string& path) const {
    const std::optional<std::pair<int, std::string>> place =
        walk_to(held_.get(), held_->top.get(), path, false);
    // A missing folder on the way means the file is missing too; a link on the way gives
    // Kind::other.
    if (!place) return {errno == ENOENT ? Kind::missing : Kind::other, {}};
    struct stat info {};
    if (::fstatat(place->first, place->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno == ENOENT ? Kind::missing : Kind::other, {}};
    }
    if (S_ISDIR(info.st_mode)) return {Kind::folder, {}};
    if (!S_ISREG(info.st_mode)) return {Kind::other, {}};
    return {Kind::file, stamp_of(info)};
}

std::optional<LoadedSource> Tree::load(const std::string& path) const {
    const std::optional<std::pair<int, std::string>> place =
        walk_to(held_.get(), held_->top.get(), path, false);
    if (!place) return std::nullopt;
    return load_source_at(place->first, place->second.c_str());
}

OutputFailure Tree::write(const std::string& path, const FileIdentity& source,
                          const std::function<bool(int fd)>& produce, Stamp& made) const {
    // The descriptor in place is used until the last fstatat, so produce must not walk to other
    // folders of this tree on the same thread.
    const std::optional<std::pair<int, std::string>> place =
        walk_to(held_.get(), held_->top.get(), path, true);
    if (!place) return OutputFailure::open;
    OutputFile file(ClosedStandardDescriptors{}, OutputFile::Signals::held_by_caller);
    if (const OutputFailure failure = file.open_in(place->first, place->second, source);
        failure != OutputFailure::none) {
        return failure;
    }
    if (!produce(file.fd())) return OutputFailure::write;
    if (const OutputFailure failure = file.commit(); failure != OutputFailure::none) {
        return failure;
    }
    struct stat info {};
    // The file is already in place, so a failed look is not a failed write; made just gets an
    // empty stamp.
    made = ::fstatat(place->first, place->second.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
               ? stamp_of(info)
               : Stamp{};
    return OutputFailure::none;
}

bool Tree::remove(const std::string& path) const {
    const std::optional<std::pair<int, std::string>> place =
        walk_to(held_.get(), held_->top.get(), path, false);
    if (!place) return errno == ENOENT;
    // With flags 0, unlinkat does not remove folders. A name already gone counts as success, as
    // does a missing folder above it.
    return ::unlinkat(place->first, place->second.c_str(), 0) == 0 || errno == ENOENT;
}

void Tree::remove_folder_if_empty(const std::string& path) const {
    const std::optional<std::pair<int, std::string>> place =
        walk_to(held_.get(), held_->top.get(), path, false);
    // AT_REMOVEDIR fails on a folder that still holds something, and that failure is ignored.
    if (place) ::unlinkat(place->first, place->second.c_str(), AT_REMOVEDIR);
    last_folders = {};  // one of them may be the folder removed
}

bool write_bytes(int fd, std::string_view bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}

std::uint64_t program_hash() {
#if defined(__linux__)
    if (const std::optional<LoadedSource> program = load_source("/proc/self/exe")) {
        return content_hash(std::string_view(program->bytes.get(), program->length));
    }
#endif
    // This hash changes only with the version string.
    return content_hash("kv2html-site " KV2HTML_VERSION);
}

bool folds_case() { return false; }

}  // namespace kv2html::site
