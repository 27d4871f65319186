/*
 * Finds built-in names by exact, whole-word comparison.
 */
#include "builtins.h"

#include <algorithm>

namespace kv2html {

bool is_builtin(std::string_view word) {
    // The list is unsorted, so a binary search would miss names.
    return std::find(builtin_list.begin(), builtin_list.end(), word) != builtin_list.end();
}

}  // namespace kv2html
