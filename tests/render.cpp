/*
 * Runs a conversion inside the test process and hands the page back as a string. A render copies
 * the source into a padded buffer, sets the globals text, cursor and tabsize for it, points the
 * global out at a temporary file, calls convert and reads the file back. Those globals are shared,
 * so one render has to end before another starts.
 */
#include "render.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>

#include "common.h"
#include "converter.h"
#include "loaded_text.h"

namespace kv2html::testing {

const std::string_view page_header =
    "<html>\n<title>t.kv</title>\n<body>\n<b>t.kv</b> (<a href=\"t.kv\">plain text</a>)\n"
    "<hr>\n<pre>\n";
const std::string_view page_trailer = "</pre>\n</body>\n</html>";

namespace {

#ifdef _WIN32

// A temporary file, open in binary mode, that goes when it is closed: Windows has no file in
// memory alone.
int temporary_file() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    // The 0 asks for a unique name, and GetTempFileNameW then also creates the file, so the call
    // below opens one that is already there, as CREATE_ALWAYS allows.
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"kv", 0, path) == 0) {
        return -1;
    }
    const HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    // The descriptor takes over the handle: closing it closes the handle too, and that deletes the
    // file.
    return _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY);
}

void close_file(int fd) { _close(fd); }

// The whole file, read from its start; nothing if it cannot be read.
std::optional<std::string> file_bytes(int fd) {
    std::string bytes(static_cast<std::size_t>(_lseeki64(fd, 0, SEEK_END)), '\0');
    if (_lseeki64(fd, 0, SEEK_SET) != 0 ||
        _read(fd, bytes.data(), static_cast<unsigned>(bytes.size())) !=
            static_cast<int>(bytes.size())) {
        return std::nullopt;
    }
    return bytes;
}

#else

// A file in memory alone.
int temporary_file() { return memfd_create("page", 0); }

void close_file(int fd) { close(fd); }

std::optional<std::string> file_bytes(int fd) {
    // Seeking to the end gives the size. pread takes its own offset and leaves the position at the
    // end, where a later write would go on.
    std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return std::nullopt;
    }
    return bytes;
}

#endif

}  // namespace

CapturedOutput::CapturedOutput() : fd_(temporary_file()), saved_out_(out) {
    // Thrown before out is changed, since no destructor runs for an object whose constructor
    // throws and out would stay redirected.
    if (fd_ < 0) throw std::runtime_error("no temporary file for the page");
    out = fd_;
}

CapturedOutput::~CapturedOutput() {
    out = saved_out_;
    close_file(fd_);
}

std::string CapturedOutput::bytes() const {
    std::optional<std::string> page = file_bytes(fd_);
    if (!page) throw std::runtime_error("reading the page back failed");
    return std::move(*page);
}

SourceText padded_text(std::string_view source) {
    SourceText bytes = allocate_text(source.size());
    if (!bytes) throw std::bad_alloc();
    std::copy(source.begin(), source.end(), bytes.get());
    end_text(bytes.get(), source.size());
    return bytes;
}

std::string render(std::string_view source, int tab_width, std::string_view title) {
    const SourceText loaded = padded_text(source);
    text = loaded.get();
    cursor = text;
    tabsize = tab_width;
    const CapturedOutput page;
    convert(title);
    return page.bytes();
}

std::string render_body(std::string_view source, int tab_width) {
    std::string page = render(source, tab_width);
    // No end of the header is also a start of the trailer, so a page that passes both checks holds
    // both in full and the length below cannot wrap.
    if (!page.starts_with(page_header) || !page.ends_with(page_trailer)) {
        throw std::runtime_error("page without its header or trailer: " + page);
    }
    return page.substr(page_header.size(), page.size() - page_header.size() - page_trailer.size());
}

}  // namespace kv2html::testing
