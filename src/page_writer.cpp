#include "page_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace kv2html {
namespace {

// No row of the style table has this colour, so the first token always opens markup.
constexpr Style no_style{0x12345678, 0};

Style current_style = no_style;  // the style whose markup is open
bool nothing_open = true;        // no markup written yet, so none to close
bool write_failed = false;       // a write to out failed; later output is dropped

// The page is gathered here and written in blocks, so that a small token costs a copy,
// not a system call.
std::array<char, 64 * 1024> buffer;
std::size_t buffered = 0;

void flush() {
    const char* p = buffer.data();
    std::size_t left = buffered;
    buffered = 0;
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

void put(std::string_view s) {
    while (s.size() > buffer.size() - buffered) {
        const std::size_t room = buffer.size() - buffered;
        std::memcpy(buffer.data() + buffered, s.data(), room);
        buffered += room;
        s.remove_prefix(room);
        flush();
    }
    std::memcpy(buffer.data() + buffered, s.data(), s.size());
    buffered += s.size();
}

using EntityTable = std::array<std::string_view, 256>;

// In the body "&" is escaped too, so that a source holding "&lt;" shows as typed.
constexpr EntityTable body_entities = [] {
    EntityTable table{};
    table['&'] = "&amp;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    return table;
}();

// The title also appears inside an attribute-like context of the header, so quotes go too.
constexpr EntityTable title_entities = [] {
    EntityTable table = body_entities;
    table['"'] = "&quot;";
    return table;
}();

// Copies s, replacing each byte that has an entity; clean runs go out in one piece.
void put_with_entities(std::string_view s, const EntityTable& entities) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::string_view entity = entities[static_cast<unsigned char>(s[i])];
        if (entity.empty()) continue;
        put(s.substr(run, i - run));
        put(entity);
        run = i + 1;
    }
    put(s.substr(run));
}

void put_hex_digit(unsigned value, const char* digits) { put({digits + (value & 0xF), 1}); }

// The link target: the path with every byte outside A-Z a-z 0-9 - . _ ~ / as %XX, so
// that "#", "?", "%" or a space in a file name still lead to the file.
void put_url(std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || std::strchr("-._~/", byte) != nullptr;
        if (plain && byte != '\0') {
            put({&c, 1});
        } else {
            put("%");
            put_hex_digit(byte >> 4, "0123456789ABCDEF");
            put_hex_digit(byte, "0123456789ABCDEF");
        }
    }
}

void put_spaces(int count) {
    constexpr std::string_view spaces = "                                ";
    for (; count > 0; count -= static_cast<int>(spaces.size())) {
        put(spaces.substr(0, static_cast<std::size_t>(std::min<int>(count, spaces.size()))));
    }
}

// "<font color=rrggbb>" in lowercase hex, then "<b>" and "<i>" as the flags say.
void open_markup(Style style) {
    std::array<char, 19> font = {'<', 'f', 'o', 'n', 't', ' ', 'c', 'o', 'l', 'o', 'r', '='};
    for (int i = 0; i < 6; ++i) font[12 + i] = "0123456789abcdef"[(style.color >> (20 - 4 * i)) & 0xF];
    font[18] = '>';
    put({font.data(), font.size()});
    if (style.flags & 0xFF) put("<b>");
    if (style.flags & 0xFF00) put("<i>");
}

// Closes in the reverse order of opening.
void close_markup(Style style) {
    if (style.flags & 0xFF00) put("</i>");
    if (style.flags & 0xFF) put("</b>");
    put("</font>");
}

std::string_view pending_span() {
    return {token_start, static_cast<std::size_t>(cursor - token_start)};
}

}  // namespace

void begin_page(std::string_view title) {
    current_style = no_style;
    nothing_open = true;
    write_failed = false;
    buffered = 0;
    put("<html>\n<title>");
    put_with_entities(title, title_entities);
    put("</title>\n<body>\n<b>");
    put_with_entities(title, title_entities);
    put("</b> (<a href=\"");
    put_url(title);
    put("\">plain text</a>)\n<hr>\n<pre>\n");
}

// Whitespace holds no byte that needs an entity, so its runs are copied as they are.
void emit_space() {
    const std::string_view span = pending_span();
    std::size_t run = 0;
    for (std::size_t tab = span.find('\t'); tab != std::string_view::npos && tabsize != 0;
         tab = span.find('\t', run)) {
        put(span.substr(run, tab - run));
        put_spaces(tabsize);
        run = tab + 1;
    }
    put(span.substr(run));
    token_start = cursor;
}

void emit_token(Style style) {
    if (cursor == token_start) return;
    if (!(style == current_style)) {
        if (!nothing_open) close_markup(current_style);
        open_markup(style);
        current_style = style;
    }
    put_escaped(pending_span());
    nothing_open = false;
    token_start = cursor;
}

void put_escaped(std::string_view s) { put_with_entities(s, body_entities); }

// The markup open at the end stays open: the trailer follows the last token directly.
void end_page() {
    put("</pre>\n</body>\n</html>");
    flush();
}

bool output_failed() { return write_failed; }

}  // namespace kv2html
