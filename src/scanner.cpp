#include "scanner.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "builtins.h"
#include "byte_chunks.h"
#include "page_writer.h"
#include "span_writer.h"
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

// char is signed on x86 and unsigned on aarch64 and s390x; every byte is read through this one
// cast.
unsigned char byte_at(const char* p) { return static_cast<unsigned char>(*p); }

bool is(unsigned char byte_class, const char* p) {
    return (byte_class_table[byte_at(p)] & byte_class) != 0;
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

// Bitmaps of the byte classes of 64 bytes: bit i is about the byte i of the block.
struct ClassBitmaps {
    std::uint64_t space;
    std::uint64_t word_rest;
    std::uint64_t punctuation;
};
constexpr std::size_t block_size = 64;

// Steps over runs of bytes of one class. A run is stepped over by finding the first clear
// bit in the bitmaps of the block it is in, a few cycles, where testing the bytes themselves
// would put a load and a vector comparison between one token and the next. Blocks start at
// multiples of 64, so that each is worked out once however the tokens fall on it. They are
// read only between readable_begin and readable_end, the address just behind the NUL that
// ends the text; beyond that, or with an empty range, runs are stepped over byte by byte.
class ClassBlocks {
public:
    ClassBlocks(const char* readable_begin, const char* readable_end)
        : readable_begin_(reinterpret_cast<std::uintptr_t>(readable_begin)),
          readable_end_(reinterpret_cast<std::uintptr_t>(readable_end)) {}

    bool can_read_chunk(const char* p) const {
        return reinterpret_cast<std::uintptr_t>(p) + chunk_size <= readable_end_;
    }

    template <std::uint64_t ClassBitmaps::*bitmap, unsigned char byte_class>
    const char* skip_run(const char* p) {
        for (;;) {
            const auto address = reinterpret_cast<std::uintptr_t>(p);
            std::size_t offset = address - block_start_;
            if (offset >= block_size) [[unlikely]] {
                std::uintptr_t start = address & ~std::uintptr_t{block_size - 1};
                if (start < readable_begin_) start = address;
                if (start + block_size > readable_end_) [[unlikely]]
                    break;
                load_block(start);
                offset = address - start;
            }
            // The bits shifted in from the top stand for bytes beyond the block: unknown.
            const std::uint64_t misses = ~(block_.*bitmap) >> offset;
            if (misses != 0) [[likely]]
                return p + std::countr_zero(misses);
            p += block_size - offset;
        }
        while (is(byte_class, p)) ++p;
        return p;
    }

private:
    void load_block(std::uintptr_t start) {
        block_start_ = start;
        block_ = {};
        for (std::size_t i = 0; i < block_size; i += chunk_size) {
            const Chunk chunk = load(reinterpret_cast<const char*>(start + i));
            block_.space |= std::uint64_t{bits(space_bytes(chunk))} << i;
            block_.word_rest |= std::uint64_t{bits(word_rest_bytes(chunk))} << i;
            block_.punctuation |= std::uint64_t{bits(punctuation_bytes(chunk))} << i;
        }
    }

    std::uintptr_t readable_begin_;
    std::uintptr_t readable_end_;
    std::uintptr_t block_start_ = 0;  // no block is loaded while p - block_start_ >= 64
    ClassBitmaps block_{};
};

const char* skip_spaces(ClassBlocks& blocks, const char* p) {
    return blocks.skip_run<&ClassBitmaps::space, SPACE>(p);
}

// "//" or "/$" up to the next carriage return. A line feed does not end it, so in a text
// with bare line feeds the comment runs on to the next carriage return or the end.
const char* end_of_line_comment(const char* p) { return p + std::strcspn(p, "\r"); }

// "/*" up to the first "*/". The search starts at the opening "/", so the "*" of "/*" also
// counts and "/*/" alone is a whole comment. Unclosed, it takes the rest of the text.
const char* end_of_block_comment(const char* p) {
    const char* close = std::strstr(p + 1, "*/");
    return close ? close + 2 : p + std::strlen(p);
}

// Steps over digits, a chunk at a time where it may.
const char* skip_digits(const ClassBlocks& blocks, const char* p) {
    while (blocks.can_read_chunk(p)) {
        const unsigned others = ~bits(load(p) - '0' < 10) & 0xFFFF;
        if (others != 0) [[likely]]
            return p + std::countr_zero(others);
        p += chunk_size;
    }
    while (is(DIGIT, p)) ++p;
    return p;
}

// Digits joined by at most one byte between two digits: "e" (with a "-" after it, never a
// "+"), ".", "x", or, once an "x" was seen, a hex letter. So 1.5e-3, 0x1F and 12x4 are one
// number each, 3. ends in its point, 1e+5 stops after the e, and 0xFF is 0x and the word FF.
const char* end_of_number(const ClassBlocks& blocks, const char* p) {
    bool hex = false;
    for (;;) {
        p = skip_digits(blocks, p);
        const unsigned char next = byte_at(p);
        const unsigned char lower = next | 0x20;  // a capital letter as a small one
        if (lower == 'e') {
            ++p;
            if (*p == '-') ++p;
        } else if (next == '.') {
            ++p;
        } else if (lower == 'x') {
            hex = true;
            ++p;
        } else if (hex && lower >= 'a' && lower <= 'f') {
            ++p;
        } else {
            return p;
        }
        if (!is(DIGIT, p)) return p;
    }
}

// A letter, "_" or "#", then letters, digits and "_". A "#" counts only first.
const char* end_of_word(ClassBlocks& blocks, const char* p) {
    return blocks.skip_run<&ClassBitmaps::word_rest, WORD_REST>(p + 1);
}

// Closed by the quote that opened it; a backslash takes the byte after it, whatever it is,
// unless that is the NUL ending the text. It may run over line ends, or to the end.
const char* end_of_literal(const ClassBlocks& blocks, const char* p) {
    const char quote = *p++;
    for (;;) {
        // Most of a literal is bytes that neither end it nor escape: step over them a chunk
        // at a time.
        if (blocks.can_read_chunk(p)) {
            const Chunk chunk = load(p);
            const unsigned stops =
                bits((chunk == static_cast<unsigned char>(quote)) | (chunk == '\\') | (chunk == 0));
            if (stops == 0) {
                p += chunk_size;
                continue;
            }
            p += std::countr_zero(stops);
        }
        const char c = *p;
        if (c == '\0') return p;
        ++p;
        if (c == '\\') {
            if (*p != '\0') ++p;
        } else if (c == quote) {
            return p;
        }
    }
}

// Any other bytes, up to a letter, digit, space, quote, "_" or the end. "/" and "#" do not
// end the run, so x=1;// note holds the punctuation ";//": comments start only where a token
// starts.
const char* end_of_punctuation(ClassBlocks& blocks, const char* p) {
    return blocks.skip_run<&ClassBitmaps::punctuation, PUNCT>(p + 1);
}

// Keywords and built-in names in one table, with the class each gives, so that a word is
// looked up once for both. Case counts; TOK_LITERAL, which is 0, stands for any other word.
static_assert(TOK_LITERAL == 0);
constexpr auto word_class_table = [] {
    WordTable<4096, keyword_list.size() + builtin_list.size()> table;
    table.add(keyword_list, TOK_KEYWORD);
    table.add(builtin_list, TOK_BUILTIN);
    return table;
}();

// The class of the word from start to end, looked up in the table: TOK_KEYWORD, TOK_BUILTIN
// or TOK_IDENT. The first chunk of the word must be readable. A word longer than any name is
// in no list, and a branch turns it down (measured, that branch costs less than the look-up it
// saves); whether a shorter word is found follows no pattern, so that answer is worked out
// with arithmetic rather than a branch.
[[gnu::always_inline]] inline TokenClass word_class(const char* start, const char* end) {
    const auto size = static_cast<std::size_t>(end - start);
    if (size > longest_key) return TOK_IDENT;
    const unsigned found = word_class_table.find(key_of_text(start, size));
    return static_cast<TokenClass>(found + TOK_IDENT * static_cast<unsigned>(found == 0));
}

// "//", "/$" or "/*": a comment starts here, if a token does.
bool opens_comment(const char* p) {
    return p[0] == '/' && (p[1] == '/' || p[1] == '$' || p[1] == '*');
}

// Scans the token at p, which is neither whitespace nor the NUL ending the text; sets its
// class and returns its end.
[[gnu::always_inline]] inline const char* scan_token_at(ClassBlocks& blocks, const char* p,
                                                        TokenClass& token_class) {
    const char c = *p;
    if (opens_comment(p)) [[unlikely]] {
        token_class = TOK_COMMENT;
        return p[1] == '*' ? end_of_block_comment(p) : end_of_line_comment(p);
    }
    if (is(DIGIT, p)) {
        token_class = TOK_NUMBER;
        return end_of_number(blocks, p);
    }
    if (is(WORD_START, p)) {
        token_class = TOK_IDENT;  // a word: the caller looks it up
        return end_of_word(blocks, p);
    }
    if (c == '"' || c == '\'') {
        token_class = TOK_LITERAL;
        return end_of_literal(blocks, p);
    }
    token_class = TOK_PUNCT;
    return end_of_punctuation(blocks, p);
}

// The markup of each row of the style table, worked out at compile time.
constexpr std::array<StyleMarkup, style_table.size()> style_markup = [] {
    std::array<StyleMarkup, style_table.size()> table{};
    for (std::size_t i = 0; i < style_table.size(); ++i) table[i] = markup_of(style_table[i]);
    return table;
}();

// Converts the token at p, the start of one, and the whitespace after it; returns where the
// next token starts. Each kind of token is scanned and written in a branch of its own, so
// that the one guess about what comes next (a word or punctuation, in no pattern a processor
// could learn) is made once per token, not once to scan it and again to write it. Words and
// numbers hold no byte that needs an entity.
[[gnu::always_inline]] inline const char* convert_token(ClassBlocks& blocks, SpanWriter& writer,
                                                        const char* p) {
    if (is(WORD_START, p)) {
        const char* const end = end_of_word(blocks, p);
        const char* const space_end = skip_spaces(blocks, end);
        writer.plain_token(style_markup[word_class(p, end)], p, end, space_end);
        return space_end;
    }
    if (is(PUNCT, p) && !opens_comment(p)) [[likely]] {
        const char* const end = end_of_punctuation(blocks, p);
        const char* const space_end = skip_spaces(blocks, end);
        writer.punctuation(style_markup[TOK_PUNCT], p, end, space_end);
        return space_end;
    }
    if (is(DIGIT, p)) {
        const char* const end = end_of_number(blocks, p);
        const char* const space_end = skip_spaces(blocks, end);
        writer.plain_token(style_markup[TOK_NUMBER], p, end, space_end);
        return space_end;
    }
    // Comments and literals.
    TokenClass token_class;
    const char* const end = scan_token_at(blocks, p, token_class);
    const char* const space_end = skip_spaces(blocks, end);
    writer.token(style_markup[token_class], p, end, space_end);
    return space_end;
}

// Converts from cursor while a chunk may be read at the start of every span, which is all
// but the last few bytes of the text; leaves cursor and token_start where it stopped.
void convert_bulk(const char* readable_end) {
    const char* const bulk_end = readable_end - chunk_size;
    ClassBlocks blocks(cursor, readable_end);
    SpanWriter writer;
    writer.make_room();
    const char* p = skip_spaces(blocks, cursor);
    writer.space(cursor, p);
    while (p < bulk_end) {
        writer.make_room();
        p = convert_token(blocks, writer, p);
    }
    cursor = token_start = p;
}

}  // namespace

