#include "converter.h"

#include <gtest/gtest.h>

#include <string>

#include "render.h"

namespace kv2html {
namespace {

using namespace std::string_literals;

// The markup that opens each class on the page (identifiers and punctuation share theirs), and
// the markup that closes a font element, plain or bold.
const std::string lit = "<font color=000080>";
const std::string kw = "<font color=0000ff>";
const std::string bi = "<font color=000000><b>";
const std::string id = "<font color=000000>";
const std::string num = "<font color=0000a0>";
const std::string com = "<font color=008000>";
const std::string end = "</font>";
const std::string end_bold = "</b></font>";

struct TokenCase {
    std::string source;
    std::string body;  // the page between its header and trailer
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.source); }

class TokenRules : public ::testing::TestWithParam<TokenCase> {};

// Each token shows where it ends by the markup of the next, whenever the two differ in class.
TEST_P(TokenRules, SplitAndClassifyTheText) {
    EXPECT_EQ(testing::render_body(GetParam().source), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Converter, TokenRules,
    ::testing::Values(
        // Numbers: digits joined by at most one byte between two digits.
        TokenCase{"1.5e-3 0x1F 12x4 3. 42", num + "1.5e-3 0x1F 12x4 3. 42"},
        TokenCase{"0xFF", num + "0x" + end + id + "FF"},
        TokenCase{"0x1fg", num + "0x1f" + end + id + "g"},
        TokenCase{"1e+5", num + "1e" + end + id + "+" + end + num + "5"},
        TokenCase{"1E-", num + "1E-"}, TokenCase{".5", id + "." + end + num + "5"},
        TokenCase{"10L", num + "10" + end + id + "L"},
        TokenCase{"1..2", num + "1." + end + id + "." + end + num + "2"},
        // Hex letters join only after an "x".
        TokenCase{"12abc 3d 0x3d", num + "12" + end + id + "abc " + end + num + "3" + end + id +
                                       "d " + end + num + "0x3d"},
        // Comments start only where a token starts; a line comment ends at a carriage return.
        TokenCase{"x=1;// note", id + "x=" + end + num + "1" + end + id + ";// note"},
        TokenCase{"a/b /=", id + "a/b /="},
        TokenCase{"// a\nb\r\nc", com + "// a\nb\r\n" + end + id + "c"},
        TokenCase{"/$ x\ry", com + "/$ x\r" + end + id + "y"},
        TokenCase{"/*/ x", com + "/*/ " + end + id + "x"},
        TokenCase{"/* a * / b **/c", com + "/* a * / b **/" + end + id + "c"},
        TokenCase{"/* open\r\nto the end", com + "/* open\r\nto the end"},
        // Literals: the opening quote closes; a backslash takes the next byte.
        TokenCase{R"("a\"b" c)", lit + R"("a\"b" )" + end + id + "c"},
        TokenCase{R"('"' x)", lit + R"('"' )" + end + id + "x"},
        TokenCase{"\"runs\non", lit + "\"runs\non"}, TokenCase{"'ab\\", lit + "'ab\\"},
        // Words: "#" only first; keywords and built-ins by exact bytes.
        TokenCase{"#include x", kw + "#include " + end + id + "x"},
        TokenCase{"# include", id + "# " + end + kw + "include"},
        TokenCase{"int#define", kw + "int#define"},
        TokenCase{"Int INT int null", id + "Int INT " + end + kw + "int null"},
        TokenCase{"strlen Strlen strlen2 strle graph_on log10 log10x atan2",
                  bi + "strlen " + end_bold + id + "Strlen strlen2 strle " + end + bi +
                      "graph_on log10 " + end_bold + id + "log10x " + end + bi + "atan2"},
        TokenCase{"_x1 strlen(", id + "_x1 " + end + bi + "strlen" + end_bold + id + "("},
        // Bytes of 128 or more are punctuation, and "#" does not end a run of it.
        TokenCase{"a\x80\xff#define", id + "a\x80\xff#" + end + kw + "define"},
        // A NUL byte ends the text wherever it stands.
        TokenCase{"/* a\0b */ c"s, com + "/* a"}, TokenCase{"\"a\\\0b\""s, lit + "\"a\\"},
        TokenCase{"x\0y"s, id + "x"}));

}  // namespace
}  // namespace kv2html
