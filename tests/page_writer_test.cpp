#include "page_writer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "render.h"

namespace kv2html {
namespace {

using namespace std::string_literals;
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

// Bold and italic make the widest markup a style has. With every class in bold and italic, a
// number and a chunk of "&" with two chunks of whitespace behind it, in turn, write the most a
// token writes in place: both markups, a chunk of entities and the whitespace. Whitespace in
// front moves them so that, on one of the pages, one starts at the very end of the room the
// buffer makes for tokens; the sanitizers watch what lies behind it.
TEST(Page, BoldAndItalicStylesConvertCleanlyAtTheEndOfTheBuffer) {
    constexpr MarkupTable bold_italic = [] {
        MarkupTable table{};
        for (std::size_t i = 0; i < table.size(); ++i) {
            table[i] = markup_of({style_table[i].color, style_table[i].flags | 0x0101});
        }
        return table;
    }();
    const std::string whitespace(32, ' ');
    const std::string pair = "1" + std::string(16, '&') + whitespace;
    const std::string open_number = "<font color=0000a0><b><i>";
    const std::string open_punctuation = "<font color=000000><b><i>";
    const std::string close = "</i></b></font>";
    std::string pairs, expected_pairs;
    for (int i = 0; i < 4000; ++i) {
        pairs += pair;
        expected_pairs += (i == 0 ? "" : close) + open_number + "1" + close + open_punctuation;
        for (int j = 0; j < 16; ++j) expected_pairs += "&amp;";
        expected_pairs += whitespace;
    }
    const std::size_t step = 2 * (close.size() + open_number.size()) + 1 + 16 * 5 + 32;
    for (std::size_t spaces = 0; spaces < step; ++spaces) {
        const std::string page =
            testing::render(std::string(spaces, ' ') + pairs, 0, "t.kv", bold_italic);
        ASSERT_EQ(page, std::string(testing::page_header) + std::string(spaces, ' ') +
                            expected_pairs + std::string(testing::page_trailer))
            << spaces;
    }
}

}  // namespace
}  // namespace kv2html
