// The page writer's fast path, as the scanner's main loop drives it: markup worked out
// ahead, escaping a chunk at a time, and the write position held in a register.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "byte_chunks.h"
#include "common.h"

namespace kv2html {

using byte_chunks::Chunk;
using byte_chunks::chunk_size;

// Markup padded to whole chunks, so that it is copied with a fixed number of chunk stores,
// after which the write position moves on by its size.
template <std::size_t Capacity>
struct Markup {
    std::array<char, Capacity> bytes{};
    std::size_t size = 0;

    constexpr void append(std::string_view s) {
        for (const char c : s) bytes[size++] = c;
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

// Where the page stands between two writes: the next free byte of the buffer, and the
// markup of the style that is open. Before the first token that is the markup of a style
// no token has, which closes with nothing.
struct PageState {
    char* fill;
    const StyleMarkup* markup;
};

// The writer's own state, which a SpanWriter takes over while it lives.
PageState& page_state();

// Writes the buffer up to fill to out; returns where the buffer starts again.
char* flush_buffer(char* fill);

// Up to here a SpanWriter may fill the buffer before it must flush.
char* span_room_end();

// Just behind the NUL that ends the text, as begin_page found it.
const char* readable_end_of_text();

// Writes the n bytes at p with entities, flushing as it goes; returns the new fill.
char* put_long_text(char* fill, const char* p, std::size_t n);

// Writes the whitespace from p to end with its tabs changed as tabsize says; returns the new
// fill.
char* put_space_with_tabs(char* fill, const char* p, const char* end);

// An entity reference, padded so that it can be copied as one eight-byte word.
struct Entity {
    char bytes[8];
    std::size_t size;
};

// Every byte as it is written: itself, or for "&", "<" and ">" its entity.
inline constexpr std::array<Entity, 256> escaped_byte_table = [] {
    std::array<Entity, 256> table{};
    for (std::size_t c = 0; c < 256; ++c) table[c] = {{static_cast<char>(c)}, 1};
    table['&'] = {"&amp;", 5};
    table['<'] = {"&lt;", 4};
    table['>'] = {"&gt;", 4};
    return table;
}();

// The longest entity: n bytes of text need at most this many times n bytes of room.
constexpr std::size_t max_entity_size = 5;

// Bit i set for each byte i of the chunk that is "&", "<" or ">". Setting bit 1 turns "<"
// into ">" and no other byte into ">".
inline unsigned special_bits(Chunk chunk) {
    return byte_chunks::bits((chunk == '&') | ((chunk | 2) == '>'));
}

// Copies n bytes from p to the room at to, with entities; returns the end of what it wrote.
// Each byte's entry is copied whole, so the room must take 8 bytes past its end.
inline char* escape_bytes(const char* p, std::size_t n, char* to) {
    for (const char* end = p + n; p != end; ++p) {
        const Entity& escaped = escaped_byte_table[static_cast<unsigned char>(*p)];
        std::memcpy(to, escaped.bytes, 8);
        to += escaped.size;
    }
    return to;
}

// Copies the n bytes at p (n at most a chunk) to the room at to, with entities; returns the
// end of what it wrote. The whole chunk at p must be readable, and the room must take a whole
// chunk: what lands past the n bytes is overwritten by whatever is written next.
inline char* escape_chunk(const char* p, std::size_t n, char* to) {
    const Chunk chunk = byte_chunks::load(p);
    if ((special_bits(chunk) & ((1u << n) - 1)) != 0) return escape_bytes(p, n, to);
    byte_chunks::store(to, chunk);
    return to + n;
}

// The page writer as the scanner's main loop drives it. The write position and the open
// markup live in this object, which the compiler keeps in registers, instead of in memory
// that, as far as the compiler can tell, any byte written might overwrite. Before each
// token and the whitespace after it, make_room makes room for both. The token's first chunk
// must be readable; text copied without entities is copied by chunks only where they may be
// read, so near the end of the text the whitespace goes a byte at a time.
class SpanWriter {
public:
    SpanWriter()
        : fill_(page_state().fill),
          markup_(page_state().markup),
          open_key_(markup_->key),
          room_end_(span_room_end()),
          last_chunk_(readable_end_of_text() - chunk_size) {}
    ~SpanWriter() { page_state() = {fill_, markup_}; }
    SpanWriter(const SpanWriter&) = delete;
    SpanWriter& operator=(const SpanWriter&) = delete;

    // A whitespace run, a token of a chunk and their markup take less than this.
    static constexpr std::size_t stretch_room = 4 * chunk_size + chunk_size * max_entity_size;

    void make_room() {
        if (fill_ > room_end_) [[unlikely]] {
            fill_ = flush_buffer(fill_);
        }
    }

    // Whitespace holds no byte that needs an entity; only its tabs may change.
    void space(const char* p, const char* end) {
        if (tabsize != 0) [[unlikely]] {
            fill_ = put_space_with_tabs(fill_, p, end);
        } else {
            copy(p, static_cast<std::size_t>(end - p));
        }
    }

    // A token that needs no entity, a word or a number, and the whitespace after it, which
    // follows it on the page too, so that both are copied as one.
    void plain_token(const StyleMarkup& markup, const char* p, const char* end,
                     const char* space_end) {
        change_style(markup);
        with_space<&SpanWriter::copy>(p, end, space_end);
    }

    // A run of punctuation, and the whitespace after it. Most runs are a byte or two, and
    // whether they hold a byte that needs an entity is anyone's guess: short ones are written
    // a byte at a time through a table, with no branch.
    void punctuation(const StyleMarkup& markup, const char* p, const char* end,
                     const char* space_end) {
        change_style(markup);
        constexpr std::size_t short_run = 2;
        const auto n = static_cast<std::size_t>(end - p);
        if (n <= short_run) [[likely]] {
            char* fill = fill_;
            for (std::size_t i = 0; i < short_run; ++i) {
                const Entity& escaped = escaped_byte_table[static_cast<unsigned char>(p[i])];
                std::memcpy(fill, escaped.bytes, 8);
                fill += escaped.size & (0 - static_cast<std::size_t>(i < n));
            }
            fill_ = fill;
        } else {
            escape(p, n);
        }
        space(end, space_end);
    }

    // Any other token, and the whitespace after it.
    void token(const StyleMarkup& markup, const char* p, const char* end, const char* space_end) {
        change_style(markup);
        with_space<&SpanWriter::escape>(p, end, space_end);
    }

private:
    // n bytes at p that need no entity. Up to two chunks, as a word with the line end and
    // indentation after it often takes, are copied whole where they may be read.
    void copy(const char* p, std::size_t n) {
        using byte_chunks::load;
        using byte_chunks::store;
        if (n <= chunk_size && p <= last_chunk_) [[likely]] {
            store(fill_, load(p));
            fill_ += n;
        } else if (n <= 2 * chunk_size && p + chunk_size <= last_chunk_) {
            store(fill_, load(p));
            store(fill_ + chunk_size, load(p + chunk_size));
            fill_ += n;
        } else {
            fill_ = put_long_text(fill_, p, n);
        }
    }

    void escape(const char* p, std::size_t n) {
        fill_ = n <= chunk_size ? escape_chunk(p, n, fill_) : put_long_text(fill_, p, n);
    }

    // Writes the token from p to end with write, and the whitespace after it up to
    // space_end: in one go, unless its tabs are to change.
    template <void (SpanWriter::*write)(const char*, std::size_t)>
    void with_space(const char* p, const char* end, const char* space_end) {
        if (tabsize != 0) [[unlikely]] {
            (this->*write)(p, static_cast<std::size_t>(end - p));
            space(end, space_end);
        } else {
            (this->*write)(p, static_cast<std::size_t>(space_end - p));
        }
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
    std::uint64_t open_key_;        // markup_->key, kept at hand
    char* const room_end_;          // span_room_end(), which stays the same while a writer lives
    const char* const last_chunk_;  // where the last chunk of the text that may be read starts
};

}  // namespace kv2html
