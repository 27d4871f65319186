#include "scanner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "builtins.h"
#include "byte_chunks.h"
#include "page_writer.h"
#include "word_table.h"

namespace kv2html {
namespace {

// Byte classes of our own, so that no locale can change them. A byte of 128 or more is in
// none of them.
enum : unsigned char {
    SPACE = 1,       // 9 to 13 and the space
    DIGIT = 2,       // 0 to 9
    WORD_START = 4,  // a letter, "_" or "#"
    WORD_REST = 8,   // a letter, a digit or "_"
    PUNCT = 16,      // anything but a letter, a digit, a space, a quote, "_" or NUL
};

constexpr std::array<unsigned char, 256> byte_class_table = [] {
    std::array<unsigned char, 256> table{};
    for (std::size_t c = 9; c <= 13; ++c) table[c] |= SPACE;
    table[' '] |= SPACE;
    for (std::size_t c = '0'; c <= '9'; ++c) table[c] |= DIGIT | WORD_REST;
    for (std::size_t c = 'A'; c <= 'Z'; ++c) table[c] |= WORD_START | WORD_REST;
    for (std::size_t c = 'a'; c <= 'z'; ++c) table[c] |= WORD_START | WORD_REST;
    table['_'] |= WORD_START | WORD_REST;
    table['#'] |= WORD_START;
    for (std::size_t c = 1; c < 256; ++c) {
        if (!(table[c] & (SPACE | WORD_REST)) && c != '"' && c != '\'') table[c] |= PUNCT;
    }
    return table;
}();

constexpr WordTable<64> keyword_table{keyword_list};

// char is signed here; every byte is read through this one cast.
unsigned char byte_at(const char* p) { return static_cast<unsigned char>(*p); }

bool is(unsigned char byte_class, const char* p) {
    return (byte_class_table[byte_at(p)] & byte_class) != 0;
}

// The address just behind the NUL that ends the text while convert runs, 0 otherwise. Up to
// there the text may be read a chunk at a time, past the end of a token.
std::uintptr_t readable_end = 0;

bool can_read_chunk(const char* p) {
    return reinterpret_cast<std::uintptr_t>(p) + byte_chunks::chunk_size <= readable_end;
}

using namespace byte_chunks;

Mask space_bytes(Chunk chunk) { return (chunk - '\t' < '\r' - '\t' + 1) | (chunk == ' '); }

// A letter, a digit or "_". With bit 5 set, the capital letters fall on the small ones.
Mask word_rest_bytes(Chunk chunk) {
    return ((chunk | 0x20) - 'a' < 26) | (chunk - '0' < 10) | (chunk == '_');
}

// Any byte but a letter, a digit, a space, a quote, "_" or NUL.
Mask punctuation_bytes(Chunk chunk) {
    return ~(word_rest_bytes(chunk) | space_bytes(chunk) | (chunk == '"') | (chunk == '\'') |
             (chunk == 0));
}

// Bitmaps of the byte classes of the 64 bytes from block_start: bit i is about block_start[i].
// A run of spaces, word bytes or punctuation is stepped over by finding the first clear bit,
// a few cycles, where testing the bytes themselves would put a load and a vector comparison
// between one token and the next.
struct ClassBitmaps {
    std::uint64_t space;
    std::uint64_t word_rest;
    std::uint64_t punctuation;
};
constexpr std::size_t block_size = 64;
std::uintptr_t block_start = 0;  // 0 while no block is loaded
ClassBitmaps block{};

void load_block(const char* p) {
    block_start = reinterpret_cast<std::uintptr_t>(p);
    block = {};
    for (std::size_t i = 0; i < block_size; i += chunk_size) {
        const Chunk chunk = load(p + i);
        block.space |= std::uint64_t{bits(space_bytes(chunk))} << i;
        block.word_rest |= std::uint64_t{bits(word_rest_bytes(chunk))} << i;
        block.punctuation |= std::uint64_t{bits(punctuation_bytes(chunk))} << i;
    }
}

// Steps over the bytes of one class, through the bitmaps while 64 bytes may be read, then
// one by one.
template <std::uint64_t ClassBitmaps::*bitmap, unsigned char byte_class>
void skip_run() {
    for (;;) {
        std::size_t offset = reinterpret_cast<std::uintptr_t>(cursor) - block_start;
        if (offset >= block_size) {
            if (reinterpret_cast<std::uintptr_t>(cursor) + block_size > readable_end) break;
            load_block(cursor);
            offset = 0;
        }
        // The bits shifted in from the top stand for bytes beyond the block: unknown.
        const std::uint64_t misses = ~(block.*bitmap) >> offset;
        if (misses != 0) {
            cursor += std::countr_zero(misses);
            return;
        }
        cursor += block_size - offset;
    }
    while (is(byte_class, cursor)) ++cursor;
}

// "//" or "/$" up to the next carriage return. A line feed does not end it, so in a text
// with bare line feeds the comment runs on to the next carriage return or the end.
void scan_line_comment() { cursor += std::strcspn(cursor, "\r"); }

// "/*" up to the first "*/". The search starts at the opening "/", so the "*" of "/*" also
// counts and "/*/" alone is a whole comment. Unclosed, it takes the rest of the text.
void scan_block_comment() {
    const char* close = std::strstr(cursor + 1, "*/");
    cursor = close ? close + 2 : cursor + std::strlen(cursor);
}

// Digits joined by at most one byte between two digits: "e" (with a "-" after it, never a
// "+"), ".", "x", or, once an "x" was seen, a hex letter. So 1.5e-3, 0x1F and 12x4 are one
// number each, 3. ends in its point, 1e+5 stops after the e, and 0xFF is 0x and the word FF.
void scan_number() {
    bool hex = false;
    while (is(DIGIT, cursor)) {
        ++cursor;
        unsigned char next = byte_at(cursor);
        unsigned char lower = (next >= 'A' && next <= 'Z') ? next + ('a' - 'A') : next;
        if (lower == 'e') {
            ++cursor;
            if (*cursor == '-') ++cursor;
        } else if (next == '.') {
            ++cursor;
        } else if (lower == 'x') {
            hex = true;
            ++cursor;
        } else if (hex && lower >= 'a' && lower <= 'f') {
            ++cursor;
        }
    }
}

// A letter, "_" or "#", then letters, digits and "_". A "#" counts only first.
void scan_word() {
    ++cursor;
    skip_run<&ClassBitmaps::word_rest, WORD_REST>();
}

// Closed by the quote that opened it; a backslash takes the byte after it, whatever it is,
// unless that is the NUL ending the text. It may run over line ends, or to the end.
void scan_literal() {
    const char quote = *cursor++;
    for (;;) {
        const char c = *cursor;
        if (c == '\0') return;
        ++cursor;
        if (c == '\\') {
            if (*cursor != '\0') ++cursor;
        } else if (c == quote) {
            return;
        }
    }
}

// Any other bytes, up to a letter, digit, space, quote, "_" or the end. "/" and "#" do not
// end the run, so x=1;// note holds the punctuation ";//": comments start only where a token
// starts.
void scan_punctuation() {
    ++cursor;
    skip_run<&ClassBitmaps::punctuation, PUNCT>();
}

}  // namespace

TokenClass scan_token() {
    const char c = *cursor;
    if (c == '/') {
        const char d = cursor[1];
        if (d == '/' || d == '$') {
            scan_line_comment();
            return TOK_COMMENT;
        }
        if (d == '*') {
            scan_block_comment();
            return TOK_COMMENT;
        }
    }
    if (is(DIGIT, cursor)) {
        scan_number();
        return TOK_NUMBER;
    }
    if (is(WORD_START, cursor)) {
        scan_word();
        return classify_word();
    }
    if (c == '"' || c == '\'') {
        scan_literal();
        return TOK_LITERAL;
    }
    scan_punctuation();
    return TOK_PUNCT;
}

TokenClass classify_word() {
    const auto size = static_cast<std::size_t>(cursor - token_start);
    if (size > longest_key) return TOK_IDENT;
    WordKey word{0, 0, size};
    if (can_read_chunk(token_start)) {
        const byte_chunks::Chunk bytes =
            byte_chunks::first_bytes(byte_chunks::load(token_start), size);
        std::memcpy(&word.low, &bytes, 8);
        std::memcpy(&word.high, reinterpret_cast<const char*>(&bytes) + 8, 8);
    } else {
        word = key_of({token_start, size});
    }
    if (keyword_table.contains(word)) return TOK_KEYWORD;
    if (is_builtin(word)) return TOK_BUILTIN;
    return TOK_IDENT;
}

void convert(std::string_view title) {
    token_start = cursor;
    readable_end = reinterpret_cast<std::uintptr_t>(cursor + std::strlen(cursor) + 1);
    begin_page(title);
    for (;;) {
        skip_run<&ClassBitmaps::space, SPACE>();
        // An empty run writes nothing; calling anyway spares a branch the text makes random.
        emit_space();
        if (*cursor == '\0') break;
        emit_token(style_table[scan_token()]);
    }
    end_page();
    readable_end = 0;
    block_start = 0;
}

}  // namespace kv2html
