#include "page_writer.h"

#include <unistd.h>
#ifndef _WIN32
#include <poll.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "escaping.h"
#include "page_output.h"

namespace kv2html {

using detail::flush_buffer;
using detail::PageState;
using detail::put_long_copy;

namespace {

// No token has this colour, so the first token always opens markup.
constexpr Style no_style{0x12345678, 0};

// Before the first token: markup that closes with nothing.
constexpr StyleMarkup no_markup{style_key(no_style), {}, {}};

thread_local bool write_failed = false;  // a write to out failed; later output is dropped

// The page is gathered here and written in large blocks. Every write first makes room, so
// that the copying loops need no bounds checks of their own: a token starts at buffer_size
// at the latest, and the room a long span reserves ends there at the latest. How far the
// writes then reach past it (page_writer.h) is the slack behind the buffer, and each
// sequence of writes is checked against it below. Half a megabyte a write costs a page
// written to a file a few percent less than 128 KiB did, and more gains nothing.
constexpr std::size_t buffer_size = 512 * 1024;
constexpr std::size_t buffer_slack = token_reach;
static_assert(markup_reach <= buffer_slack, "a change of style");
static_assert(markup_advance + escaped_reach(chunk_size) <= buffer_slack,
              "a change of style and a token escaped in place");
static_assert(markup_advance + escaped_advance(chunk_size) + copy_reach(longest_stored_copy) <=
                  buffer_slack,
              "a change of style, a token escaped in place and the whitespace after it");
static_assert(markup_advance + copy_reach(longest_stored_copy) <= buffer_slack,
              "a change of style and a word copied with the whitespace after it");
static_assert(long_escape_overshoot <= buffer_slack &&
                  copy_reach(longest_stored_copy) <= buffer_slack,
              "a long span up to the end of its room, and the whitespace after it");
thread_local std::array<char, buffer_size + buffer_slack> buffer;

thread_local PageState state{nullptr, &no_markup};  // begin_page points it at the buffer

// Makes room for n more bytes at fill, n at most buffer_size; returns the fill to write at.
char* reserve(char* fill, std::size_t n) {
    return static_cast<std::size_t>(fill - buffer.data()) + n > buffer_size ? flush_buffer(fill)
                                                                            : fill;
}

// Copies s unchanged.
void put(std::string_view s) { state.fill = put_long_copy(state.fill, s.data(), s.size()); }

void put_title(std::string_view title) { put(title_escaped(title)); }

thread_local std::optional<std::string>
    link_target;  // set_link_target's, until begin_page takes it

// A chunk of spaces at a time, into room for a chunk.
char* put_spaces(char* fill, int count) {
    for (; count > 0; count -= static_cast<int>(chunk_size)) {
        fill = reserve(fill, chunk_size);
        std::memset(fill, ' ', chunk_size);
        fill += std::min<int>(count, static_cast<int>(chunk_size));
    }
    return fill;
}

// A standard output that another program handed down non-blocking takes what fits and then
// says "try again": wait until it takes more, as a plain blocking write would.
bool wait_until_writable() {
#ifdef _WIN32
    return false;
#else
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd ready{out, POLLOUT, 0};
    int result;
    while ((result = ::poll(&ready, 1, -1)) < 0 && errno == EINTR) {
    }
    return result > 0;
#endif
}

}  // namespace

PageState& detail::page_state() { return state; }

void set_link_target(std::string target) { link_target = std::move(target); }

[[gnu::noinline]] char* detail::flush_buffer(char* fill) {
    const char* p = buffer.data();
    std::size_t left = static_cast<std::size_t>(fill - p);
    while (left > 0 && !write_failed) {
        // The buffer is far below 4 GiB: Windows' write takes an unsigned count.
        const auto written = ::write(out, p, static_cast<unsigned>(left));
        if (written < 0 && (errno == EINTR || wait_until_writable())) continue;
        if (written <= 0) {
            write_failed = true;
            break;
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
    return buffer.data();
}

char* detail::span_room_end() { return buffer.data() + buffer_size; }

// A chunk at a time, in pieces whose entities fit the buffer.
[[gnu::noinline]] char* detail::put_long_escaped(char* fill, const char* p, std::size_t n) {
    constexpr std::size_t piece_size = buffer_size / max_entity_size;
    for (const char* const end = p + n; p != end;) {
        const auto piece = std::min<std::size_t>(piece_size, static_cast<std::size_t>(end - p));
        fill = reserve(fill, escaped_advance(piece));
        for (const char* const piece_end = p + piece; p != piece_end;) {
            const auto bytes =
                std::min<std::size_t>(chunk_size, static_cast<std::size_t>(piece_end - p));
            fill = detail::escape_chunk(p, bytes, fill);
            p += bytes;
        }
    }
    return fill;
}

[[gnu::noinline]] char* detail::put_long_copy(char* fill, const char* p, std::size_t n) {
    while (n > 0) {
        const std::size_t piece = std::min(n, buffer_size);
        fill = reserve(fill, piece);
        std::memcpy(fill, p, piece);
        fill += piece;
        p += piece;
        n -= piece;
    }
    return fill;
}

// Whitespace needs no entities: the bytes between its tabs are copied as they are.
[[gnu::noinline]] char* detail::put_space_with_tabs(char* fill, const char* p, const char* end) {
    const char* run = p;
    for (; p != end; ++p) {
        if (*p != '\t') continue;
        fill = put_long_copy(fill, run, static_cast<std::size_t>(p - run));
        fill = put_spaces(fill, tabsize);
        run = p + 1;
    }
    return put_long_copy(fill, run, static_cast<std::size_t>(end - run));
}

// The conversion calls this before it writes anything else.
void begin_page(std::string_view title) {
    state = {buffer.data(), &no_markup};
    write_failed = false;
    put("<html>\n<title>");
    put_title(title);
    put("</title>\n<body>\n<b>");
    put_title(title);
    put("</b> (<a href=\"");
    put(link_target ? *link_target : url_escaped(title));
    link_target.reset();
    put("\">plain text</a>)\n<hr>\n<pre>\n");
}

// The markup open at the end stays open: the trailer follows the last token directly.
void end_page() {
    put("</pre>\n</body>\n</html>");
    state.fill = flush_buffer(state.fill);
}

bool output_failed() { return write_failed; }

}  // namespace kv2html
