#include "converter.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "byte_chunks.h"
#include "korvane.h"
#include "loaded_text.h"
#include "markup.h"
#include "page_writer.h"
#include "word_table.h"

namespace kv2html {
namespace {

using byte_chunks::Chunk;
using byte_chunks::chunk_size;
using byte_chunks::either;
using byte_chunks::load;

// Byte classes of our own, so that no locale can change them. A byte of 128 or more is in
// none of them. Each is one expression that works on a byte (unsigned char, giving a truth
// value) and on a chunk (giving a mask); Bytes(...) keeps a difference to the width of a byte,
// so that bytes below the range wrap around to the top.
template <class Bytes>
constexpr auto space_bytes(Bytes b) {  // 9 to 13 and the space
    return either(Bytes(b - '\t') < '\r' - '\t' + 1, b == ' ');
}

template <class Bytes>
constexpr auto digit_bytes(Bytes b) {
    return Bytes(b - '0') < 10;
}

// With bit 5 set, the capital letters fall on the small ones.
template <class Bytes>
constexpr auto letter_bytes(Bytes b) {
    return Bytes((b | 0x20) - 'a') < 26;
}

// A letter, a digit or "_".
template <class Bytes>
constexpr auto word_rest_bytes(Bytes b) {
    return either(letter_bytes(b), digit_bytes(b), b == '_');
}

// Any byte but a letter, a digit, a space, a quote, "_" or NUL.
template <class Bytes>
constexpr auto punctuation_bytes(Bytes b) {
    return either(word_rest_bytes(b), space_bytes(b), b == '"', b == '\'', b == 0) == 0;
}

enum : unsigned char {
    SPACE = 1,
    DIGIT = 2,
    WORD_START = 4,  // a letter, "_" or "#"
    WORD_REST = 8,
    PUNCT = 16,
};

constexpr std::array<unsigned char, 256> byte_class_table = [] {
    std::array<unsigned char, 256> table{};
    for (std::size_t i = 0; i < 256; ++i) {
        const auto c = static_cast<unsigned char>(i);
        table[i] = static_cast<unsigned char>(
            (space_bytes(c) ? SPACE : 0) | (digit_bytes(c) ? DIGIT : 0) |
            (letter_bytes(c) || c == '_' || c == '#' ? WORD_START : 0) |
            (word_rest_bytes(c) ? WORD_REST : 0) | (punctuation_bytes(c) ? PUNCT : 0));
    }
    return table;
}();

// char is signed on x86 and unsigned on aarch64 and s390x; the conversion reads every single
// byte of the text through this one cast.
unsigned char byte_at(const char* p) { return static_cast<unsigned char>(*p); }

bool is(unsigned char byte_class, const char* p) {
    return (byte_class_table[byte_at(p)] & byte_class) != 0;
}

// Bitmaps of the byte classes of 64 bytes: bit i is about the byte i of the block.
struct ClassBitmaps {
    std::uint64_t space;
    std::uint64_t word_rest;
    std::uint64_t punctuation;
};
constexpr std::size_t block_size = 64;
static_assert(text_padding >= block_size - 1, "a block that holds the NUL lies in the padding");

// Steps over runs of bytes of one class. A run is stepped over by finding the first clear
// bit in the bitmaps of the block it is in, a few cycles, where testing the bytes themselves
// would put a load and a vector comparison between one token and the next. Blocks start at
// multiples of 64 bytes from the start of the text, not of the address space, so that no
// block starts before the text: the memory in front of it is not ours to read. The NUL that
// ends the text is in no class, so no run goes past the block that holds it, and that block
// ends in the padding.
class ClassBlocks {
public:
    explicit ClassBlocks(const char* start) : start_(address_of(start)) {}

