#include "builtins.h"

#include "word_table.h"

namespace kv2html {
namespace {

constexpr WordTable<512> builtin_table{builtin_list};

}  // namespace

bool is_builtin(std::string_view word) { return builtin_table.contains(word); }

}  // namespace kv2html
