// The page writer: everything that reaches the page goes through here, gathered in a buffer
// and written to out in large blocks. The styles of the token classes and their markup, worked
// out at compile time, live here too. The conversion loop drives a PageWriter, which holds the
// write position and the open markup where the compiler can keep them in registers.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "byte_chunks.h"
#include "common.h"

namespace kv2html {

using byte_chunks::Chunk;
using byte_chunks::chunk_size;

// One row per TokenClass, in the enum's order.
inline constexpr std::array<Style, 7> style_table{{
    {0x000080, 0},  // TOK_LITERAL
    {0x0000FF, 0},  // TOK_KEYWORD
    {0x000000, 1},  // TOK_BUILTIN, bold
    {0x000000, 0},  // TOK_IDENT
    {0x0000A0, 0},  // TOK_NUMBER
    {0x008000, 0},  // TOK_COMMENT
    {0x000000, 0},  // TOK_PUNCT, styled as TOK_IDENT so both share one font element
}};

// Markup padded to whole chunks, so that it is copied with a fixed number of chunk stores,
// after which the write position moves on by its size.
template <std::size_t Capacity>
struct Markup {
    std::array<char, Capacity> bytes{};
    std::size_t size = 0;

    constexpr void append(std::string_view s) {
        for (const char c : s) bytes[size++] = c;  // past the capacity: no constant expression
    }
};

// A style as one number, to compare two in one step.
constexpr std::uint64_t style_key(Style style) {
    return style.color | std::uint64_t{style.flags} << 32;
}

// What a style writes: the markup that opens it, and the markup that closes it again.
struct StyleMarkup {
    Style style;
    std::uint64_t key;
    Markup<2 * chunk_size> open;  // "<font color=rrggbb>" in lowercase hex, then "<b>", "<i>"
    Markup<chunk_size> close;     // the same elements closed, in reverse order
};

constexpr StyleMarkup markup_of(Style style) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    StyleMarkup markup{style, style_key(style), {}, {}};
    markup.open.append("<font color=");
    for (int shift = 20; shift >= 0; shift -= 4) {
        markup.open.append(hex_digits.substr((style.color >> shift) & 0xF, 1));
    }
    markup.open.append(">");
    if (style.flags & 0xFF) markup.open.append("<b>");
    if (style.flags & 0xFF00) markup.open.append("<i>");
    if (style.flags & 0xFF00) markup.close.append("</i>");
    if (style.flags & 0xFF) markup.close.append("</b>");
    markup.close.append("</font>");
    return markup;
}

// The markup of each token class, worked out at compile time.
using MarkupTable = std::array<StyleMarkup, style_table.size()>;
inline constexpr MarkupTable style_markup = [] {
    MarkupTable table{};
    for (std::size_t i = 0; i < style_table.size(); ++i) table[i] = markup_of(style_table[i]);
    return table;
}();

// The widest markup any style has: every colour takes six digits, and bold and italic add the
// most. The buffer's slack is sized for it, so a style outside the table is safe too.
inline constexpr StyleMarkup widest_markup = markup_of({0xFFFFFF, 0xFFFF});
static_assert(std::all_of(style_markup.begin(), style_markup.end(), [](const StyleMarkup& m) {
    return m.open.size <= widest_markup.open.size && m.close.size <= widest_markup.close.size;
}));

// An entity reference, padded so that it is copied as one eight-byte word.
struct Entity {
    char bytes[8];
    std::size_t size;
};

// Which bytes are written as entities, as one expression that works on a byte and on a chunk
// (where it gives a mask). Setting bit 1 turns "<" into ">" and no other byte into ">".
template <class Bytes>
constexpr auto special_bytes(Bytes b) {
    return byte_chunks::either(b == '&', (b | 2) == '>');
}

// Every byte as it is written: itself, or its entity.
inline constexpr std::array<Entity, 256> escaped_byte_table = [] {
    std::array<Entity, 256> table{};
    for (std::size_t c = 0; c < 256; ++c) table[c] = {{static_cast<char>(c)}, 1};
    table['&'] = {"&amp;", 5};
    table['<'] = {"&lt;", 4};
    table['>'] = {"&gt;", 4};
    for (std::size_t c = 0; c < 256; ++c) {
        if ((table[c].size != 1) != (special_bytes(static_cast<unsigned char>(c)) != 0)) {
            throw "special_bytes and the entities disagree";
        }
    }
    return table;
}();

// The longest entity: n bytes of text take at most this many times n bytes on the page.
inline constexpr std::size_t max_entity_size =
    std::max_element(escaped_byte_table.begin(), escaped_byte_table.end(),
                     [](const Entity& a, const Entity& b) { return a.size < b.size; })
        ->size;
