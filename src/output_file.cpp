#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv2html {
namespace {

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links from path to the file they finally name, which need not exist yet,
// so that the page replaces that file and the links keep pointing at it.
std::string resolve_links(const char* path) {
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        char link[PATH_MAX];
        const ssize_t length = ::readlink(target.c_str(), link, sizeof link);
        if (length < 0 || static_cast<std::size_t>(length) == sizeof link) break;
        const std::string next(link, static_cast<std::size_t>(length));
        target = next.front() == '/' ? next : directory_of(target) + "/" + next;
    }
    return target;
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

}  // namespace

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

bool OutputFile::open(const char* path) {
    target_ = resolve_links(path);
    struct stat info {};
    const bool exists = ::stat(target_.c_str(), &info) == 0;
    // Replacing skips the checks an open for writing makes, so a write-protected file, or a
    // path that does not resolve (such as a loop of links), is left to that open.
    const bool missing = !exists && errno == ENOENT;
    if (missing || (S_ISREG(info.st_mode) && ::access(target_.c_str(), W_OK) == 0)) {
        std::string temp = directory_of(target_) + "/.kv2html-XXXXXX";
        fd_ = ::mkstemp(temp.data());
        if (fd_ >= 0) {
            temp_path_ = temp;
            if (exists) {
                keep_owner_and_mode(fd_, info);
            } else {
                ::fchmod(fd_, 0666 & ~current_umask());  // what a plain create gives
            }
            return true;
        }
    }
    fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool OutputFile::commit() {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (temp_path_.empty()) return closed;
    if (!closed || ::rename(temp_path_.c_str(), target_.c_str()) != 0) return false;
    temp_path_.clear();
    return true;
}

}  // namespace kv2html
