// The browser's front end, on the C++ side: the page's workers call these functions in the
// WebAssembly module. A source is put into memory as the program loads a file (the worker
// copies it in a piece at a time, as the page reads it), converted by the same conversion, and
// the page written to the device /dev/page, which the worker makes and which hands each block
// the writer flushes to the worker. The site's rules (site_rules.h) name the pages, title
// them, make the CR LF copies and lay out the zip, as they do for kv2html-site. It needs
// emscripten's headers, so it lives in a folder of its own: the fuzzer's build takes every
// file directly in src/.
#include <emscripten/emscripten.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "converter.h"
#include "loaded_text.h"
#include "page_output.h"
#include "site_rules.h"

namespace {

// The answer of the last call that gives text, kept until the next.
std::string answer;
std::size_t copy_length = 0;

// text as a JSON string.
void put_json(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

void put_reason(std::string& out, kv2html::site::Step step, std::string_view reason) {
    out += ",\"leftOut\":";
    if (step == kv2html::site::Step::leave_out) {
        put_json(out, reason);
    } else {
        out += "null";
    }
}

}  // namespace

extern "C" {

// Memory for a source of length bytes, with room for its NUL and padding; nullptr if there is
// none. The worker copies the bytes in and hands the memory to kv2html_convert, or releases it
// with free.
EMSCRIPTEN_KEEPALIVE char* kv2html_source_memory(std::size_t length) {
    return kv2html::allocate_text(length).release();
}

// The copy of the length bytes at source, memory from kv2html_source_memory, that a site holds
// with CR LF line ends, in memory of its own as kv2html_source_memory gives it, its length
// from kv2html_copy_length; releases source. nullptr if there is no memory for the copy.
EMSCRIPTEN_KEEPALIVE char* kv2html_crlf_copy(char* source, std::size_t length) {
    std::string copy;
    {
        const kv2html::SourceText loaded(source);
        copy = kv2html::site::crlf_copy(std::string_view(source, length));
    }
    kv2html::SourceText text = kv2html::allocate_text(copy.size());
    if (!text) return nullptr;
    std::memcpy(text.get(), copy.data(), copy.size());
    copy_length = copy.size();
    return text.release();
}

EMSCRIPTEN_KEEPALIVE std::size_t kv2html_copy_length() { return copy_length; }

// How many bytes of the source the running conversion has gone past: its progress, read by
// the worker as each block of the page is written.
EMSCRIPTEN_KEEPALIVE std::size_t kv2html_converted() {
    return static_cast<std::size_t>(kv2html::cursor - kv2html::text);
}

// Converts the length bytes at source, memory from kv2html_source_memory, which it releases,
// into the page of the source at path (UTF-8, ending in a NUL) with tabs as tab_width says: 0
// keeps them, n > 0 gives n spaces, below 0 removes them. Returns 0, or 1 if the page could
// not be written.
EMSCRIPTEN_KEEPALIVE int kv2html_convert(char* source, std::size_t length, int tab_width,
                                         const char* path) {
    const kv2html::SourceText loaded(source);
    kv2html::end_text(source, length);
    const std::string title = kv2html::site::page_title(path);
    const int page = ::open("/dev/page", O_WRONLY);
    if (page < 0) return 1;
    kv2html::text = source;
    kv2html::cursor = source;
    kv2html::tabsize = tab_width;
    kv2html::out = page;
    kv2html::convert(title.c_str());
    const bool failed = kv2html::output_failed();
    kv2html::text = nullptr;
    kv2html::cursor = nullptr;
    return ::close(page) != 0 || failed ? 1 : 0;
}

// The site of the sources at the size bytes of paths, each path ending in a NUL, as a zip
// holds it: for each source (in the order of their paths) whether it is left out and why, and
// each index page, as JSON:
//   {"sources": [{"path", "page", "leftOut"}], "indexes": [{"path", "page", "leftOut"}]}
// with leftOut null or the reason, and page the page's path for a source and the page itself
// for an index. Returns the JSON's first byte; kv2html_answer_length gives its length.
EMSCRIPTEN_KEEPALIVE const char* kv2html_plan(const char* paths, std::size_t size, int tab_width,
                                              int crlf) {
    kv2html::site::Facts facts;
    facts.settings.tabsize = tab_width;
    facts.settings.crlf = crlf != 0;
    for (std::size_t at = 0; at < size;) {
        const std::string_view path(paths + at);
        facts.sources.emplace_back(std::string(path), kv2html::site::Stamp{});
        at += path.size() + 1;
    }
    std::sort(facts.sources.begin(), facts.sources.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const kv2html::site::Plan plan = kv2html::site::plan_run(facts);
    answer = "{\"sources\":[";
    for (const kv2html::site::SourceStep& step : plan.sources) {
        if (answer.back() != '[') answer += ',';
        answer += "{\"path\":";
        put_json(answer, step.path);
        answer += ",\"page\":";
        put_json(answer, kv2html::site::page_path(step.path));
        put_reason(answer, step.step, step.reason);
        answer += '}';
    }
    answer += "],\"indexes\":[";
    for (const kv2html::site::IndexStep& step : plan.indexes) {
        if (answer.back() != '[') answer += ',';
        answer += "{\"path\":";
        put_json(answer, (step.folder.empty() ? std::string() : step.folder + "/") +
                             std::string(kv2html::site::index_name));
        answer += ",\"page\":";
        put_json(answer, step.page);
        put_reason(answer, step.step, step.reason);
        answer += '}';
    }
    answer += "]}";
    return answer.data();
}

EMSCRIPTEN_KEEPALIVE std::size_t kv2html_answer_length() { return answer.size(); }
}
