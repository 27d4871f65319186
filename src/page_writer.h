// The page writer: everything that reaches the page goes through here, buffered and
// written to out in large blocks.
#pragma once

#include <string_view>

#include "common.h"

namespace kv2html {

// Starts a page: resets the writer and writes the header, which names title (the source
// path as typed) as title, heading and link target.
void begin_page(std::string_view title);

// Writes the pending span (token_start to cursor) as whitespace, with tabs expanded or
// removed as tabsize says, inside whatever markup is open.
void emit_space();

// Writes the pending span as one token in style, changing the markup only when the style
// differs from the one open. An empty span writes nothing.
void emit_token(Style style);

// Writes s with "&", "<" and ">" as entity references, every other byte unchanged.
void put_escaped(std::string_view s);

// Writes the trailer, leaving the last markup open, and flushes the page to out.
void end_page();

// Whether any write to out has failed since begin_page.
bool output_failed();

}  // namespace kv2html