static_assert(max_entity_size <= sizeof(Entity::bytes));

// How far a write may reach past the write position it starts at, and how far it moves it:
// - n bytes escaped (n from 1 to a chunk) move it by at most n entities; each time, the chunk
//   that is left is stored whole, and an entity copied as a whole entry, where the bytes
//   before it end, so no more than n - 1 entities before a chunk;
constexpr std::size_t escaped_advance(std::size_t n) { return n * max_entity_size; }
constexpr std::size_t escaped_reach(std::size_t n) {
    return escaped_advance(n - 1) + std::max(chunk_size, sizeof(Entity::bytes));
}
// - text that needs no entities, up to two chunks, is stored whole;
inline constexpr std::size_t copy_reach = 2 * chunk_size;
// - a change of style stores a chunk of closing markup and two chunks of opening markup behind
//   the closing markup's size, and moves on by both sizes;
inline constexpr std::size_t markup_advance = widest_markup.close.size + widest_markup.open.size;
inline constexpr std::size_t markup_reach = std::max(
    sizeof(widest_markup.close.bytes), widest_markup.close.size + sizeof(widest_markup.open.bytes));
static_assert(sizeof(widest_markup.open.bytes) == 2 * chunk_size &&
              sizeof(widest_markup.close.bytes) == chunk_size);
// - a token: its markup, then the token copied or escaped, up to a chunk, and the whitespace
//   after it copied. Longer spans, and whitespace whose tabs change, reserve their own room.
inline constexpr std::size_t token_reach = std::max(
    markup_reach,
    markup_advance + std::max(escaped_reach(chunk_size), escaped_advance(chunk_size) + copy_reach));

// Where the page stands between two writes: the next free byte of the buffer, and the
// markup of the style that is open. Before the first token that is the markup of a style
// no token has, which closes with nothing.
struct PageState {
    char* fill;
    const StyleMarkup* markup;
};

// The writer's own state, which a PageWriter takes over while it lives.
PageState& page_state();

// Writes the buffer up to fill to out; returns where the buffer starts again.
char* flush_buffer(char* fill);

// Up to here a PageWriter may fill the buffer before it must flush: token_reach bytes of
// slack follow.
char* span_room_end();

// Writes the n bytes at p with entities, in pieces that fit the buffer, flushing as it goes;
// returns the new fill.
char* put_long_escaped(char* fill, const char* p, std::size_t n);

// Writes the whitespace from p to end with its tabs changed as tabsize says; returns the new
// fill.
char* put_space_with_tabs(char* fill, const char* p, const char* end);

// Copies the n bytes at p (n at most a chunk) to the room at to, with entities; returns the
// end of what it wrote; escaped_reach(n) bytes may be written at to. Most punctuation is a
// byte or two, and whether it holds a byte that needs an entity is anyone's guess: such short
// runs go through the table a byte at a time with no branch, each entry copied whole and the
// write position moved past it only for the n bytes. Anything longer is read as a chunk,
// which a padded text allows wherever p stands up to its NUL, and copied whole; where it
// holds a byte that needs an entity, the copy is cut short there, the entity written, and the
// chunk read again from the byte after it.
inline char* escape_chunk(const char* p, std::size_t n, char* to) {
    constexpr std::size_t short_run = 2;
    if (n <= short_run) [[likely]] {
        for (std::size_t i = 0; i < short_run; ++i) {
            const Entity& escaped = escaped_byte_table[static_cast<unsigned char>(p[i])];
            std::memcpy(to, escaped.bytes, sizeof escaped.bytes);
            to += escaped.size & (0 - static_cast<std::size_t>(i < n));
        }
        return to;
    }
    for (;;) {
        const Chunk chunk = byte_chunks::load(p);
        byte_chunks::store(to, chunk);
        const unsigned specials = byte_chunks::bits(special_bytes(chunk)) & ((1u << n) - 1);
        if (specials == 0) [[likely]]
            return to + n;
        const auto clean = static_cast<std::size_t>(std::countr_zero(specials));
        const Entity& entity = escaped_byte_table[static_cast<unsigned char>(p[clean])];
        std::memcpy(to + clean, entity.bytes, sizeof entity.bytes);
        to += clean + entity.size;
        p += clean + 1;
        n -= clean + 1;
    }
}

// What the bytes of a token may be, which picks how the writer copies them.
struct NoEntities {};  // words and numbers: none needs an entity
struct AnyBytes {};    // punctuation, comments and literals