    // The common case, a run that ends in the block already worked out, in line; the rest,
    // with its loop and the work on new blocks, out of line, so that the loop of the caller
    // stores nothing back.
    template <std::uint64_t ClassBitmaps::*bitmap>
    [[gnu::always_inline]] const char* skip_run(const char* p) {
        const std::size_t offset = address_of(p) - block_start_;
        if (offset < block_size) [[likely]] {
            // The bits shifted in from the top stand for bytes beyond the block: unknown.
            const std::uint64_t misses = ~(bitmaps_.*bitmap) >> offset;
            if (misses != 0) [[likely]]
                return p + std::countr_zero(misses);
            p += block_size - offset;
        }
        return skip_run_across_blocks<bitmap>(p);
    }

private:
    static std::uintptr_t address_of(const char* p) { return reinterpret_cast<std::uintptr_t>(p); }

    // Steps over the run from p, which is in no block worked out yet.
    template <std::uint64_t ClassBitmaps::*bitmap>
    [[gnu::noinline]] const char* skip_run_across_blocks(const char* p) {
        for (;;) {
            const std::size_t offset = (address_of(p) - start_) % block_size;
            load_block(p - offset);
            const std::uint64_t misses = ~(bitmaps_.*bitmap) >> offset;
            if (misses != 0) return p + std::countr_zero(misses);
            p += block_size - offset;
        }
    }

    void load_block(const char* block) {
        block_start_ = address_of(block);
        bitmaps_ = {};
        for (std::size_t i = 0; i < block_size; i += chunk_size) {
            const Chunk chunk = load(block + i);
            using byte_chunks::bits;
            bitmaps_.space |= std::uint64_t{bits(space_bytes(chunk))} << i;
            bitmaps_.word_rest |= std::uint64_t{bits(word_rest_bytes(chunk))} << i;
            bitmaps_.punctuation |= std::uint64_t{bits(punctuation_bytes(chunk))} << i;
        }
    }

