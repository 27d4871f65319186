// The scanner: one pass over the loaded text that splits it into whitespace runs and
// tokens and hands each piece to the page writer.
#pragma once

#include <array>
#include <string_view>

#include "common.h"

namespace kv2html {

// The 28 keywords, case-sensitive.
inline constexpr std::array<std::string_view, 28> keyword_list{
    "int",    "char",    "string", "pointer",  "float",   "for",      "while",
    "do",     "return",  "break",  "continue", "include", "library",  "define",
    "ifdef",  "ifndef",  "else",   "if",       "endif",   "#include", "#define",
    "#ifdef", "#ifndef", "#else",  "#endif",   "false",   "true",     "null",
};

// One row per TokenClass, in the enum's order.
inline constexpr std::array<Style, 7> style_table{{
    {0x000080, 0},  // TOK_LITERAL
    {0x0000FF, 0},  // TOK_KEYWORD
    {0x000000, 1},  // TOK_BUILTIN, bold
    {0x000000, 0},  // TOK_IDENT
    {0x0000A0, 0},  // TOK_NUMBER
    {0x008000, 0},  // TOK_COMMENT
    {0x000000, 0},  // TOK_PUNCT, styled as TOK_IDENT so both share one font element
}};

// Writes the whole page for text to out, from cursor to the first NUL byte. title names the
// source in the page's header.
void convert(std::string_view title);

// Scans the token that starts at cursor, where token_start stands too, and which is neither
// whitespace nor the NUL ending the text; leaves cursor just behind it and returns its class.
TokenClass scan_token();

// The class of the word between token_start and cursor: TOK_KEYWORD, TOK_BUILTIN or
// TOK_IDENT, found by searching keyword_list and then builtin_list.
TokenClass classify_word();

}  // namespace kv2html