// The plain path: one token at a time, byte by byte, and words looked up by searching the
// lists. It converts the last few bytes of every text, and the tests hold the main loop
// against it.
TokenClass scan_token() {
    ClassBlocks byte_by_byte(nullptr, nullptr);
    TokenClass token_class;
    cursor = scan_token_at(byte_by_byte, cursor, token_class);
    return token_class == TOK_IDENT ? classify_word() : token_class;
}

TokenClass classify_word() {
    const std::string_view word(token_start, static_cast<std::size_t>(cursor - token_start));
    if (std::find(keyword_list.begin(), keyword_list.end(), word) != keyword_list.end()) {
        return TOK_KEYWORD;
    }
    return is_builtin(word) ? TOK_BUILTIN : TOK_IDENT;
}

void convert(std::string_view title) {
    token_start = cursor;
    begin_page(title);
    const char* readable_end = readable_end_of_text();
    if (readable_end - cursor > static_cast<std::ptrdiff_t>(chunk_size)) convert_bulk(readable_end);
    // The last few bytes, through which a chunk could reach past the text.
    ClassBlocks byte_by_byte(nullptr, nullptr);
    for (;;) {
        cursor = skip_spaces(byte_by_byte, cursor);
        // An empty run writes nothing.
        emit_space();
        if (*cursor == '\0') break;
        emit_token(style_table[scan_token()]);
    }
    end_page();
}

}  // namespace kv2html
