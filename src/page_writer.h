// The page writer: everything that reaches the page goes through here, gathered in a buffer
// and written to out in large blocks. The conversion loop drives a PageWriter, which holds the
// write position and the open markup where the compiler can keep them in registers. Its
// copies store whole chunks and entries, which may reach past what they write: how far each
// reaches is worked out here, and the buffer is followed by room for the farthest.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "byte_chunks.h"
#include "common.h"
#include "markup.h"

namespace kv2html {

using byte_chunks::Chunk;
using byte_chunks::chunk_size;

// Reach and advance: how far past the write position a write may store bytes, and how far it
// moves the position on. Each formula follows the code it is named after.

// Runs of up to this many bytes are escaped a byte at a time (escape_chunk).
inline constexpr std::size_t short_run = 2;

// n bytes escaped move the position by at most n entities.
constexpr std::size_t escaped_advance(std::size_t n) { return n * max_entity_size; }

// escape_chunk of n bytes (1 to a chunk). A short run stores a whole entry of the table for
// each of its short_run bytes, the last behind short_run - 1 entities. A longer one stores a
// whole chunk, then a whole entry at each byte that needs an entity and a chunk again behind
// it; when all n bytes need one, that last chunk is stored behind n entities.
constexpr std::size_t escaped_reach(std::size_t n) {
    return n <= short_run ? escaped_advance(short_run - 1) + sizeof(Entity::bytes)
                          : escaped_advance(n) + chunk_size;
}

// Bytes that need no entities, up to two chunks, are stored as one or two whole chunks
// (PageWriter::copy); longer ones are copied exactly, into room reserved for them.
inline constexpr std::size_t longest_stored_copy = 2 * chunk_size;
constexpr std::size_t copy_reach(std::size_t n) {
    return n <= chunk_size ? chunk_size : 2 * chunk_size;
}

// A change of style (PageWriter::change_style) stores a chunk of closing markup, and two
// chunks of opening markup behind the closing markup's size; it moves on by both sizes.
inline constexpr std::size_t markup_advance = widest_markup.close.size + widest_markup.open.size;
inline constexpr std::size_t markup_reach = std::max(
    sizeof(widest_markup.close.bytes), widest_markup.close.size + sizeof(widest_markup.open.bytes));

// A span longer than a chunk is escaped a chunk at a time into room reserved for the entities
// of all its bytes (put_long_escaped); the last chunk's reach goes past its room by at most
// this much. The whitespace of a tab is stored a chunk of spaces at a time into room reserved
// for a chunk (put_space_with_tabs), and may reach past its advance by a chunk less a byte.
inline constexpr std::size_t long_escape_overshoot = [] {
    std::size_t most = 0;
    for (std::size_t n = 1; n <= chunk_size; ++n) {
        most = std::max(most, escaped_reach(n) - escaped_advance(n));
    }
    return most;
}();
inline constexpr std::size_t tab_spaces_overshoot = chunk_size - 1;

// A token, written from a position at most at the end of the room the buffer makes for
// tokens: its markup; then the token escaped, or copied with the whitespace after it; then
// that whitespace copied. A long span reserves room of its own, which ends at the end of the
// room at most: past it reach only its last chunk and the copy of the whitespace after it.
inline constexpr std::size_t token_reach = std::max({
    markup_reach,
    markup_advance + escaped_reach(chunk_size),
    markup_advance + escaped_advance(chunk_size) + copy_reach(longest_stored_copy),
    long_escape_overshoot,
    copy_reach(longest_stored_copy),
});

// The out-of-line half of PageWriter, and the state it takes over while it lives: what the
// inline half must see, and nothing for other callers.
namespace detail {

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

// Copies the n bytes at p, which need no entities, as they are, in pieces that fit the buffer,
// flushing as it goes; returns the new fill.
char* put_long_copy(char* fill, const char* p, std::size_t n);

// Writes the whitespace from p to end with its tabs changed as tabsize says; returns the new
// fill.
char* put_space_with_tabs(char* fill, const char* p, const char* end);

// Copies the n bytes at p (n from 1 to a chunk) to the room at to, with entities; returns the
// end of what it wrote; escaped_reach(n) bytes may be written at to. Most punctuation is a
// byte or two, and whether it holds a byte that needs an entity is anyone's guess: such short
// runs go through the table a byte at a time with no branch, each entry copied whole and the
// write position moved past it only for the n bytes. Anything longer is read as a chunk,
// which a padded text allows wherever p stands up to its NUL, and copied whole; where it
// holds a byte that needs an entity, the copy is cut short there, the entity written, and the
// chunk read again from the byte after it.
inline char* escape_chunk(const char* p, std::size_t n, char* to) {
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

}  // namespace detail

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
        : fill_(detail::page_state().fill),
          markup_(detail::page_state().markup),
          open_key_(markup_->key),
          room_end_(detail::span_room_end()),
          tabs_change_(tabsize != 0) {}
    ~PageWriter() { detail::page_state() = {fill_, markup_}; }
    PageWriter(const PageWriter&) = delete;
    PageWriter& operator=(const PageWriter&) = delete;

    void make_room() {
        if (fill_ > room_end_) [[unlikely]] {
            fill_ = detail::flush_buffer(fill_);
        }
    }

    // Writes the whitespace from p to end inside whatever markup is open, with its tabs
    // changed as tabsize says.
    void emit_space(const char* p, const char* end) {
        if (tabs_change_) [[unlikely]] {
            fill_ = detail::put_space_with_tabs(fill_, p, end);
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
        if (tabs_change_) [[unlikely]] {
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

    // Writes the n bytes at p (at least one) with "&", "<" and ">" as entity references.
    void put_escaped(const char* p, std::size_t n) {
        fill_ = n <= chunk_size ? detail::escape_chunk(p, n, fill_)
                                : detail::put_long_escaped(fill_, p, n);
    }

    // Closes the markup that is open and opens that of next, if the style differs. Both
    // pieces of markup are always copied; the write position moves past them only if the
    // style changes. Which token follows which is up to the text, so a branch here would be
    // guessed wrong often.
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

private:
    // Copies the n bytes at p, which need no entities: up to two chunks, as a word with the
    // line end and indentation after it often takes, are stored whole.
    void copy(const char* p, std::size_t n) {
        using byte_chunks::load;
        using byte_chunks::store;
        static_assert(longest_stored_copy == 2 * chunk_size, "two chunks stored at most");
        if (n <= chunk_size) [[likely]] {
            store(fill_, load(p));
        } else if (n <= longest_stored_copy) {
            store(fill_, load(p));
            store(fill_ + chunk_size, load(p + chunk_size));
        } else {
            fill_ = detail::put_long_copy(fill_, p, n);
            return;
        }
        fill_ += n;
    }

    char* fill_;
    const StyleMarkup* markup_;
    std::uint64_t open_key_;  // markup_->key, kept at hand
    char* const room_end_;    // span_room_end(), which stays the same while a writer lives
    const bool tabs_change_;  // tabsize is not 0, as it stays while a writer lives
};

// Starts a page: resets the writer and writes the header, which names title (the source
// path as typed) as title, heading and link target.
void begin_page(std::string_view title);

// Writes the trailer, leaving the last markup open, and flushes the page to out.
void end_page();

}  // namespace kv2html
