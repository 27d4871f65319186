#include "page_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "span_writer.h"

namespace kv2html {
namespace {

// No token has this colour, so the first token always opens markup.
constexpr Style no_style{0x12345678, 0};

// Before the first token: markup that closes with nothing.
constexpr StyleMarkup no_markup{no_style, style_key(no_style), {}, {}};

bool write_failed = false;  // a write to out failed; later output is dropped

// The page is gathered here and written in large blocks. Every write first makes room, so
// that the copying loops need no bounds checks of their own; they may scribble on up to a
// SpanWriter's stretch past what they reserved, which the slack at the end allows for. Half
// a megabyte a write costs a page written to a file a few percent less than 128 KiB did,
// and more gains nothing.
constexpr std::size_t buffer_size = 512 * 1024;
std::array<char, buffer_size + SpanWriter::stretch_room> buffer;

StyleMarkup open_markup{};  // the markup of the style last opened by emit_token

PageState state{buffer.data(), &no_markup};

// Just behind the NUL that ends the text. Spans of the text are read a chunk at a time,
// which may run past a span's end but never past this.
const char* text_readable_end = nullptr;

// Makes room for n more bytes at fill, n at most buffer_size; returns the fill to write at.
char* reserve(char* fill, std::size_t n) {
    return static_cast<std::size_t>(fill - buffer.data()) + n > buffer_size ? flush_buffer(fill)
                                                                            : fill;
}

// Copies s unchanged, in pieces if it is longer than the buffer.
void put(std::string_view s) {
    while (!s.empty()) {
        const std::size_t piece = std::min(s.size(), buffer_size / 2);
        state.fill = reserve(state.fill, piece);
        std::memcpy(state.fill, s.data(), piece);
        state.fill += piece;
        s.remove_prefix(piece);
    }
}

// Writes the n bytes at p with entities, a chunk at a time where the text may be read up to
// readable_end, in pieces that fit the buffer; returns the new fill. Each chunk is copied
// whole, and where it holds a byte that needs an entity, the copy is cut short there, the
// entity written, and the next chunk read from the byte after it.
char* put_text(char* fill, const char* p, std::size_t n, const char* readable_end) {
    constexpr std::size_t piece_size = buffer_size / max_entity_size;
    for (const char* end = p + n; p != end;) {
        const std::size_t piece =
            std::min<std::size_t>(piece_size, static_cast<std::size_t>(end - p));
        fill = reserve(fill, piece * max_entity_size);
        const char* piece_end = p + piece;
        while (static_cast<std::size_t>(piece_end - p) >= chunk_size) {
            const Chunk chunk = byte_chunks::load(p);
            byte_chunks::store(fill, chunk);
            const unsigned specials = special_bits(chunk);
            if (specials == 0) {
                p += chunk_size;
                fill += chunk_size;
                continue;
            }
            const auto clean = static_cast<std::size_t>(std::countr_zero(specials));
            const Entity& entity = escaped_byte_table[static_cast<unsigned char>(p[clean])];
            std::memcpy(fill + clean, entity.bytes, 8);
            fill += clean + entity.size;
            p += clean + 1;
        }
        const auto rest = static_cast<std::size_t>(piece_end - p);
        fill = readable_end - p >= static_cast<std::ptrdiff_t>(chunk_size)
                   ? escape_chunk(p, rest, fill)
                   : escape_bytes(p, rest, fill);
        p = piece_end;
    }
    return fill;
}

// The title goes into the header as text, so "&", "<", ">" and '"' are escaped there.
void put_title(std::string_view title) {
    for (const char c : title) {
        switch (c) {
            case '&': put("&amp;"); break;
            case '<': put("&lt;"); break;
            case '>': put("&gt;"); break;
            case '"': put("&quot;"); break;
            default: put({&c, 1});
        }
    }
}

constexpr std::string_view upper_hex = "0123456789ABCDEF";

// On Windows a backslash separates folders as "/" does, but a link knows only "/".
#ifdef _WIN32
constexpr bool backslash_separates = true;
#else
constexpr bool backslash_separates = false;
#endif

// The link target: the path with every byte outside A-Z a-z 0-9 - . _ ~ / as %XX, so
// that "#", "?", "%" or a space in a file name still lead to the file.
void put_url(std::string_view path) {
    for (char c : path) {
        if (backslash_separates && c == '\\') c = '/';
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') ||
            std::string_view("-._~/").find(c) != std::string_view::npos) {
            put({&c, 1});
        } else {
            const char escaped[] = {'%', upper_hex[byte >> 4], upper_hex[byte & 0xF]};
            put({escaped, sizeof escaped});
        }
    }
}

char* put_spaces(char* fill, int count) {
    for (; count > 0; count -= static_cast<int>(chunk_size)) {
        fill = reserve(fill, chunk_size);
        std::memset(fill, ' ', chunk_size);
        fill += std::min<int>(count, static_cast<int>(chunk_size));
    }
    return fill;
}

}  // namespace

