// A path as a page shows it: as text, and as the target of a link.
#pragma once

#include <string>
#include <string_view>

namespace kv2html {

// title as the page's header shows it: each byte as the text shows it (an entity for < > &),
// and '"' as &quot;, since the title also stands inside an attribute.
std::string title_escaped(std::string_view title);

// path as a link's target: every byte outside A-Z a-z 0-9 - . _ ~ / as %XX, so that "#",
// "?", "%" or a space in a file name still lead to the file.
std::string url_escaped(std::string_view path);

}  // namespace kv2html
