// The site builder's file layer on Windows. Every folder is held open by a handle and every
// name is opened relative to the handle of its folder, by the system's own call: one folder at
// a time, never through a link, a junction or a mount point, and with no limit on a path's
// length but the system's own. Paths come in and go out as UTF-8 with "/", as on Linux, so
// that the record, the index pages and every page are the same bytes on both.
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "file_windows.h"
#include "handle_windows.h"
#include "site_files.h"
#include "text_windows.h"

namespace kv2html::site {
namespace {

// What a folder handle is opened with: its names listed, names opened in it, and itself
// compared and looked at.
constexpr ACCESS_MASK folder_access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// The error of a name that is a link: ERROR_STOPPED_ON_SYMLINK, which mingw-w64's header lacks.
constexpr DWORD stopped_on_link = 681;

// Windows counts time in 100 ns steps from 1601; a stamp in nanoseconds from 1970.
std::int64_t nanoseconds_since_1970(LARGE_INTEGER time) {
    constexpr std::int64_t steps_1601_to_1970 = 116'444'736'000'000'000;
    return (time.QuadPart - steps_1601_to_1970) * 100;
}

// The name in folder, never a link: a link, a junction or a mount point there is refused
// (with stopped_on_link). Another kind of reparse point (a file of OneDrive) is opened again
// as the system presents it, and kept if that is the same file.
windows::Handle open_unlinked(HANDLE folder, std::wstring_view name, ACCESS_MASK access,
                              ULONG disposition, ULONG options) {
    windows::Handle file = windows::open_in_folder(folder, name, access, disposition,
                                                   options | FILE_OPEN_REPARSE_POINT);
    if (!file) return file;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        return windows::Handle();
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return file;
    if (windows::is_link(tag.FileAttributes, tag.ReparseTag)) {
        ::SetLastError(stopped_on_link);
        return windows::Handle();
    }
    windows::Handle presented = windows::open_in_folder(folder, name, access, FILE_OPEN, options);
    const std::optional<FileIdentity> was = windows::identity_of(file.get());
    const std::optional<FileIdentity> is =
        presented ? windows::identity_of(presented.get()) : std::nullopt;
    if (!was || !is || was->device != is->device || was->inode != is->inode) {
        ::SetLastError(stopped_on_link);
        return windows::Handle();
    }
    return presented;
}

windows::Handle open_folder_in(HANDLE folder, std::wstring_view name, bool make) {
    return open_unlinked(folder, name, folder_access, make ? FILE_OPEN_IF : FILE_OPEN,
                         FILE_DIRECTORY_FILE);
}

bool missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

bool same_file(const std::optional<FileIdentity>& a, const FileIdentity& b) {
    return a && a->device == b.device && a->inode == b.inode;
}

// What is at name in folder now.
Existing look_in(HANDLE folder, const std::wstring& name) {
    const windows::Handle file = windows::open_in_folder(folder, name, FILE_READ_ATTRIBUTES,
                                                         FILE_OPEN, FILE_OPEN_REPARSE_POINT);
    if (!file) return {missing(::GetLastError()) ? Kind::missing : Kind::other, {}};
    // Attributes, sizes and times in one call.
    FILE_NETWORK_OPEN_INFORMATION info{};
    IO_STATUS_BLOCK status{};
    if (!NT_SUCCESS(::NtQueryInformationFile(file.get(), &status, &info, sizeof info,
                                             FileNetworkOpenInformation)) ||
        ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         windows::is_link(file.get()))) {
        return {Kind::other, {}};
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {Kind::folder, {}};
    return {Kind::file,
            {static_cast<std::uint64_t>(info.EndOfFile.QuadPart),
             nanoseconds_since_1970(info.LastWriteTime)}};
}

using Sources = std::vector<std::pair<std::string, Stamp>>;

// Lists folder (its path below the top is prefix) and every folder below, as the POSIX layer
// does: names from the folder's listing, with the stamps and kinds the listing gives, links
// of every kind left out, and the folder skip (by its identity, once opened) too. The listing
// is the one every file system gives (FindFirstFile's), which names no file's identity.
void find_below(HANDLE folder, const std::string& prefix, const FileIdentity* skip, Sources& found,
                std::vector<std::string>& unknown) {
    const std::string shown = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
    std::vector<std::string> folders;
    // Whole entries, each aligned to 8 bytes, fill the buffer: one call lists many names.
    std::vector<std::uint64_t> buffer(8 * 1024);
    const auto size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    FILE_INFO_BY_HANDLE_CLASS listing = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(folder, listing, buffer.data(), size)) {
            // A listing cut short leaves every name below the folder unknown.
            if (::GetLastError() != ERROR_NO_MORE_FILES) unknown.push_back(shown);
            break;
        }
        listing = FileFullDirectoryInfo;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (std::size_t at = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes + at);
            const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            // A reparse point's tag is where the listing puts the size of extended attributes.
            if (name != L"." && name != L".." &&
                !windows::is_link(entry->FileAttributes, entry->EaSize)) {
                const std::string utf8 = windows::to_utf8(name);
                if ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    folders.push_back(utf8);
                } else if (is_source_name(utf8) &&
                           (entry->FileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
                    found.emplace_back(prefix + utf8,
                                       Stamp{static_cast<std::uint64_t>(entry->EndOfFile.QuadPart),
                                             nanoseconds_since_1970(entry->LastWriteTime)});
                }
            }
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    for (const std::string& name : folders) {
        const windows::Handle below = open_folder_in(folder, windows::to_utf16(name), false);
        if (!below) {
            // A link that took a folder's place since the listing is no folder of the tree.
            if (::GetLastError() != stopped_on_link) unknown.push_back(prefix + name);
            continue;
        }
        if (skip != nullptr && same_file(windows::identity_of(below.get()), *skip)) continue;
        find_below(below.get(), prefix + name + '/', skip, found, unknown);
    }
}

// How much of a full path names its root: "C:\", "\\?\C:\", "\\server\share\",
// "\\?\UNC\server\share\".
std::size_t root_length(const std::wstring& path) {
    std::size_t at = 0;
    if (path.rfind(LR"(\\?\UNC\)", 0) == 0) {
        at = 8;
    } else if (path.rfind(LR"(\\?\)", 0) == 0) {
        return path.find(L'\\', 4) == std::wstring::npos ? path.size() : path.find(L'\\', 4) + 1;
    } else if (path.rfind(LR"(\\)", 0) == 0) {
        at = 2;
    } else {
        return std::min<std::size_t>(path.size(), 3);
    }
    // A share: its server and its name.
    for (int part = 0; part < 2 && at != std::wstring::npos; ++part) {
        at = path.find(L'\\', at);
        if (at != std::wstring::npos) ++at;
    }
    return at == std::wstring::npos ? path.size() : at;
}

// The folder at the full path path, opened for access.
windows::Handle open_folder_at(const std::wstring& path, ACCESS_MASK access) {
    return windows::Handle(
        ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// An open folder, shared by the threads that write in it.
using Folder = std::shared_ptr<const windows::Handle>;

// A tree's top folder and the folders below it walked to so far, by their paths, each opened
// once for the run: a path is looked up one folder at a time, and most paths share folders.
struct Folders {
    Folder top;
    std::mutex lock;
    std::map<std::string, Folder, std::less<>> below;
};

// The folder at path below the top, opened one folder at a time from the nearest one opened
// before, each made first if make says so; nothing, with the system's error, if one on the
// way cannot be opened (a link among them).
Folder folder_at(Folders& folders, std::string_view path, bool make) {
    if (path.empty()) return folders.top;
    {
        const std::lock_guard locked(folders.lock);
        if (const auto found = folders.below.find(path); found != folders.below.end()) {
            return found->second;
        }
    }
    const std::size_t slash = path.rfind('/');
    const bool in_top = slash == std::string_view::npos;
    const Folder above = folder_at(folders, in_top ? "" : path.substr(0, slash), make);
    if (!above) return nullptr;
    windows::Handle opened =
        open_folder_in(above->get(), windows::to_utf16(path.substr(in_top ? 0 : slash + 1)), make);
    if (!opened) return nullptr;
    const std::lock_guard locked(folders.lock);
    return folders.below.emplace(path, std::make_shared<const windows::Handle>(std::move(opened)))
        .first->second;
}

// The folder that path lies in, and the last name in path.
std::optional<std::pair<Folder, std::wstring>> walk_to(Folders& folders, std::string_view path,
                                                       bool make) {
    const std::size_t slash = path.rfind('/');
    const bool in_top = slash == std::string_view::npos;
    Folder folder = folder_at(folders, in_top ? "" : path.substr(0, slash), make);
    if (!folder) return std::nullopt;
    return std::pair<Folder, std::wstring>(std::move(folder),
                                           windows::to_utf16(path.substr(in_top ? 0 : slash + 1)));
}

}  // namespace

struct Tree::Held {
    Folders folders;
    FileIdentity identity;
    std::wstring path;  // the full path it was opened at
};

Tree::Tree(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

std::optional<Tree> Tree::open(const std::string& path, bool make) {
    std::optional<std::wstring> full = windows::full_path(windows::to_utf16(path));
    if (!full) return std::nullopt;
    if (make) {
        // Each folder on the way, as mkdir -p makes them; past 260 characters too.
        std::wstring whole = *full;
        if (whole.rfind(LR"(\\)", 0) != 0) whole.insert(0, LR"(\\?\)");
        for (std::size_t separator = whole.find(L'\\', root_length(whole));
             separator != std::wstring::npos; separator = whole.find(L'\\', separator + 1)) {
            ::CreateDirectoryW(whole.substr(0, separator).c_str(), nullptr);
        }
        ::CreateDirectoryW(whole.c_str(), nullptr);
    }
    windows::Handle top = open_folder_at(*full, folder_access);
    FILE_BASIC_INFO info{};
    if (!top || !::GetFileInformationByHandleEx(top.get(), FileBasicInfo, &info, sizeof info) ||
        (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::nullopt;
    }
    auto held = std::make_unique<Held>();
    held->folders.top = std::make_shared<const windows::Handle>(std::move(top));
    const std::optional<FileIdentity> identity = windows::identity_of(held->folders.top->get());
    if (!identity) return std::nullopt;
    held->identity = *identity;
    held->path = std::move(*full);
    return Tree(std::move(held));
}

Sources Tree::find_sources(const Tree* skip, std::vector<std::string>& unknown) const {
    Sources found;
    find_below(held_->folders.top->get(), "", skip ? &skip->held_->identity : nullptr, found,
               unknown);
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return found;
}

bool Tree::holds(const Tree& other) const {
    // From other's top up to the root of its drive, one folder at a time.
    std::wstring path =
        windows::final_path(other.held_->folders.top->get()).value_or(other.held_->path);
    const std::size_t root = root_length(path);
    for (;;) {
        // Its identity is all that is needed: a folder that may not be listed is looked at.
        const windows::Handle folder = open_folder_at(path, FILE_READ_ATTRIBUTES);
        // A folder above that cannot be looked at might be this one.
        if (!folder) return true;
        if (same_file(windows::identity_of(folder.get()), held_->identity)) return true;
        const std::size_t separator = path.find_last_of(L'\\');
        if (path.size() <= root || separator == std::wstring::npos) return false;
        // The folder above; the root keeps its separator.
        path.resize(separator < root ? root : separator);
    }
}

Existing Tree::look(const std::string& path) const {
    const std::optional<std::pair<Folder, std::wstring>> place =
        walk_to(held_->folders, path, false);
    if (!place) return {missing(::GetLastError()) ? Kind::missing : Kind::other, {}};
    return look_in(place->first->get(), place->second);
}

std::optional<LoadedSource> Tree::load(const std::string& path) const {
    const std::optional<std::pair<Folder, std::wstring>> place =
        walk_to(held_->folders, path, false);
    if (!place) return std::nullopt;
    // Another program that holds the file for a moment is waited for, as by the program.
    windows::Handle file;
    windows::retry_while_held([&] {
        file = open_unlinked(place->first->get(), place->second, GENERIC_READ, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
        return static_cast<bool>(file);
    });
    if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    return windows::load_open_source(file.get());
}

OutputFailure Tree::write(const std::string& path, const FileIdentity& source,
                          const std::function<bool(int fd)>& produce, Stamp& made) const {
    const std::optional<std::pair<Folder, std::wstring>> place =
        walk_to(held_->folders, path, true);
    if (!place) return OutputFailure::open;
    {
        OutputFile file(ClosedStandardDescriptors{}, OutputFile::Signals::held_by_caller);
        if (const OutputFailure failure = file.open_in(place->first->get(), place->second, source);
            failure != OutputFailure::none) {
            return failure;
        }
        if (!produce(file.fd())) return OutputFailure::write;
        if (const OutputFailure failure = file.commit(); failure != OutputFailure::none) {
            return failure;
        }
    }
    // Taken once the file is closed, in its folder: a file system may set the time of a
    // change as the last handle that changed it closes.
    made = look_in(place->first->get(), place->second).stamp;
    return OutputFailure::none;
}

namespace {

// Deletes what is open as file: its name goes at once where the system lets it (POSIX
// semantics), else once the last handle to it closes.
bool delete_open(HANDLE file) {
    // FILE_DISPOSITION_INFO_EX's flags: delete, with POSIX semantics. FileDispositionInfoEx,
    // which mingw-w64's header leaves out for want of a version check.
    DWORD flags = 0x1 | 0x2;
    constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    if (::SetFileInformationByHandle(file, disposition_ex, &flags, sizeof flags)) return true;
    FILE_DISPOSITION_INFO plain{};
    plain.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &plain, sizeof plain) != 0;
}

}  // namespace

bool Tree::remove(const std::string& path) const {
    const std::optional<std::pair<Folder, std::wstring>> place =
        walk_to(held_->folders, path, false);
    if (!place) return missing(::GetLastError());
    windows::Handle file;
    windows::retry_while_held([&] {
        file = windows::open_in_folder(place->first->get(), place->second, DELETE, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
        return static_cast<bool>(file);
    });
    if (!file) return missing(::GetLastError());
    return delete_open(file.get());
}

void Tree::remove_folder_if_empty(const std::string& path) const {
    const std::optional<std::pair<Folder, std::wstring>> place =
        walk_to(held_->folders, path, false);
    if (!place) return;
    {
        // The folder and those below it are let go first: the name goes with the last handle.
        const std::lock_guard locked(held_->folders.lock);
        std::erase_if(held_->folders.below, [&path](const auto& folder) {
            return folder.first == path || folder.first.starts_with(path + '/');
        });
    }
    const windows::Handle folder =
        windows::open_in_folder(place->first->get(), place->second, DELETE, FILE_OPEN,
                                FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    // A folder that holds anything refuses to be deleted.
    if (folder) delete_open(folder.get());
}

bool write_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // The C runtime takes at most INT_MAX bytes a call.
        const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
        const int n = ::_write(fd, bytes.data(), chunk);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::uint64_t program_hash() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) break;
        if (length < path.size()) {
            path.resize(length);
            const std::optional<LoadedSource> program = load_source(windows::to_utf8(path).c_str());
            if (!program) break;
            return content_hash(std::string_view(program->bytes.get(), program->length));
        }
        path.resize(path.size() * 2);
    }
    return content_hash("kv2html-site " KV2HTML_VERSION);
}

// NTFS and FAT take names that differ in letter case only for one name.
bool folds_case() { return true; }

}  // namespace kv2html::site
