#include "page_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "page_output.h"
#include "render.h"

namespace kv2html {
namespace {

using namespace std::string_literals;
using detail::page_state;
using detail::PageState;
using testing::render;
using testing::render_body;

struct BodyCase {
    std::string source;
    int tab_width;
    std::string body;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.source); }

class PageBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(PageBody, IsWrittenExactly) {
    EXPECT_EQ(render_body(GetParam().source, GetParam().tab_width), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, PageBody,
    ::testing::Values(
        BodyCase{"", 0, ""},
        // Whitespace before the first token stands outside any markup.
        BodyCase{" \t\r\n", 0, " \t\r\n"}, BodyCase{"  x", 0, "  <font color=000000>x"},
        // Equal styles share one element, whitespace between them included.
        BodyCase{"int x;", 0, "<font color=0000ff>int </font><font color=000000>x;"},
        BodyCase{"int n;\r\n// x\r\n", 0,
                 "<font color=0000ff>int </font><font color=000000>n;\r\n</font>"
                 "<font color=008000>// x\r\n"},
        // A bold token closes with </b> before </font>; two built-ins share the bold.
        BodyCase{"strlen(s)", 0, "<font color=000000><b>strlen</b></font><font color=000000>(s)"},
        BodyCase{"puts strlen", 0, "<font color=000000><b>puts strlen"},
        // "&", "<" and ">" become entities; quotes and high bytes pass as they are.
        BodyCase{"a && b < c > d", 0, "<font color=000000>a &amp;&amp; b &lt; c &gt; d"},
        BodyCase{"'&lt;' \"\xe9\"", 0, "<font color=000080>'&amp;lt;' \"\xe9\""},
        // Tabs in whitespace: kept, each replaced by exactly tabsize spaces, or removed.
        BodyCase{"x\n\t\ty", 0, "<font color=000000>x\n\t\ty"},
        BodyCase{"x\n\t\ty", 4, "<font color=000000>x\n        y"},
        BodyCase{"x\n\t\ty", -1, "<font color=000000>x\ny"},
        BodyCase{"x\n\t\ty", -48, "<font color=000000>x\ny"},
        BodyCase{"\t x", 3, "    <font color=000000>x"},
        // Tabs inside comments and literals are not whitespace runs.
        BodyCase{"/*\t*/\t'\t'", 2, "<font color=008000>/*\t*/  </font><font color=000080>'\t'"},
        // A NUL byte ends the text, in the middle of a token too.
        BodyCase{"/* a\0b */ c"s, 0, "<font color=008000>/* a"},
        BodyCase{"x \0 y"s, 0, "<font color=000000>x "}));

TEST(Page, EmptySourceIsHeaderThenTrailer) {
    EXPECT_EQ(render(""),
              "<html>\n<title>t.kv</title>\n<body>\n<b>t.kv</b> (<a href=\"t.kv\">plain "
              "text</a>)\n<hr>\n<pre>\n</pre>\n</body>\n</html>");
}

TEST(Page, TitleIsEscapedAndLinkIsPercentEncoded) {
    const std::string page = render("", 0, "dir/a&b<c>\"d #%?~_-.kv");
    EXPECT_EQ(page,
              "<html>\n<title>dir/a&amp;b&lt;c&gt;&quot;d #%?~_-.kv</title>\n<body>\n"
              "<b>dir/a&amp;b&lt;c&gt;&quot;d #%?~_-.kv</b> "
              "(<a href=\"dir/a%26b%3Cc%3E%22d%20%23%25%3F~_-.kv\">plain text</a>)\n"
              "<hr>\n<pre>\n</pre>\n</body>\n</html>");
    EXPECT_NE(render("", 0, "../src/\xc3\xa9.kv").find("href=\"../src/%C3%A9.kv\""),
              std::string::npos);
}

// Spans far longer than any internal buffer reach the page whole and in order.
TEST(Page, LongSpansAreWrittenWhole) {
    std::string comment = "/*";
    std::string escaped = "/*";
    for (int i = 0; comment.size() < 100 * 1024; ++i) {
        comment += "<&> " + std::to_string(i) + "\n";
        escaped += "&lt;&amp;&gt; " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(render_body(comment + "*/"), "<font color=008000>" + escaped + "*/");

    const std::string tabs(5000, '\t');
    EXPECT_EQ(render_body("x" + tabs + "y", 79),
              "<font color=000000>x" + std::string(5000 * 79, ' ') + "y");
}

// Spans of every length the writer handles in its own ways: within a chunk, within two, and
// longer.
TEST(PutEscaped, EscapesAmpersandAndAngleBracketsOnly) {
    const std::string bytes = "a<&>\"b\t\xff&amp;";
    const std::string escaped = "a&lt;&amp;&gt;\"b\t\xff&amp;amp;";
    for (const int copies : {1, 2, 3, 40}) {
        std::string source, expected;
        for (int i = 0; i < copies; ++i) {
            source += bytes;
            expected += escaped;
        }
        const SourceText loaded = testing::padded_text(source);
        text = cursor = token_start = loaded.get();
        const testing::CapturedOutput page;
        begin_page("t.kv");
        {
            PageWriter writer;
            writer.make_room();
            writer.put_escaped(loaded.get(), source.size());
        }
        end_page();
        EXPECT_EQ(page.bytes(),
                  std::string(testing::page_header) + expected + std::string(testing::page_trailer))
            << copies;
    }
}

// Styles outside the table: italic markup, and flags that differ only in their upper bytes.
TEST(EmitToken, OpensAndClosesMarkupInNestedOrder) {
    const SourceText loaded = testing::padded_text("abcd");
    const char* const p = text = cursor = token_start = loaded.get();
    const testing::CapturedOutput page;
    begin_page("t.kv");
    {
        const StyleMarkup markups[] = {markup_of({0xABCDEF, 0x0101}),
                                       markup_of({0x000001, 0x10000}), markup_of({0x000001, 0}),
                                       markup_of({0x000001, 0})};
        PageWriter writer;
        for (std::size_t i = 0; i < std::size(markups); ++i) {
            writer.make_room();
            writer.emit_token(markups[i], p + i, p + i + 1, p + i + 1, AnyBytes{});
        }
    }
    end_page();
    EXPECT_EQ(page.bytes(), std::string(testing::page_header) +
                                "<font color=abcdef><b><i>a</i></b></font><font color=000001>b"
                                "</font><font color=000001>cd" +
                                std::string(testing::page_trailer));
    EXPECT_FALSE(output_failed());
}

// The margins of the writer's stores. Each write runs on a writer whose position stands in the
// page buffer in front of bytes set to a marker that no write stores (the text, the padding
// behind it and the padding of markup and entities hold none), and the last changed byte shows
// how far it reached. For every kind of write the farthest reach seen must be the one its
// formula states, and no case may go past it; the bytes up to the new position must be the
// page's, so the advance is the real one.
class WriterMargins : public ::testing::Test {
protected:
    static constexpr char marker = '\xEE';

    // What a write did: the bytes from its start to the position it left, and how far past
    // its start it changed any byte.
    struct Marked {
        std::string written;
        std::size_t reach;
    };

    void SetUp() override {
        begin_page("t.kv");
        start_ = page_state();
    }

    void TearDown() override { tabsize = 0; }

    // Runs write on a writer at the buffer's position after the header, with open the markup
    // that is open, in front of window marker bytes.
    template <class Write>
    Marked write_marked(std::size_t window, const StyleMarkup* open, Write&& write) {
        char* const at = start_.fill;
        std::memset(at, marker, window);
        page_state() = {at, open};
        {
            PageWriter writer;
            write(writer);
        }
        char* const end = page_state().fill;
        page_state() = start_;
        EXPECT_GE(end, at) << "the buffer was flushed";
        std::size_t reach = window;
        while (reach > 0 && at[reach - 1] == marker) --reach;
        return {std::string(at, std::max(at, end)), reach};
    }

    // The text's bytes with entities, or with their tabs changed as tab_width says.
    static std::string escaped(std::string_view bytes) {
        std::string page;
        for (const char c : bytes)
            page += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        return page;
    }
    static std::string expanded(std::string_view bytes, int tab_width) {
        std::string page;
        for (const char c : bytes) {
            page += c != '\t' ? std::string(1, c)
                              : std::string(static_cast<std::size_t>(std::max(tab_width, 0)), ' ');
        }
        return page;
    }

    const StyleMarkup* no_markup() const { return start_.markup; }

    const testing::CapturedOutput page_;
    PageState start_{};
};

// Every mix of bytes with and without entities, 1 to 16 of them, escaped in place; and longer
// spans, escaped a chunk at a time into room reserved for them.
TEST_F(WriterMargins, EscapedSpansReachAsStated) {
    for (std::size_t n = 1; n <= chunk_size; ++n) {
        std::size_t farthest = 0;
        for (const char* specials : {"&", "<>&"}) {
            for (unsigned mix = 0; mix < 1u << n; ++mix) {
                std::string bytes(n, 'a');
                for (std::size_t i = 0; i < n; ++i) {
                    if (mix >> i & 1) bytes[i] = specials[i % std::strlen(specials)];
                }
                const SourceText text = testing::padded_text(bytes);
                const Marked marked =
                    write_marked(escaped_reach(n) + 64, no_markup(),
                                 [&](PageWriter& writer) { writer.put_escaped(text.get(), n); });
                ASSERT_EQ(marked.written, escaped(bytes)) << bytes;
                ASSERT_LE(marked.written.size(), escaped_advance(n)) << bytes;
                ASSERT_LE(marked.reach, escaped_reach(n)) << bytes;
                farthest = std::max(farthest, marked.reach);
            }
        }
        EXPECT_EQ(farthest, escaped_reach(n)) << n;
    }
    std::size_t farthest_past_room = 0;
    for (const std::size_t n :
         std::initializer_list<std::size_t>{17, 18, 19, 20, 31, 32, 33, 34, 47, 100, 4099, 40000}) {
        for (const std::string_view unit : {"&", "a&<", "ab>"}) {
            std::string bytes;
            while (bytes.size() < n) bytes += unit;
            bytes.resize(n);
            const SourceText text = testing::padded_text(bytes);
            const std::size_t room = escaped_advance(n);
            const Marked marked =
                write_marked(room + chunk_size + 64, no_markup(),
                             [&](PageWriter& writer) { writer.put_escaped(text.get(), n); });
            ASSERT_EQ(marked.written, escaped(bytes)) << n << unit;
            ASSERT_LE(marked.reach, room + long_escape_overshoot) << n << unit;
            farthest_past_room = std::max(farthest_past_room, std::max(marked.reach, room) - room);
        }
    }
    EXPECT_EQ(farthest_past_room, long_escape_overshoot);
}

// Whitespace of every length up to two chunks is stored whole, longer whitespace copied as it
// is; with tab_width set, each tab's spaces are stored a chunk at a time.
TEST_F(WriterMargins, WhitespaceReachesAsStated) {
    for (std::size_t n = 0; n <= 100; ++n) {
        const std::string bytes(n, n % 2 ? ' ' : '\n');
        const SourceText text = testing::padded_text(bytes);
        const Marked marked = write_marked(
            2 * chunk_size + n + 64, no_markup(),
            [&](PageWriter& writer) { writer.emit_space(text.get(), text.get() + n); });
        ASSERT_EQ(marked.written, bytes) << n;
        EXPECT_EQ(marked.reach, n <= longest_stored_copy ? copy_reach(n) : n) << n;
    }
    std::size_t farthest_past_advance = 0;
    for (const int tab_width : {1, 2, 4, 8, 15, 16, 17, 79, -1}) {
        for (const std::string& bytes :
             std::vector<std::string>{"\t", "\n\t\t", "\t \n", "  \t\t  \t",
                                      std::string(40, ' ') + "\t\t", std::string(3000, '\t')}) {
            tabsize = tab_width;
            const SourceText text = testing::padded_text(bytes);
            const std::string page = expanded(bytes, tab_width);
            const Marked marked =
                write_marked(page.size() + chunk_size + 64, no_markup(), [&](PageWriter& writer) {
                    writer.emit_space(text.get(), text.get() + bytes.size());
                });
            ASSERT_EQ(marked.written, page) << tab_width << bytes;
            ASSERT_LE(marked.reach, page.size() + tab_spaces_overshoot) << tab_width << bytes;
            farthest_past_advance = std::max(farthest_past_advance, marked.reach - page.size());
        }
    }
    EXPECT_EQ(farthest_past_advance, tab_spaces_overshoot);
}

// Every change between the styles of the table, nothing open, and the widest markups.
TEST_F(WriterMargins, MarkupChangesReachAsStated) {
    std::vector<StyleMarkup> markups(style_markup.begin(), style_markup.end());
    markups.push_back(widest_markup);
    markups.push_back(markup_of({0x000000, 0x0101}));
    std::vector<const StyleMarkup*> opens{no_markup()};
    for (const StyleMarkup& markup : markups) opens.push_back(&markup);
    std::size_t farthest = 0;
    for (const StyleMarkup* open : opens) {
        for (const StyleMarkup& next : markups) {
            const Marked marked = write_marked(
                markup_reach + 64, open, [&](PageWriter& writer) { writer.change_style(next); });
            const std::string close(open->close.bytes.data(), open->close.size);
            const std::string opening(next.open.bytes.data(), next.open.size);
            ASSERT_EQ(marked.written, open->key == next.key ? "" : close + opening) << opening;
            ASSERT_LE(marked.written.size(), markup_advance);
            ASSERT_LE(marked.reach, markup_reach) << close << opening;
            farthest = std::max(farthest, marked.reach);
        }
    }
    EXPECT_EQ(farthest, markup_reach);
}

// A whole token with the whitespace after it, the writes the buffer's slack is sized for: the
// widest markups, a chunk of entities and two chunks of whitespace reach the farthest.
TEST_F(WriterMargins, TokensReachAsStated) {
    const StyleMarkup bold_italic = markup_of({0x000000, 0x0101});
    const struct {
        std::string token;
        std::string whitespace;
        bool word;  // written as a word too, with no entities
    } cases[] = {
        {std::string(16, '&'), std::string(32, ' '), false},
        {"&<", std::string(32, ' '), false},
        {std::string(15, '>'), "\n", false},
        {"word", std::string(28, ' '), true},
        {"x", "", true},
    };
    std::size_t farthest = 0;
    for (const auto& c : cases) {
        const SourceText text = testing::padded_text(c.token + c.whitespace);
        const char* const p = text.get();
        const char* const end = p + c.token.size();
        const char* const space_end = end + c.whitespace.size();
        for (const bool as_word : {false, c.word}) {
            const Marked marked =
                write_marked(token_reach + 64, &widest_markup, [&](PageWriter& writer) {
                    if (as_word) {
                        writer.emit_token(bold_italic, p, end, space_end, NoEntities{});
                    } else {
                        writer.emit_token(bold_italic, p, end, space_end, AnyBytes{});
                    }
                });
            const std::string markup =
                std::string(widest_markup.close.bytes.data(), widest_markup.close.size) +
                std::string(bold_italic.open.bytes.data(), bold_italic.open.size);
            ASSERT_EQ(marked.written, markup + escaped(c.token) + c.whitespace) << c.token;
            ASSERT_LE(marked.reach, token_reach) << c.token;
            farthest = std::max(farthest, marked.reach);
        }
    }
    EXPECT_EQ(farthest, token_reach);
}

// The header is copied exactly: nothing behind it changes.
TEST_F(WriterMargins, HeaderReachesItsEndOnly) {
    char* const header = start_.fill - testing::page_header.size();
    std::memset(header, marker, 4096);
    begin_page("t.kv");
    std::size_t reach = 4096;
    while (reach > 0 && header[reach - 1] == marker) --reach;
    EXPECT_EQ(std::string(header, reach), testing::page_header);
}

// Bold and italic make the widest markup a style has. In bold and italic, a number and a
// chunk of "&" with two chunks of whitespace behind it, in turn, write the most a token writes
// in place: both markups, a chunk of entities and the whitespace. The writer is driven as the
// conversion drives it, room made before each token; whitespace in front moves the tokens so
// that, on one of the pages, one starts at the very end of the room the buffer makes for
// tokens. The sanitizers watch what lies behind it.
TEST(Page, BoldAndItalicStylesAreWrittenCleanlyAtTheEndOfTheBuffer) {
    const StyleMarkup number = markup_of({style_table[TOK_NUMBER].color, 0x0101});
    const StyleMarkup punctuation = markup_of({style_table[TOK_PUNCT].color, 0x0101});
    const std::string whitespace(32, ' ');
    std::string pair = "1";  // built in steps: "1" + a temporary trips GCC 12's -Wrestrict
    pair += std::string(16, '&') + whitespace;
    const std::string open_number = "<font color=0000a0><b><i>";
    const std::string open_punctuation = "<font color=000000><b><i>";
    const std::string close = "</i></b></font>";
    constexpr int pair_count = 4000;
    std::string pairs, expected_pairs;
    for (int i = 0; i < pair_count; ++i) {
        pairs += pair;
        expected_pairs += (i == 0 ? "" : close) + open_number + "1" + close + open_punctuation;
        for (int j = 0; j < 16; ++j) expected_pairs += "&amp;";
        expected_pairs += whitespace;
    }
    const std::size_t step = 2 * (close.size() + open_number.size()) + 1 + 16 * 5 + 32;
    for (std::size_t spaces = 0; spaces < step; ++spaces) {
        const SourceText loaded = testing::padded_text(std::string(spaces, ' ') + pairs);
        const char* p = text = cursor = token_start = loaded.get();
        const testing::CapturedOutput page;
        begin_page("t.kv");
        {
            PageWriter writer;
            writer.make_room();
            writer.emit_space(p, p + spaces);
            for (p += spaces; *p != '\0'; p += pair.size()) {
                writer.make_room();
                writer.emit_token(number, p, p + 1, p + 1, NoEntities{});
                writer.make_room();
                writer.emit_token(punctuation, p + 1, p + 17, p + pair.size(), AnyBytes{});
            }
        }
        end_page();
        ASSERT_EQ(page.bytes(), std::string(testing::page_header) + std::string(spaces, ' ') +
                                    expected_pairs + std::string(testing::page_trailer))
            << spaces;
        ASSERT_FALSE(output_failed());
    }
}

}  // namespace
}  // namespace kv2html