    const std::uintptr_t start_;
    std::uintptr_t block_start_ = 0;  // no block is loaded while p - block_start_ >= 64
    ClassBitmaps bitmaps_{};
};

[[gnu::always_inline]] inline const char* skip_spaces(ClassBlocks& blocks, const char* p) {
    return blocks.skip_run<&ClassBitmaps::space>(p);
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

// Steps over digits, a chunk at a time.
const char* skip_digits(const char* p) {
    for (;; p += chunk_size) {
        const unsigned others = ~byte_chunks::bits(digit_bytes(load(p))) & 0xFFFF;
        if (others != 0) [[likely]]
            return p + std::countr_zero(others);
    }
}

// Digits joined by at most one byte between two digits: "e" (with a "-" after it, never a
// "+"), ".", "x", or, once an "x" was seen, a hex letter. So 1.5e-3, 0x1F and 12x4 are one
// number each, 3. ends in its point, 1e+5 stops after the e, 0xFF is 0x and the word FF, and
// 12abc, with no "x", is 12 and the word abc.
const char* end_of_number(const char* p) {
    bool hex = false;
    for (;;) {
        p = skip_digits(p);
        const unsigned char next = byte_at(p);
        const unsigned char lower = next | 0x20;  // a capital letter as a small one
        if (lower == 'e') {
            ++p;
            if (byte_at(p) == '-') ++p;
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
[[gnu::always_inline]] inline const char* end_of_word(ClassBlocks& blocks, const char* p) {
    return blocks.skip_run<&ClassBitmaps::word_rest>(p + 1);
}

// Closed by the quote that opened it; a backslash takes the byte after it, whatever it is,
// unless that is the NUL ending the text. It may run over line ends, or to the end.
const char* end_of_literal(const char* p) {
    const unsigned char quote = byte_at(p++);
    for (;;) {
        // Most of a literal is bytes that neither end it nor escape: step over them a chunk
        // at a time.
        const Chunk chunk = load(p);
        const unsigned stops = byte_chunks::bits((chunk == quote) | (chunk == '\\') | (chunk == 0));
        if (stops == 0) {
            p += chunk_size;
            continue;
        }
        p += std::countr_zero(stops);
        const unsigned char c = byte_at(p);
        if (c == '\0') return p;
        ++p;
        if (c == quote) return p;
        if (byte_at(p) != '\0') ++p;  // what the backslash takes
    }
}

// Any other bytes, up to a letter, digit, space, quote, "_" or the end. "/" and "#" do not
// end the run, so x=1;// note holds the punctuation ";//": comments start only where a token
// starts.
[[gnu::always_inline]] inline const char* end_of_punctuation(ClassBlocks& blocks, const char* p) {
    return blocks.skip_run<&ClassBitmaps::punctuation>(p + 1);
}

// Keywords and built-in names in one table, with the class each gives, so that a word is
// looked up once for both; any other word is TOK_IDENT. Case counts.
constexpr auto word_class_table = [] {
    WordTable<4096, keyword_list.size() + builtin_list.size()> table(TOK_IDENT);
    table.add(keyword_list, TOK_KEYWORD);
    table.add(builtin_list, TOK_BUILTIN);
    return table;
}();

// The class of the word from start to end. A word longer than any name is in no list, and a
// branch turns it down (measured, that branch costs less than the look-up it saves).
[[gnu::always_inline]] inline TokenClass classify_word(const char* start, const char* end) {
    const auto size = static_cast<std::size_t>(end - start);
    if (size > longest_key) return TOK_IDENT;
    return static_cast<TokenClass>(word_class_table.find(key_of_text(start, size)));
}

// "//", "/$" or "/*": a comment starts here, if a token does.
bool opens_comment(const char* p) {
    if (byte_at(p) != '/') return false;
    const unsigned char second = byte_at(p + 1);
    return second == '/' || second == '$' || second == '*';
}

// Scans the token at p, which is neither whitespace nor the NUL ending the text, and hands
// its class, its end and what its bytes may be to step; returns what step returns. The first
// byte decides, and the second where it is "/". Words and punctuation, the most common, are
// tried first; that gives the same answers as trying comments first, since a comment starts
// with "/", which starts no word, number or literal. Each kind is handed on from a branch of
// its own, so that the one guess about what comes next (a word or punctuation, in no pattern a
// processor could learn) is made once per token, not once to scan it and again to write it.
template <class Step>
[[gnu::always_inline]] inline const char* scan_token_at(ClassBlocks& blocks, const char* p,
                                                        Step&& step) {
    if (is(WORD_START, p)) {
        const char* const end = end_of_word(blocks, p);
        return step(classify_word(p, end), end, NoEntities{});
    }
    if (is(PUNCT, p) && !opens_comment(p)) [[likely]] {
        return step(TOK_PUNCT, end_of_punctuation(blocks, p), AnyBytes{});
    }
    if (is(DIGIT, p)) return step(TOK_NUMBER, end_of_number(p), NoEntities{});
    if (opens_comment(p)) {
        const char* const end =
            byte_at(p + 1) == '*' ? end_of_block_comment(p) : end_of_line_comment(p);
        return step(TOK_COMMENT, end, AnyBytes{});
    }
    return step(TOK_LITERAL, end_of_literal(p), AnyBytes{});
}

}  // namespace

// The loop works on copies of cursor and of the writer's state, which the compiler keeps in
// registers; each token is written with the whitespace after it.
void convert(std::string_view title) {
    token_start = cursor;
    begin_page(title);
    {
        ClassBlocks blocks(text);
        PageWriter writer;
        const char* p = cursor;
        const char* space_end = skip_spaces(blocks, p);
        writer.make_room();
        writer.emit_space(p, space_end);
        // Writes the token from p and the whitespace after it; returns where the next starts.
        const auto write_token = [&](TokenClass token_class, const char* end, auto bytes)
            __attribute__((always_inline)) {
            space_end = skip_spaces(blocks, end);
            writer.emit_token(style_markup[token_class], p, end, space_end, bytes);
            return space_end;
        };
        for (p = space_end; byte_at(p) != '\0';) {
            writer.make_room();
            p = scan_token_at(blocks, p, write_token);
        }
        cursor = token_start = p;
    }
    end_page();
}

}  // namespace kv2html
