#include "builtins.h"

namespace kv2html {
namespace {

constexpr WordTable<512> builtin_table{builtin_list};

}  // namespace

bool is_builtin(const WordKey& word) { return builtin_table.contains(word); }

}  // namespace kv2html
