#include "scanner.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <semaphore>
#include <system_error>
#include <thread>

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

// char is signed here; every byte is read through this one cast.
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

// The class of the word from start to end: TOK_KEYWORD, TOK_BUILTIN or TOK_IDENT.
[[gnu::always_inline]] inline TokenClass word_class(const ClassBlocks& blocks, const char* start,
                                                    const char* end) {
    const auto size = static_cast<std::size_t>(end - start);
    if (size > longest_key) [[unlikely]]
        return TOK_IDENT;
    WordKey word;
    if (blocks.can_read_chunk(start)) [[likely]] {
        const Chunk bytes = first_bytes(load(start), size);
        std::memcpy(&word.low, &bytes, 8);
        std::memcpy(&word.high, reinterpret_cast<const char*>(&bytes) + 8, 8);
    } else {
        word = key_of({start, size});
    }
    const std::uint8_t found = word_class_table.find(word);
    return found != 0 ? static_cast<TokenClass>(found) : TOK_IDENT;
}

// Scans the token at p, which is neither whitespace nor the NUL ending the text; sets its
// class and returns its end.
[[gnu::always_inline]] inline const char* scan_token_at(ClassBlocks& blocks, const char* p,
                                                        TokenClass& token_class) {
    const char c = *p;
    if (c == '/') [[unlikely]] {
        const char d = p[1];
        if (d == '/' || d == '$') {
            token_class = TOK_COMMENT;
            return end_of_line_comment(p);
        }
        if (d == '*') {
            token_class = TOK_COMMENT;
            return end_of_block_comment(p);
        }
    }
    if (is(DIGIT, p)) {
        token_class = TOK_NUMBER;
        return end_of_number(blocks, p);
    }
    if (is(WORD_START, p)) {
        const char* end = end_of_word(blocks, p);
        token_class = word_class(blocks, p, end);
        return end;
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

// Words and numbers hold no byte that needs an entity.
bool is_plain(TokenClass token_class) {
    return token_class == TOK_KEYWORD || token_class == TOK_BUILTIN || token_class == TOK_IDENT ||
           token_class == TOK_NUMBER;
}

// Converts the tokens that start from p, the start of one, up to until, where a chunk may
// still be read; a token longer than longest stops it before that token too. Returns where
// it stopped: the start of the next token.
const char* convert_run(ClassBlocks& blocks, const char* p, const char* until,
                        std::size_t longest = SIZE_MAX) {
    SpanWriter writer;
    while (p < until) {
        writer.make_room();
        TokenClass token_class;
        const char* end = scan_token_at(blocks, p, token_class);
        if (static_cast<std::size_t>(end - p) > longest) [[unlikely]] {
            break;
        }
        const char* space_end = skip_spaces(blocks, end);
        if (is_plain(token_class)) {
            writer.plain_token(style_markup[token_class], p, end, space_end);
        } else if (token_class == TOK_PUNCT) {
            writer.punctuation(style_markup[token_class], p, end, space_end);
        } else {
            writer.token(style_markup[token_class], p, end, space_end);
        }
        p = space_end;
    }
    return p;
}

// The text a piece is made from, about.
constexpr std::size_t piece_text_size = 64 * 1024;

// Where a piece may start after p, at most limit: at the start of a line within a few KiB,
// else at p. Any place will do, but a piece that does not start where a token does is lost.
// A line comment ends only at a carriage return, and the lines of a block comment tend to
// start with "*", so a line after a carriage return and a line feed, and not starting with
// "*", most likely starts with a token.
const char* piece_start_after(const char* p, const char* limit) {
    if (p >= limit) return limit;
    const char* const window_end = p + std::min<std::ptrdiff_t>(4096, limit - p);
    for (const char* line = p; line < window_end;) {
        const void* line_feed =
            std::memchr(line, '\n', static_cast<std::size_t>(window_end - line));
        if (line_feed == nullptr) break;
        const char* const feed = static_cast<const char*>(line_feed);
        const char* first = feed + 1;
        while (first < window_end && (*first == ' ' || *first == '\t')) ++first;
        if (feed > p && feed[-1] == '\r' && first < window_end && *first != '*') return feed + 1;
        line = feed + 1;
    }
    return p;
}

// Takes from semaphore, waiting at most for the time given, and waiting busily: put to
// sleep, a thread may take longer to wake than a piece takes to make. The waits are short
// (the main loop waits at most 1 ms for a piece, the other thread 2 ms for a region before
// it sleeps), so little of a core is spent on them.
bool acquire_within(std::counting_semaphore<>& semaphore, std::chrono::microseconds most) {
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!semaphore.try_acquire()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

// The text is cut into stretches that go in turn to the main loop and to pieces. The main
// loop's are the shorter, since it also appends the pieces.
constexpr std::size_t main_stretch_size = piece_text_size * 3 / 4;

// Texts from this size on are converted on two cores.
constexpr std::size_t smallest_text_in_pieces = 16 * piece_text_size;

// Where the main loop's stretches and the pieces start, cut in turn from the text after
// begin, the first cut ending the main loop's first stretch.
class Cuts {
public:
    Cuts(const char* begin, const char* limit) : begin_(begin), limit_(limit) {}

    // Where piece number k starts and ends.
    const char* piece_from(std::size_t k) const { return cut(k * cycle + main_stretch_size); }
    const char* piece_until(std::size_t k) const { return cut((k + 1) * cycle); }

private:
    static constexpr std::size_t cycle = main_stretch_size + piece_text_size;

    const char* cut(std::size_t offset) const {
        const auto room = static_cast<std::size_t>(limit_ - begin_);
        return piece_start_after(begin_ + std::min(offset, room), limit_);
    }

    const char* begin_;
    const char* limit_;
};

// Makes the pieces of the page, one after the other, in a thread of its own and so on the
// other core, while the main loop converts the stretches between them. When the main loop
// stops exactly at a piece's first token, as it does unless the piece started inside a
// comment or a literal, it appends the piece in place of converting its text again. There
// are two regions for pieces, so that the thread makes the next while one is appended.
class PieceMaker {
public:
    PieceMaker(const char* text_begin, const char* readable_end, const Cuts& cuts)
        : text_begin_(text_begin),
          readable_end_(readable_end),
          cuts_(cuts),
          main_position_(text_begin) {}
    PieceMaker(const PieceMaker&) = delete;
    PieceMaker& operator=(const PieceMaker&) = delete;
    ~PieceMaker() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        free_regions_.release();
        thread_.join();
    }

    // Whether the thread and its regions could be had; without them, there are no pieces.
    bool start(const char* limit) {
        limit_ = limit;
        for (Region& region : regions_) {
            void* bytes = ::mmap(nullptr, region_size, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (bytes == MAP_FAILED) return false;
            region.reset(static_cast<char*>(bytes));
        }
        try {
            thread_ = std::thread([this] { make_pieces(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Piece number k, which the main loop has reached at p, if it is made or soon will be,
    // else nothing: then the thread is held up, most likely by other work on its core, and
    // the main loop goes on alone rather than wait. Every piece is asked for in turn.
    const Piece* collect(std::size_t k, const char* p) {
        main_position_.store(p, std::memory_order_relaxed);
        // Pieces that the main loop went past without them.
        while (pieces_owed_ > 0 && pieces_made_.try_acquire()) {
            --pieces_owed_;
            free_regions_.release();
        }
        if (pieces_owed_ == 0 && acquire_within(pieces_made_, std::chrono::milliseconds(1))) {
            return &pieces_[k % pieces_.size()];
        }
        ++pieces_owed_;
        return nullptr;
    }

    // The piece collected last is done with: its region may take another.
    void release() { free_regions_.release(); }

private:
    // Room for the page of a piece's text and of its last token, which may run on a while:
    // even dense code makes less than 4 bytes of page a byte. A piece that needs more, such
    // as one of long runs of tabs made 79 spaces each, is dropped. The pages of a region
    // that stay unused are never touched, and so take no memory.
    static constexpr std::size_t region_size = 32 * piece_text_size;

    struct Unmap {
        void operator()(char* bytes) const { ::munmap(bytes, region_size); }
    };
    using Region = std::unique_ptr<char, Unmap>;

    void make_pieces() {
        for (std::size_t k = 0; cuts_.piece_from(k) < limit_; ++k) {
            if (!acquire_within(free_regions_, std::chrono::milliseconds(2))) {
                free_regions_.acquire();
            }
            if (stop_.load()) return;
            Piece& piece = pieces_[k % pieces_.size()];
            if (main_position_.load(std::memory_order_relaxed) < cuts_.piece_from(k)) {
                make_piece(piece, regions_[k % regions_.size()].get(), cuts_.piece_from(k),
                           cuts_.piece_until(k));
            } else {
                piece = {};  // the main loop is past it already
            }
            pieces_made_.release();
        }
    }

    void make_piece(Piece& piece, char* region, const char* from, const char* until) {
        begin_piece(region, region_size);
        ClassBlocks blocks(text_begin_, readable_end_);
        piece.start = skip_spaces(blocks, from);
        piece.end = convert_run(blocks, piece.start, until, piece_text_size);
        end_piece(piece);
        piece.first = nullptr;
        if (piece.end != piece.start) {
            TokenClass first_class;
            scan_token_at(blocks, piece.start, first_class);
            piece.first = &style_markup[first_class];
        }
    }

    const char* const text_begin_;
    const char* const readable_end_;
    const Cuts cuts_;
    const char* limit_ = nullptr;  // no piece starts from here on
    std::array<Region, 2> regions_;
    std::array<Piece, 2> pieces_;
    std::thread thread_;
    std::counting_semaphore<> free_regions_{2};
    std::counting_semaphore<> pieces_made_{0};
    std::atomic<bool> stop_{false};
    std::atomic<const char*> main_position_;  // where the main loop has got to
    std::size_t pieces_owed_ = 0;  // made or being made, and gone past: the main loop's own
};

// Converts from cursor while a chunk may be read at the start of every span, which is all
// but the last few bytes of the text; leaves cursor and token_start where it stopped. A
// large text is converted on two cores, the other one making pieces of the page.
void convert_bulk(const char* readable_end) {
    const char* const bulk_end = readable_end - chunk_size;
    ClassBlocks blocks(cursor, readable_end);
    const char* p = skip_spaces(blocks, cursor);
    {
        SpanWriter writer;
        writer.make_room();
        writer.space(cursor, p);
    }
    const Cuts cuts(p, bulk_end);
    PieceMaker maker(cursor, readable_end, cuts);
    if (bulk_end - p >= static_cast<std::ptrdiff_t>(smallest_text_in_pieces) &&
        maker.start(bulk_end)) {
        for (std::size_t k = 0; cuts.piece_from(k) < bulk_end; ++k) {
            p = convert_run(blocks, p, cuts.piece_from(k));
            const Piece* piece = maker.collect(k, p);
            if (piece == nullptr) continue;
            if (piece->start == p && !piece->overflowed) {
                append_piece(*piece);
                p = piece->end;
            }
            maker.release();
        }
    }
    cursor = token_start = convert_run(blocks, p, bulk_end);
}

}  // namespace

TokenClass scan_token() {
    ClassBlocks byte_by_byte(nullptr, nullptr);
    TokenClass token_class;
    cursor = scan_token_at(byte_by_byte, cursor, token_class);
    return token_class;
}

TokenClass classify_word() {
    return word_class(ClassBlocks(nullptr, nullptr), token_start, cursor);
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
