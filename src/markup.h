// How the page looks: the markup that opens and closes each style, and the entities that
// stand for the bytes a page cannot show as they are. All of it is worked out at compile time
// from the styles of korvane.h. Each piece is padded with zeros to a fixed size, so that the
// writer copies it with a fixed number of stores and moves on by its size.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "byte_chunks.h"
#include "common.h"
#include "korvane.h"

namespace kv2html {

// Markup of at most Capacity bytes, zero-padded to Capacity.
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

// What a style writes: the markup that opens it, and the markup that closes it again. Opening
// markup takes two chunks, closing markup one.
struct StyleMarkup {
    std::uint64_t key;                         // style_key of the style
    Markup<2 * byte_chunks::chunk_size> open;  // "<font color=rrggbb>" in lowercase hex, then
                                               // "<b>", "<i>"
    Markup<byte_chunks::chunk_size> close;     // the same elements closed, in reverse order
};

constexpr StyleMarkup markup_of(Style style) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    StyleMarkup markup{style_key(style), {}, {}};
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

// The markup of each token class, one row per row of style_table.
using MarkupTable = std::array<StyleMarkup, style_table.size()>;
inline constexpr MarkupTable style_markup = [] {
    MarkupTable table{};
    for (std::size_t i = 0; i < style_table.size(); ++i) table[i] = markup_of(style_table[i]);
    return table;
}();

// The widest markup any style has: every colour takes six digits, and bold and italic add the
// most. The writer's margins are sized for it, so a style outside the table is safe too.
inline constexpr StyleMarkup widest_markup = markup_of({0xFFFFFF, 0xFFFF});
static_assert(std::all_of(style_markup.begin(), style_markup.end(), [](const StyleMarkup& m) {
    return m.open.size <= widest_markup.open.size && m.close.size <= widest_markup.close.size;
}));

// An entity reference, or a byte that stands for itself, zero-padded to eight bytes.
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

}  // namespace kv2html
