// The front end: reads the command line, loads the source, chooses the output, runs the
// conversion and owns the exit status. It is the only place that reports failures.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "common.h"
#include "page_writer.h"
#include "scanner.h"

namespace kv2html {
namespace {

void print_usage() {
    std::fputs("Korvane source to HTML\nusage: kv2html [-tabsize] source [output]\n\n", stderr);
}

// A file descriptor that is closed when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Memory for the text, mapped from the system and unmapped when it goes out of scope.
struct Unmap {
    std::size_t length;
    void operator()(char* bytes) const { ::munmap(bytes, length); }
};
using Text = std::unique_ptr<char, Unmap>;

// size bytes of fresh memory, or nothing if there is not that much. A large text is read into
// huge pages where the system allows them: into 4 KiB pages, 30 MB would take 7,500 faults.
std::optional<Text> allocate_text(std::size_t size) {
    void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) return std::nullopt;
#ifdef MADV_HUGEPAGE
    ::madvise(bytes, size, MADV_HUGEPAGE);  // only a hint: without it the text still loads
#endif
    return Text(static_cast<char*>(bytes), Unmap{size});
}

// Regular files from this size on are mapped rather than read.
constexpr std::size_t smallest_mapped_file = std::size_t{1} << 20;

bool is_mapped(const struct stat& source) {
    return S_ISREG(source.st_mode) &&
           static_cast<std::size_t>(source.st_size) >= smallest_mapped_file;
}

std::size_t round_up(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

// The size bytes of the regular file fd, mapped: the file's pages in the system's cache
// become the text, with no copy. The mapping is private and read-only, except that the page
// holding the NUL after the text is the process's own, so the text stays ended however the
// file changes meanwhile. A file that shrinks meanwhile takes pages of the text with it:
// reading them raises SIGBUS, which on_lost_source turns into a failed run.
std::optional<Text> map_text(int fd, std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = round_up(size + 1, page);
    void* region =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return std::nullopt;
    Text bytes(static_cast<char*>(region), Unmap{length});
    if (::mmap(region, round_up(size, page), PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd,
               0) == MAP_FAILED) {
        return std::nullopt;
    }
    char* const nul = bytes.get() + size;
    if (size % page != 0 && ::mprotect(nul - size % page, page, PROT_READ | PROT_WRITE) != 0) {
        return std::nullopt;
    }
    *nul = '\0';
    return bytes;
}

// A private copy of a text of size bytes and its NUL.
std::optional<Text> copy_of(const char* text_bytes, std::size_t size) {
    std::optional<Text> copy = allocate_text(size + 1);
    if (copy) std::copy(text_bytes, text_bytes + size + 1, copy->get());
    return copy;
}

// Reads up to size bytes into buffer; returns how many it got, or nothing on a read error.
std::optional<std::size_t> read_into(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// A small regular file is read in one go into memory sized from its length, a large one is
// mapped. Anything else (a pipe, a FIFO, a terminal, /dev/stdin) is read to its end into
// memory that grows.
std::optional<Text> read_all(int fd, const struct stat& info) {
    if (S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::size_t>(info.st_size);
        if (is_mapped(info)) return map_text(fd, size);
        std::optional<Text> bytes = allocate_text(size + 1);
        if (!bytes) return std::nullopt;
        const std::optional<std::size_t> got = read_into(fd, bytes->get(), size);
        if (!got) return std::nullopt;
        bytes->get()[*got] = '\0';
        return bytes;
    }
    std::size_t capacity = 64 * 1024;
    std::size_t size = 0;
    std::optional<Text> bytes = allocate_text(capacity);
    for (;;) {
        if (!bytes) return std::nullopt;
        // Keep one byte free for the NUL.
        const std::optional<std::size_t> got =
            read_into(fd, bytes->get() + size, capacity - 1 - size);
        if (!got) return std::nullopt;
        size += *got;
        if (size < capacity - 1) break;
        std::optional<Text> bigger = allocate_text(capacity * 2);
        if (bigger) std::copy(bytes->get(), bytes->get() + size, bigger->get());
        bytes = std::move(bigger);
        capacity *= 2;
    }
    bytes->get()[size] = '\0';
    return bytes;
}

bool same_file(const char* path, const struct stat& source) {
    struct stat info {};
    return ::stat(path, &info) == 0 && info.st_dev == source.st_dev && info.st_ino == source.st_ino;
}

// What on_lost_source needs, set up before the text is read, since a signal handler may
// only make plain system calls.
char lost_source_message[PATH_MAX + 32];
std::size_t lost_source_message_length = 0;
char temp_file_to_remove[PATH_MAX + 32];

// The mapped source lost pages under us: fail as a failed read does, leaving no temporary
// file behind.
extern "C" void on_lost_source(int) {
    if (temp_file_to_remove[0] != '\0') ::unlink(temp_file_to_remove);
    const ssize_t written = ::write(STDERR_FILENO, lost_source_message, lost_source_message_length);
    static_cast<void>(written);
    ::_exit(1);
}

// From now until the conversion ends, a lost page of the mapped source at path fails the run.
void fail_on_lost_source(const char* path) {
    const int length = std::snprintf(lost_source_message, sizeof lost_source_message,
                                     "Unable to open '%s'\n", path);
    lost_source_message_length =
        std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof lost_source_message - 1);
    struct sigaction action {};
    action.sa_handler = on_lost_source;
    ::sigaction(SIGBUS, &action, nullptr);
}

// The temporary file that a lost page of the source leaves behind unless it is removed.
void remove_on_lost_source(const std::string& temp_file) {
    if (temp_file.size() < sizeof temp_file_to_remove) {
        std::copy(temp_file.c_str(), temp_file.c_str() + temp_file.size() + 1, temp_file_to_remove);
    }
}

// The conversion is over: the source is read no more.
void stop_failing_on_lost_source() {
    ::signal(SIGBUS, SIG_DFL);
    temp_file_to_remove[0] = '\0';
}

// The contents of the file at path followed by a NUL, or nothing if it cannot be opened,
// is a directory, cannot be read to its end, or does not fit in memory.
// info receives what fstat says of the file.
std::optional<Text> load_source(const char* path, struct stat& info) {
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    if (is_mapped(info)) fail_on_lost_source(path);
    return read_all(file.get(), info);
}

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

// A named output. A regular file, or one that does not exist yet, is written as a
// temporary file beside it that replaces it only once the whole page is there, so a failed
// run leaves the old file (which may be the source itself) as it was. Anything else, such
// as /dev/null or a FIFO, is written directly, and so is a file in a directory where no
// temporary file can be made.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    }

    bool open(const char* path) {
        target_ = resolve_links(path);
        struct stat info {};
        const bool exists = ::stat(target_.c_str(), &info) == 0;
        // Replacing skips the checks an open for writing makes, so a write-protected file,
        // or a path that does not resolve (such as a loop of links), is left to that open.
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

    int fd() const { return fd_; }
    const std::string& temp_path() const { return temp_path_; }

    // Closes the file and puts the page in place; false if either fails.
    bool commit() {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        if (temp_path_.empty()) return closed;
        if (!closed || ::rename(temp_path_.c_str(), target_.c_str()) != 0) return false;
        temp_path_.clear();
        return true;
    }

private:
    int fd_ = -1;
    std::string temp_path_;  // the temporary being written; removed unless committed
    std::string target_;     // the file the page is to replace
};

int run(int argc, char** argv) {
    if (argc < 2) {
        print_usage();
        return 1;
    }
    out = STDOUT_FILENO;
    Text source;  // lives until the process ends: text points into it
    struct stat source_info {};
    const char* title = nullptr;
    const char* output_path = nullptr;
    OutputFile output_file;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            // Only the one byte after the "-" counts, taken as signed and with no range
            // check: -12 gives 1, and "-" alone gives -48, which removes tabs.
            tabsize = static_cast<signed char>(arg[1]) - '0';
        } else if (!title) {
            std::optional<Text> loaded = load_source(arg, source_info);
            if (!loaded) {
                std::fprintf(stderr, "Unable to open '%s'\n", arg);
                return 1;
            }
            source = std::move(*loaded);
            text = source.get();
            title = arg;
        } else {
            // A mapped source follows its file, which the page may be about to replace, in
            // place if it cannot be replaced otherwise: then it is converted from a copy.
            if (is_mapped(source_info) && same_file(arg, source_info)) {
                std::optional<Text> copy =
                    copy_of(source.get(), static_cast<std::size_t>(source_info.st_size));
                if (!copy) {
                    std::fprintf(stderr, "Unable to open '%s'\n", title);
                    return 1;
                }
                source = std::move(*copy);
                text = source.get();
            }
            // The source has been read already, so the output may be the source itself.
            if (!output_file.open(arg)) {
                std::fprintf(stderr, "Unable to open '%s'\n", arg);
                return 1;
            }
            out = output_file.fd();
            output_path = arg;
            break;  // anything after the output, options too, is ignored
        }
    }
    if (!title) {
        print_usage();
        return 1;
    }
    remove_on_lost_source(output_file.temp_path());
    cursor = text;
    convert(title);
    stop_failing_on_lost_source();
    if (!output_path) {
        if (output_failed()) {
            std::fputs("Unable to write to standard output\n", stderr);
            return 1;
        }
        return 0;
    }
    if (output_failed() || !output_file.commit()) {
        std::fprintf(stderr, "Unable to write '%s'\n", output_path);
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace kv2html

int main(int argc, char** argv) { return kv2html::run(argc, argv); }