// The page writer as the conversion loop drives it. The write position and the open markup
// live in this object, which the compiler keeps in registers, instead of in memory that, as
// far as the compiler can tell, any byte written might overwrite. Before each token and the
// whitespace after it, make_room makes room for both; the spans it writes lie in the padded
// text, up to its NUL.
class PageWriter {
public:
    PageWriter()
        : fill_(page_state().fill),
          markup_(page_state().markup),
          open_key_(markup_->key),
          room_end_(span_room_end()) {}
    ~PageWriter() { page_state() = {fill_, markup_}; }
    PageWriter(const PageWriter&) = delete;
    PageWriter& operator=(const PageWriter&) = delete;

    void make_room() {
        if (fill_ > room_end_) [[unlikely]] {
            fill_ = flush_buffer(fill_);
        }
    }

    // Writes the whitespace from p to end inside whatever markup is open, with its tabs
    // changed as tabsize says.
    void emit_space(const char* p, const char* end) {
        if (tabsize != 0) [[unlikely]] {
            fill_ = put_space_with_tabs(fill_, p, end);
        } else {
            copy(p, static_cast<std::size_t>(end - p));
        }
    }

    // Writes the token from p to end in the style of markup, closing the markup that is open
    // and opening the new one only if the style differs, and then the whitespace after it up
    // to space_end. The token is never empty. A word or a number is copied with the
    // whitespace after it as one, unless its tabs are to change.
    void emit_token(const StyleMarkup& markup, const char* p, const char* end,
                    const char* space_end, NoEntities) {
        change_style(markup);
        if (tabsize != 0) [[unlikely]] {
            copy(p, static_cast<std::size_t>(end - p));
            emit_space(end, space_end);
        } else {
            copy(p, static_cast<std::size_t>(space_end - p));
        }
    }

    void emit_token(const StyleMarkup& markup, const char* p, const char* end,
                    const char* space_end, AnyBytes) {
        change_style(markup);
        put_escaped(p, static_cast<std::size_t>(end - p));
        emit_space(end, space_end);
    }

    // Writes the n bytes at p with "&", "<" and ">" as entity references.
    void put_escaped(const char* p, std::size_t n) {
        fill_ = n <= chunk_size ? escape_chunk(p, n, fill_) : put_long_escaped(fill_, p, n);
    }

private:
    // Copies the n bytes at p, which need no entities: up to two chunks, as a word with the
    // line end and indentation after it often takes, are stored whole.
    void copy(const char* p, std::size_t n) {
        using byte_chunks::load;
        using byte_chunks::store;
        if (n <= chunk_size) [[likely]] {
            store(fill_, load(p));
        } else if (n <= 2 * chunk_size) {
            store(fill_, load(p));
            store(fill_ + chunk_size, load(p + chunk_size));
        } else {
            fill_ = put_long_escaped(fill_, p, n);
            return;
        }
        fill_ += n;
    }

    // Both pieces of markup are always copied; the write position moves past them only if
    // the style changes. Which token follows which is up to the text, so a branch here would
    // be guessed wrong often.
    void change_style(const StyleMarkup& next) {
        using byte_chunks::load;
        using byte_chunks::store;
        char* const fill = fill_;
        store(fill, load(markup_->close.bytes.data()));
        char* const open_at = fill + markup_->close.size;
        store(open_at, load(next.open.bytes.data()));
        store(open_at + chunk_size, load(next.open.bytes.data() + chunk_size));
        // All ones if the style changes, else zero; arithmetic rather than a condition, which
        // the compiler might turn back into a branch.
        const std::size_t changed = -static_cast<std::size_t>(open_key_ != next.key);
        fill_ = fill + ((markup_->close.size + next.open.size) & changed);
        markup_ = &next;
        open_key_ = next.key;
    }

    char* fill_;
    const StyleMarkup* markup_;
    std::uint64_t open_key_;  // markup_->key, kept at hand
    char* const room_end_;    // span_room_end(), which stays the same while a writer lives
};

// Starts a page: resets the writer and writes the header, which names title (the source
// path as typed) as title, heading and link target.
void begin_page(std::string_view title);

// path as a link's target: every byte outside A-Z a-z 0-9 - . _ ~ / as %XX, so that "#",
// "?", "%" or a space in a file name still lead to the file.
std::string url_escaped(std::string_view path);

// The next page's link target, escaped, where the system's paths are not the link's (on
// Windows "\" separates folders and a drive letter leads); begin_page takes it, or the title
// escaped when none was set.
void set_link_target(std::string target);

// Writes the trailer, leaving the last markup open, and flushes the page to out.
void end_page();

// Whether any write to out has failed since begin_page.
bool output_failed();

}  // namespace kv2html
