// What a front end tells the page writer before a conversion, and learns from it after: all
// it needs of the writer besides convert.
#pragma once

#include <string>

namespace kv2html {

// The next page's link target, escaped, where the system's paths are not the link's (on
// Windows "\" separates folders and a drive letter leads); begin_page takes it, or the title
// escaped when none was set.
void set_link_target(std::string target);

// Whether any write to out has failed since begin_page.
bool output_failed();

}  // namespace kv2html
