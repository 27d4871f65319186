// The conversion: one pass over the loaded text that splits it into whitespace runs and
// tokens, gives each token its class, and has the page writer write each piece.
#pragma once

#include <string_view>

#include "korvane.h"
#include "markup.h"

namespace kv2html {

// Writes the whole page for text to out, from cursor to the first NUL byte, and leaves cursor
// and token_start there. title names the source in the page's header. Each token class is
// written with its row of markup: style_markup unless another table is given.
void convert(std::string_view title, const MarkupTable& markup = style_markup);

// Scans the token that starts at cursor, which is neither whitespace nor the NUL ending the
// text; leaves cursor just behind it and returns its class. token_start is neither read nor
// moved. The conversion scans every token through the same rules.
TokenClass scan_token();

// The class of the word between token_start and cursor: TOK_KEYWORD if it is in keyword_list,
// TOK_BUILTIN if it is in builtin_list, else TOK_IDENT. A whole chunk at token_start is read.
TokenClass classify_word();

}  // namespace kv2html
