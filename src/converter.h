// The conversion: one pass over the loaded text that splits it into whitespace runs and
// tokens, gives each token its class, and has the page writer write each piece.
#pragma once

#include <string_view>

namespace kv2html {

// Writes the whole page for text to out, from cursor to the first NUL byte, and leaves cursor
// and token_start there. title names the source in the page's header. Each token class is
// written with its row of style_markup.
void convert(std::string_view title);

}  // namespace kv2html
