#include "page_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "byte_chunks.h"

namespace kv2html {
namespace {

// No row of the style table has this colour, so the first token always opens markup.
constexpr Style no_style{0x12345678, 0};

Style current_style = no_style;  // the style whose markup is open
bool nothing_open = true;        // no markup written yet, so none to close
bool write_failed = false;       // a write to out failed; later output is dropped

// The page is gathered here and written in large blocks. Every write first reserves room,
// so that the copying loops below need no bounds checks of their own; a few bytes past what
// is reserved may be scribbled on, which the slack at the end allows for.
constexpr std::size_t buffer_size = 256 * 1024;
constexpr std::size_t slack = 16;
std::array<char, buffer_size + slack> buffer;
char* fill = buffer.data();  // where the next byte of the page goes

// Just behind the NUL that ends the text. Spans of the text are read a chunk of 16 bytes at a time,
// which may run past a span's end but never past this.
const char* text_readable_end = nullptr;

[[gnu::noinline]] void flush() {
    const char* p = buffer.data();
    std::size_t left = static_cast<std::size_t>(fill - p);
    fill = buffer.data();
    while (left > 0 && !write_failed) {
        const ssize_t written = ::write(out, p, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            write_failed = true;
            break;
        }
        p += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Makes room for n more bytes, n at most buffer_size.
void reserve(std::size_t n) {
    if (static_cast<std::size_t>(buffer.data() + buffer_size - fill) < n) flush();
}

// Copies s unchanged, in pieces if it is longer than the buffer.
void put(std::string_view s) {
    while (!s.empty()) {
        const std::size_t piece = std::min(s.size(), buffer_size / 2);
        reserve(piece);
        std::memcpy(fill, s.data(), piece);
        fill += piece;
        s.remove_prefix(piece);
    }
}

// An entity reference, padded so that it can be copied as one eight-byte word.
struct Entity {
    char bytes[8];
    std::size_t size;
};

constexpr std::array<Entity, 256> body_entities = [] {
    std::array<Entity, 256> table{};
    table['&'] = {"&amp;", 5};
    table['<'] = {"&lt;", 4};
    table['>'] = {"&gt;", 4};
    return table;
}();

// The longest entity: n bytes of text need at most this many times n bytes of room.
constexpr std::size_t max_entity_size = 5;

using byte_chunks::Chunk;
using byte_chunks::chunk_size;

// Bit i set for each byte i of the chunk that is "&", "<" or ">". Setting bit 1 turns "<"
// into ">" and no other byte into ">".
unsigned special_bits(Chunk chunk) {
    return byte_chunks::bits((chunk == '&') | ((chunk | 2) == '>'));
}

// Copies n bytes from p to the room at to, with entities; returns the end of what it wrote.
char* escape_bytes(const char* p, std::size_t n, char* to) {
    for (const char* end = p + n; p != end; ++p) {
        const Entity& entity = body_entities[static_cast<unsigned char>(*p)];
        if (entity.size == 0) {
            *to++ = *p;
        } else {
            std::memcpy(to, entity.bytes, 8);
            to += entity.size;
        }
    }
    return to;
}

// Copies the n bytes at p (n at most a chunk) to the room at to, with entities; returns the
// end of what it wrote. The whole chunk at p must be readable, and the room must take a whole
// chunk: what lands past the n bytes is overwritten by whatever is written next.
char* escape_chunk(const char* p, std::size_t n, char* to) {
    const Chunk chunk = byte_chunks::load(p);
    if ((special_bits(chunk) & ((1u << n) - 1)) != 0) return escape_bytes(p, n, to);
    byte_chunks::store(to, chunk);
    return to + n;
}

// Writes the n bytes at p with entities, a chunk at a time, in pieces that fit the buffer.
[[gnu::noinline]] void put_long_text(const char* p, std::size_t n, const char* readable_end) {
    constexpr std::size_t piece_size = buffer_size / max_entity_size;
    for (const char* end = p + n; p != end;) {
        const std::size_t piece =
            std::min<std::size_t>(piece_size, static_cast<std::size_t>(end - p));
        reserve(piece * max_entity_size);
        const char* piece_end = p + piece;
        char* to = fill;
        for (; static_cast<std::size_t>(piece_end - p) >= chunk_size; p += chunk_size) {
            to = escape_chunk(p, chunk_size, to);
        }
        const auto rest = static_cast<std::size_t>(piece_end - p);
        fill = readable_end - p >= static_cast<std::ptrdiff_t>(chunk_size)
                   ? escape_chunk(p, rest, to)
                   : escape_bytes(p, rest, to);
        p = piece_end;
    }
}

// Writes the n bytes at p with entities; the text may be read up to readable_end. Most
// tokens and whitespace runs fit one chunk and hold nothing to escape.
[[gnu::always_inline]] inline void put_text(const char* p, std::size_t n,
                                            const char* readable_end) {
    if (n <= chunk_size && readable_end - p >= static_cast<std::ptrdiff_t>(chunk_size)) {
        reserve(chunk_size * max_entity_size);
        fill = escape_chunk(p, n, fill);
        return;
    }
    put_long_text(p, n, readable_end);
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

// The link target: the path with every byte outside A-Z a-z 0-9 - . _ ~ / as %XX, so
// that "#", "?", "%" or a space in a file name still lead to the file.
void put_url(std::string_view path) {
    for (const char c : path) {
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

// "00" to "ff", for writing colours a byte at a time.
constexpr std::array<std::array<char, 2>, 256> hex_pair_table = [] {
    std::array<std::array<char, 2>, 256> table{};
    for (std::size_t i = 0; i < 256; ++i)
        table[i] = {"0123456789abcdef"[i >> 4], "0123456789abcdef"[i & 0xF]};
    return table;
}();

// Closes the markup of style, in the reverse order of opening, and opens that of next:
// "<font color=rrggbb>" in lowercase hex, then "<b>" and "<i>" as the flags say.
void change_markup(Style style, Style next) {
    constexpr std::size_t longest = 4 + 4 + 7 + 19 + 3 + 3;
    reserve(longest);
    const auto append = [](std::string_view s) {
        std::memcpy(fill, s.data(), s.size());
        fill += s.size();
    };
    if (!nothing_open) {
        if (style.flags & 0xFF00) append("</i>");
        if (style.flags & 0xFF) append("</b>");
        append("</font>");
    }
    append("<font color=");
    for (int shift = 16; shift >= 0; shift -= 8) {
        const auto& pair = hex_pair_table[(next.color >> shift) & 0xFF];
        append({pair.data(), pair.size()});
    }
    append(">");
    if (next.flags & 0xFF) append("<b>");
    if (next.flags & 0xFF00) append("<i>");
}

void put_spaces(int count) {
    for (; count > 0; count -= static_cast<int>(slack)) {
        reserve(slack);
        std::memset(fill, ' ', slack);
        fill += std::min<int>(count, static_cast<int>(slack));
    }
}

}  // namespace

// The scanner calls this with token_start at the start of the text.
void begin_page(std::string_view title) {
    current_style = no_style;
    nothing_open = true;
    write_failed = false;
    fill = buffer.data();
    text_readable_end = token_start + std::strlen(token_start) + 1;
    put("<html>\n<title>");
    put_title(title);
    put("</title>\n<body>\n<b>");
    put_title(title);
    put("</b> (<a href=\"");
    put_url(title);
    put("\">plain text</a>)\n<hr>\n<pre>\n");
}

// Whitespace holds no byte that needs an entity; only its tabs may change.
void emit_space() {
    const char* run = token_start;
    if (tabsize != 0) {
        for (const char* p = token_start; p != cursor; ++p) {
            if (*p != '\t') continue;
            put_text(run, static_cast<std::size_t>(p - run), text_readable_end);
            put_spaces(tabsize);
            run = p + 1;
        }
    }
    put_text(run, static_cast<std::size_t>(cursor - run), text_readable_end);
    token_start = cursor;
}

void emit_token(Style style) {
    if (cursor == token_start) return;
    if (!(style == current_style)) {
        change_markup(current_style, style);
        current_style = style;
    }
    put_text(token_start, static_cast<std::size_t>(cursor - token_start), text_readable_end);
    nothing_open = false;
    token_start = cursor;
}

void put_escaped(std::string_view s) { put_text(s.data(), s.size(), s.data() + s.size()); }

// The markup open at the end stays open: the trailer follows the last token directly.
void end_page() {
    put("</pre>\n</body>\n</html>");
    flush();
}

bool output_failed() { return write_failed; }

}  // namespace kv2html
