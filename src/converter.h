// The conversion: one pass over the loaded text that splits it into whitespace runs and
// tokens, gives each token its class, and has the page writer write each piece.
#pragma once

#include <array>
#include <string_view>

#include "common.h"
#include "page_writer.h"

namespace kv2html {

// The 28 keywords, case-sensitive, in the language's order.
inline constexpr std::array<std::string_view, 28> keyword_list{
    "int",    "char",    "string", "pointer",  "float",   "for",      "while",
    "do",     "return",  "break",  "continue", "include", "library",  "define",
    "ifdef",  "ifndef",  "else",   "if",       "endif",   "#include", "#define",
    "#ifdef", "#ifndef", "#else",  "#endif",   "false",   "true",     "null",
};

// Writes the whole page for text to out, from cursor to the first NUL byte, and leaves cursor
// and token_start there. title names the source in the page's header. Each token class is
// written with its row of markup: style_markup unless another table is given.
void convert(std::string_view title, const MarkupTable& markup = style_markup);

// Scans the token that starts at cursor, where token_start stands too, and which is neither
// whitespace nor the NUL ending the text; leaves cursor just behind it and returns its class.
// The conversion scans every token so.
TokenClass scan_token();

// The class of the word between token_start and cursor: TOK_KEYWORD if it is in keyword_list,
// TOK_BUILTIN if it is in builtin_list, else TOK_IDENT. A whole chunk at token_start is read.
TokenClass classify_word();

}  // namespace kv2html
