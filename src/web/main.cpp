// The browser's front end, on the C++ side: the page's script calls these functions in the
// WebAssembly module. A source is loaded into memory as the program loads a file, converted by
// the same conversion, and the page written to the device /dev/page, which the script makes
// and which hands each block the writer flushes to the script. It needs emscripten's headers,
// so it lives in a folder of its own: the fuzzer's build takes every file directly in src/.
#include <emscripten/emscripten.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

#include "common.h"
#include "converter.h"
#include "loaded_text.h"
#include "page_writer.h"

extern "C" {

// Memory for a source of length bytes, with room for its NUL and padding; nullptr if there is
// none. The script copies the bytes in and hands the memory to kv2html_convert.
EMSCRIPTEN_KEEPALIVE char* kv2html_source_memory(std::size_t length) {
    return kv2html::allocate_text(length).release();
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
    return ::close(page) != 0 || failed ? 1 : 0;
}
}
