#include "converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render.h"

namespace kv2html {
namespace {

using namespace std::string_literals;

std::string class_name(TokenClass token_class) {
    switch (token_class) {
        case TOK_LITERAL: return "lit";
        case TOK_KEYWORD: return "kw";
        case TOK_BUILTIN: return "bi";
        case TOK_IDENT: return "id";
        case TOK_NUMBER: return "num";
        case TOK_COMMENT: return "com";
        case TOK_PUNCT: return "punct";
    }
    return "?";
}

// The tokens of source as "class:bytes", whitespace skipped, up to the first NUL.
std::vector<std::string> tokens(const std::string& source) {
    const SourceText loaded = testing::padded_text(source);
    text = loaded.get();
    cursor = text;
    std::vector<std::string> found;
    while (*cursor != '\0') {
        if (std::strchr("\t\n\v\f\r ", *cursor)) {
            ++cursor;
            continue;
        }
        token_start = cursor;
        const TokenClass token_class = scan_token();
        found.push_back(class_name(token_class) + ":" + std::string(token_start, cursor));
    }
    return found;
}

struct TokenCase {
    std::string source;
    std::vector<std::string> expected;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.source); }

class TokenRules : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenRules, SplitsAndClassifies) {
    EXPECT_EQ(tokens(GetParam().source), GetParam().expected) << GetParam().source;
}

INSTANTIATE_TEST_SUITE_P(
    Converter, TokenRules,
    ::testing::Values(
        // Numbers: digits joined by at most one byte between two digits.
        TokenCase{"1.5e-3 0x1F 12x4 3. 42",
                  {"num:1.5e-3", "num:0x1F", "num:12x4", "num:3.", "num:42"}},
        TokenCase{"0xFF", {"num:0x", "id:FF"}}, TokenCase{"0x1fg", {"num:0x1f", "id:g"}},
        TokenCase{"1e+5", {"num:1e", "punct:+", "num:5"}}, TokenCase{"1E-", {"num:1E-"}},
        TokenCase{".5", {"punct:.", "num:5"}}, TokenCase{"10L", {"num:10", "id:L"}},
        TokenCase{"1..2", {"num:1.", "punct:.", "num:2"}},
        // Hex letters join only after an "x".
        TokenCase{"12abc 3d 0x3d", {"num:12", "id:abc", "num:3", "id:d", "num:0x3d"}},
        // Comments start only where a token starts; a line comment ends at a carriage return.
        TokenCase{"x=1;// note", {"id:x", "punct:=", "num:1", "punct:;//", "id:note"}},
        TokenCase{"a/b /=", {"id:a", "punct:/", "id:b", "punct:/="}},
        TokenCase{"// a\nb\r\nc", {"com:// a\nb", "id:c"}},
        TokenCase{"/$ x\ry", {"com:/$ x", "id:y"}}, TokenCase{"/*/ x", {"com:/*/", "id:x"}},
        TokenCase{"/* a * / b **/c", {"com:/* a * / b **/", "id:c"}},
        TokenCase{"/* open\r\nto the end", {"com:/* open\r\nto the end"}},
        // Literals: the opening quote closes; a backslash takes the next byte.
        TokenCase{R"("a\"b" c)", {R"(lit:"a\"b")", "id:c"}},
        TokenCase{R"('"' x)", {R"(lit:'"')", "id:x"}}, TokenCase{"\"runs\non", {"lit:\"runs\non"}},
        TokenCase{"'ab\\", {"lit:'ab\\"}},
        // Words: "#" only first; keywords and built-ins by exact bytes.
        TokenCase{"#include x", {"kw:#include", "id:x"}},
        TokenCase{"# include", {"id:#", "kw:include"}}, TokenCase{"a#b", {"id:a", "id:#b"}},
        TokenCase{"Int INT int null", {"id:Int", "id:INT", "kw:int", "kw:null"}},
        TokenCase{"strlen Strlen strlen2 strle graph_on log10 log10x atan2",
                  {"bi:strlen", "id:Strlen", "id:strlen2", "id:strle", "bi:graph_on", "bi:log10",
                   "id:log10x", "bi:atan2"}},
        TokenCase{"_x1 strlen(", {"id:_x1", "bi:strlen", "punct:("}},
        // Bytes of 128 or more are punctuation, and "#" and "/" do not end a run.
        TokenCase{"a\x80\xff#/b", {"id:a", "punct:\x80\xff#/", "id:b"}},
        // A NUL byte ends the text wherever it stands.
        TokenCase{"/* a\0b */ c"s, {"com:/* a"}}, TokenCase{"\"a\\\0b\""s, {"lit:\"a\\"}},
        TokenCase{"x\0y"s, {"id:x"}}));

}  // namespace
}  // namespace kv2html