PageState& page_state() { return state; }

[[gnu::noinline]] char* flush_buffer(char* fill) {
    const char* p = buffer.data();
    std::size_t left = static_cast<std::size_t>(fill - p);
    while (left > 0 && !write_failed) {
        // The buffer is far below 4 GiB: Windows' write takes an unsigned count.
        const auto written = ::write(out, p, static_cast<unsigned>(left));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            write_failed = true;
            break;
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
    return buffer.data();
}

char* span_room_end() { return buffer.data() + buffer_size; }

const char* readable_end_of_text() { return text_readable_end; }

[[gnu::noinline]] char* put_long_text(char* fill, const char* p, std::size_t n) {
    return put_text(fill, p, n, text_readable_end);
}

[[gnu::noinline]] char* put_space_with_tabs(char* fill, const char* p, const char* end) {
    const char* run = p;
    for (; p != end; ++p) {
        if (*p != '\t') continue;
        fill = put_text(fill, run, static_cast<std::size_t>(p - run), text_readable_end);
        fill = put_spaces(fill, tabsize);
        run = p + 1;
    }
    return put_text(fill, run, static_cast<std::size_t>(end - run), text_readable_end);
}

// The scanner calls this with token_start at the start of the text.
void begin_page(std::string_view title) {
    state = {buffer.data(), &no_markup};
    write_failed = false;
    text_readable_end = token_start + std::strlen(token_start) + 1;
    put("<html>\n<title>");
    put_title(title);
    put("</title>\n<body>\n<b>");
    put_title(title);
    put("</b> (<a href=\"");
    put_url(title);
    put("\">plain text</a>)\n<hr>\n<pre>\n");
}

void emit_space() {
    if (tabsize != 0) {
        state.fill = put_space_with_tabs(state.fill, token_start, cursor);
    } else {
        state.fill = put_text(state.fill, token_start,
                              static_cast<std::size_t>(cursor - token_start), text_readable_end);
    }
    token_start = cursor;
}

// Closes the markup that is open, in the reverse order of opening, and opens that of style.
void emit_token(Style style) {
    if (cursor == token_start) return;
    if (!(style == state.markup->style)) {
        put({state.markup->close.bytes.data(), state.markup->close.size});
        open_markup = markup_of(style);
        put({open_markup.open.bytes.data(), open_markup.open.size});
        state.markup = &open_markup;
    }
    state.fill = put_text(state.fill, token_start, static_cast<std::size_t>(cursor - token_start),
                          text_readable_end);
    token_start = cursor;
}

void put_escaped(std::string_view s) {
    state.fill = put_text(state.fill, s.data(), s.size(), s.data() + s.size());
}

// The markup open at the end stays open: the trailer follows the last token directly.
void end_page() {
    put("</pre>\n</body>\n</html>");
    state.fill = flush_buffer(state.fill);
}

bool output_failed() { return write_failed; }

}  // namespace kv2html
