// The browser's front end, on the C++ side: the page's worker calls these functions in the
// WebAssembly module. A source is put into memory as the program loads a file (the worker
// copies it in a piece at a time, as the page reads it), converted by the same conversion, and
// the page written to the device /dev/page, which the worker makes and which hands each block
// the writer flushes to the worker. It needs emscripten's headers, so it lives in a folder of
// its own: the fuzzer's build takes every file directly in src/.
#include <emscripten/emscripten.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "common.h"
#include "converter.h"
#include "loaded_text.h"
#include "page_writer.h"

namespace {

// The copy of a source that a site holds with CR LF line ends: each line without one CR at its
// end, then CR LF; a last line without its LF gets one too. Returns the copy's length; writes
// the copy to copy unless it is nullptr.
std::size_t crlf_copy(const char* source, std::size_t length, char* copy) {
    std::size_t written = 0;
    std::size_t start = 0;
    while (start < length) {
        const void* found = std::memchr(source + start, '\n', length - start);
        const std::size_t line_end =
            found == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(found) - source);
        std::size_t end = line_end;
        if (end > start && source[end - 1] == '\r') --end;
        if (copy != nullptr) {
            std::memcpy(copy + written, source + start, end - start);
            copy[written + end - start] = '\r';
            copy[written + end - start + 1] = '\n';
        }
        written += end - start + 2;
        start = line_end + 1;
    }
    return written;
}

}  // namespace

extern "C" {

// Memory for a source of length bytes, with room for its NUL and padding; nullptr if there is
// none. The worker copies the bytes in and hands the memory to kv2html_convert, or releases it
// with free.
EMSCRIPTEN_KEEPALIVE char* kv2html_source_memory(std::size_t length) {
    return kv2html::allocate_text(length).release();
}

// The length of the CR LF copy of the length bytes at source.
EMSCRIPTEN_KEEPALIVE std::size_t kv2html_crlf_length(const char* source, std::size_t length) {
    return crlf_copy(source, length, nullptr);
}

// Writes the CR LF copy of the length bytes at source to copy, memory from
// kv2html_source_memory for kv2html_crlf_length bytes.
EMSCRIPTEN_KEEPALIVE void kv2html_crlf_write(const char* source, std::size_t length, char* copy) {
    crlf_copy(source, length, copy);
}

// How many bytes of the source the running conversion has gone past: its progress, read by
// the worker as each block of the page is written.
EMSCRIPTEN_KEEPALIVE std::size_t kv2html_converted() {
    return static_cast<std::size_t>(kv2html::cursor - kv2html::text);
}

// Converts the length bytes at source, memory from kv2html_source_memory, which it releases,
// into a page titled title (UTF-8, ending in a NUL) with tabs as tab_width says: 0 keeps them,
// n > 0 gives n spaces, below 0 removes them. Returns 0, or 1 if the page could not be written.
EMSCRIPTEN_KEEPALIVE int kv2html_convert(char* source, std::size_t length, int tab_width,
                                         const char* title) {
    const kv2html::SourceText loaded(source);
    kv2html::end_text(source, length);
    const int page = ::open("/dev/page", O_WRONLY);
    if (page < 0) return 1;
    kv2html::text = source;
    kv2html::cursor = source;
    kv2html::tabsize = tab_width;
    kv2html::out = page;
    kv2html::convert(title);
    const bool failed = kv2html::output_failed();
    kv2html::text = nullptr;
    kv2html::cursor = nullptr;
    return ::close(page) != 0 || failed ? 1 : 0;
}
}
