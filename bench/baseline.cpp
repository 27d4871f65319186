// escape_baseline: the floor that kv2html is measured against.
//
// It does the least work any HTML converter has to do: read the whole file,
// then write it out with "&", "<" and ">" replaced by entity references.
// There is no scanning for tokens and no markup. The loop is deliberately
// plain: find the next special byte, copy the clean run before it into one
// large buffer with memcpy, and hand the buffer to write(2) when it is full.
//
// Usage mirrors kv2html so the bench script can run both the same way:
//   escape_baseline [-option] source [output]
// Arguments starting with "-" are accepted and ignored.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t out_capacity = std::size_t{1} << 20;  // 1 MiB output buffer

char out_buffer[out_capacity];
std::size_t out_used = 0;
int out_fd = STDOUT_FILENO;

// Writes everything staged so far; short writes and EINTR are retried.
void flush_out() {
    const char* p = out_buffer;
    std::size_t left = out_used;
    while (left > 0) {
        const ssize_t n = ::write(out_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // like kv2html, write errors do not stop the run
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    out_used = 0;
}

void put_bytes(const char* p, std::size_t n) {
    while (n > 0) {
        if (out_used == out_capacity) flush_out();
        std::size_t room = out_capacity - out_used;
        std::size_t take = n < room ? n : room;
        std::memcpy(out_buffer + out_used, p, take);
        out_used += take;
        p += take;
        n -= take;
    }
}

// Reads the whole file into one allocation; returns nullptr on failure.
char* load_file(const char* path, std::size_t& size) {
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        ::close(fd);
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(st.st_size);
    char* data = static_cast<char*>(std::malloc(length + 1));
    if (data == nullptr) {
        ::close(fd);
        return nullptr;
    }
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, data + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    data[got] = '\0';
    ::close(fd);
    size = got;
    return data;
}

void escape_all(const char* p, const char* end) {
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '&' && *p != '<' && *p != '>') ++p;
        put_bytes(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        switch (*p) {
            case '&': put_bytes("&amp;", 5); break;
            case '<': put_bytes("&lt;", 4); break;
            default: put_bytes("&gt;", 4); break;
        }
        ++p;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* source = nullptr;
    const char* output = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        if (source == nullptr) {
            source = argv[i];
        } else {
            output = argv[i];
            break;
        }
    }
    if (source == nullptr) {
        std::fputs("usage: escape_baseline [-option] source [output]\n", stderr);
        return 1;
    }

    std::size_t size = 0;
    char* text = load_file(source, size);
    if (text == nullptr) {
        std::fprintf(stderr, "Unable to open '%s'\n", source);
        return 1;
    }
    if (output != nullptr) {
        out_fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out_fd < 0) {
            std::fprintf(stderr, "Unable to open '%s'\n", output);
            return 1;
        }
    }

    escape_all(text, text + size);
    flush_out();

    if (output != nullptr) ::close(out_fd);
    std::free(text);
    return 0;
}
