#include "builtins.h"

namespace kv2html {
namespace {

constexpr auto builtin_table = [] {
    WordTable<4096, builtin_list.size()> table;
    table.add(builtin_list, 1);
    return table;
}();

}  // namespace

bool is_builtin(const WordKey& word) { return builtin_table.find(word) != 0; }

}  // namespace kv2html
