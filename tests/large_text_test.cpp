// Large texts take the main loop's fast path: class bitmaps, chunked copies, markup worked out
// ahead and the word table. Their pages must equal those made token by token through the plain
// interface of the scanner and the writer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "page_writer.h"
#include "render.h"
#include "scanner.h"

namespace kv2html {
namespace {

std::string render_token_by_token(std::string_view source, int tab_width) {
    const std::string loaded = std::string(source) + '\0';
    text = cursor = token_start = loaded.data();
    tabsize = tab_width;
    const testing::CapturedOutput page;
    begin_page("t.kv");
    for (;;) {
        while (*cursor == ' ' || (*cursor >= '\t' && *cursor <= '\r')) ++cursor;
        emit_space();
        if (*cursor == '\0') break;
        emit_token(style_table[scan_token()]);
    }
    end_page();
    return page.bytes();
}

// Korvane of at least size bytes, from snippets picked at random: every token class,
// comments and literals over many lines, lines ending in a bare line feed (which a line
// comment runs across), tabs, entities, bytes above 127, and now and then a comment, a
// literal or a whitespace run longer than the writer's buffer.
std::string generate(std::size_t size, unsigned seed) {
    const std::vector<std::string> snippets = {
        "int x = 42;\r\n",
        "\tif (a < b && c > d) {\r\n\t\treturn strlen(s) + 0x1F;\r\n\t}\r\n",
        "/* a block\r\n * comment with <&> in it\r\n */\r\n",
        "// a line comment & more\r\n",
        "// a comment over bare line feeds\n x = 1;\n y = 2;\r\n",
        "s = \"a literal \\\" with\r\n a line end <b>\";\r\n",
        "c = 'x' + '\\'';\r\n",
        "#include <library>\r\n#define LIMIT 1.5e-3\r\n",
        "x=1;// note\r\n",
        "\xc3\xa9t\xc3\xa9 = 7 >> 2;\r\n",
        "\t\t\r\n",
        "a\tb\t\tc / d /$ e\r\n",
        "puts(\"x\"); dbopen(f) ; 12x4 3. 1e+5 0xFF\r\n",
    };
    const std::vector<std::string> long_snippets = {
        "/*" + std::string(300 * 1024, '<') + "*/\r\n",
        "\"" + std::string(300 * 1024, '&') + "\"\r\n",
        std::string(300 * 1024, ' ') + "\r\n",
    };
    std::mt19937 random(seed);
    std::string source;
    while (source.size() < size) {
        if (random() % 2000 == 0) {
            source += long_snippets[random() % long_snippets.size()];
        } else {
            source += snippets[random() % snippets.size()];
        }
    }
    return source;
}

// Where two pages first differ, to report that rather than two pages of megabytes.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    if (i == a.size() && i == b.size()) return "none";
    const std::size_t from = i < 40 ? 0 : i - 40;
    return "at byte " + std::to_string(i) + ": " + a.substr(from, 80) + "\n  versus " +
           b.substr(from, 80);
}

struct LargeCase {
    std::size_t size;
    unsigned seed;
    int tab_width;
    std::string tail;  // what the text ends with
};

void PrintTo(const LargeCase& c, std::ostream* os) {
    *os << c.size << " bytes, seed " << c.seed << ", tabs " << c.tab_width;
}

class LargeTexts : public ::testing::TestWithParam<LargeCase> {};

// Runs of tabs that, 79 spaces each, make megabytes of page from kilobytes of text.
TEST(LargeTexts, WithLongRunsOfExpandedTabs) {
    std::string source = generate(1 << 20, 8);
    for (unsigned run = 0; run < 8; ++run) {
        source += "x" + std::string(56 * 1024, '\t') + "y\r\n" + generate(64 * 1024, run);
    }
    const std::string page = testing::render(source, 79);
    const std::string expected = render_token_by_token(source, 79);
    EXPECT_TRUE(page == expected) << first_difference(page, expected);
}

// The main loop reads the text a chunk at a time; near its end, tokens and the whitespace
// after them must be read no further than the NUL, whatever their lengths. (The sanitizer
// build catches a read past it.)
TEST(LargeTexts, EndWithTokensAndWhitespaceOfEveryLength) {
    for (const char* token : {"<", "x", "1", "'a'", "/**/"}) {
        for (std::size_t repeat = 1; repeat <= 20; ++repeat) {
            for (std::size_t spaces = 0; spaces <= 20; ++spaces) {
                std::string source = std::string(40, 'a') + " ";
                for (std::size_t i = 0; i < repeat; ++i) source += token;
                source += std::string(spaces, ' ');
                EXPECT_EQ(testing::render(source), render_token_by_token(source, 0))
                    << token << " " << repeat << " " << spaces;
            }
        }
    }
}

TEST_P(LargeTexts, ConvertAsTokenByToken) {
    const LargeCase& c = GetParam();
    const std::string source = generate(c.size, c.seed) + c.tail;
    const std::string page = testing::render(source, c.tab_width);
    const std::string expected = render_token_by_token(source, c.tab_width);
    EXPECT_TRUE(page == expected) << first_difference(page, expected);
}

// Runs whose tokens the byte classes alone do not give, or give only with care, each placed
// at every position of the main loop's 64-byte blocks, behind bytes of every kind, and
// followed by enough text to keep it from the last few bytes.
TEST(LargeTexts, TrickyRunsAtEveryPositionConvertAsTokenByToken) {
    // Words and punctuation share a style: keywords and built-ins make their ends show.
    const std::vector<std::string> tricky = {
        "=##int",
        "x##int",
        "## #int",
        "#define X 1",
        "/* c */#define X",
        "/* c */+int",
        "a/int",
        "a /= int",
        "x=1;// note\r\nint",
        "/$ c\r\nint",
        "/*/ int",
        "12int",
        "12abc",
        "3.14159",
        "1e+5",
        "1E-9",
        "0x1Fint",
        "0xFF",
        "10Lint",
        "1..2",
        "#1e5",
        "log10x",
        "log10.x",
        "y1.int",
        "'a'int",
        "\"s\"#int",
        "\"a\\\"b\" int",
        "'\\'int",
        "_#int",
        "&&<<>>&int",
        "a<b>c&d",
        "#include <x>",
        "strlen(x);",
        "dbsetcatname dbsetcatnamex dbsetcat",
        "\xc3\xa9t\xc3\xa9=int",
        std::string(70, 'w') + " int",
        std::string(70, '+') + "int",
        std::string(70, ' ') + "int",
        "\t\tx\t=\tint",
        "x\r\n\r\n int",
    };
    const std::string filler = "ab;c 1 \"q\" #d /* e */ f+=g\r\n";
    std::string tail;
    while (tail.size() < 300) tail += " y; 2 \"z\" ";
    for (const int tab_width : {0, 3, -1}) {
        for (const std::string& run : tricky) {
            for (std::size_t shift = 0; shift < 130; ++shift) {
                std::string source;
                while (source.size() < shift) source += filler;
                source = source.substr(0, shift) + run + tail;
                const std::string page = testing::render(source, tab_width);
                const std::string expected = render_token_by_token(source, tab_width);
                ASSERT_TRUE(page == expected) << ::testing::PrintToString(source) << "\n"
                                              << first_difference(page, expected);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, LargeTexts,
    ::testing::Values(LargeCase{200 * 1024, 1, 0, ""}, LargeCase{2 << 20, 2, 0, ""},
                      LargeCase{2 << 20, 3, 4, ""}, LargeCase{2 << 20, 4, -1, ""},
                      LargeCase{2 << 20, 5, 0, "/* never closed"},
                      LargeCase{2 << 20, 6, 0, std::string("x\0 /* after the NUL */", 22)}));

}  // namespace
}  // namespace kv2html
