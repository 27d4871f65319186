// The Korvane language as the page shows it: its token classes, its two word lists and the
// style of each class. Adding a keyword or a built-in name, or changing a colour, is done
// here alone; the tests then say which expected pages must change with it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "common.h"

namespace kv2html {

// The classes a token may have; their order is the order of the rows of style_table.
enum TokenClass {
    TOK_LITERAL,
    TOK_KEYWORD,
    TOK_BUILTIN,
    TOK_IDENT,
    TOK_NUMBER,
    TOK_COMMENT,
    TOK_PUNCT,
};

// The 28 keywords, case-sensitive, in the language's order.
inline constexpr std::array<std::string_view, 28> keyword_list{
    "int",    "char",    "string", "pointer",  "float",   "for",      "while",
    "do",     "return",  "break",  "continue", "include", "library",  "define",
    "ifdef",  "ifndef",  "else",   "if",       "endif",   "#include", "#define",
    "#ifdef", "#ifndef", "#else",  "#endif",   "false",   "true",     "null",
};

// The 143 built-in functions, case-sensitive, in the language's order; none is a keyword.
inline constexpr std::array<std::string_view, 143> builtin_list{
    "alert",       "puts",         "gets",         "clear",     "strlen",    "substr",
    "strleft",     "strright",     "strupr",       "strlwr",    "cos",       "sin",
    "tan",         "acos",         "asin",         "atan",      "cosh",      "sinh",
    "tanh",        "acosh",        "asinh",        "atanh",     "exp",       "log",
    "log10",       "sqrt",         "pow",          "atan2",     "rand",      "random",
    "beep",        "tone",         "graph_on",     "graph_off", "clearg",    "text",
    "line",        "rect",         "title",        "textattr",  "wait",      "waitp",
    "getc",        "penx",         "peny",         "hex",       "frame",     "time",
    "date",        "seconds",      "ticks",        "confirm",   "mathlib",   "frame2",
    "dbopen",      "dbcreate",     "dbclose",      "dbwrite",   "dbread",    "dbpos",
    "dbseek",      "dbbackup",     "dbdelete",     "event",     "key",       "pstate",
    "bstate",      "mmnew",        "mmfind",       "mmopen",    "mmclose",   "mmputs",
    "mmgetl",      "mmeof",        "mmrewind",     "mmdelete",  "strstr",    "bitmap",
    "sleep",       "resetaot",     "getsysval",    "format",    "seropen",   "serclose",
    "sersend",     "serrecv",      "serdata",      "textalign", "launch",    "saveg",
    "restoreg",    "serbuffsize",  "malloc",       "free",      "settype",   "typeof",
    "clipget",     "clipset",      "mmcount",      "dbenum",    "dbrec",     "dbnrecs",
    "dbreadx",     "dbwritex",     "dbsize",       "dbdelrec",  "dbremrec",  "dbarcrec",
    "dberase",     "memcpy",       "hookhard",     "hookmenu",  "exit",      "strtoc",
    "ctostr",      "getsd",        "atexit",       "textwidth", "version",   "getsi",
    "sersenda",    "serrecva",     "unpack",       "malloct",   "getsm",     "deepsleep",
    "dbgetcat",    "dbsetcat",     "dbcatname",    "dbcreatex", "dbmoverec", "dbinfo",
    "dbtotalsize", "hooksilk",     "hooksync",     "serwait",   "dbrename",  "dbsetcatname",
    "dbwritexc",   "dbgetappinfo", "dbsetappinfo", "dbreadxc",  "dbmovecat",
};

// Each name has one class: none may be listed twice, in one list or in both.
template <std::size_t N, std::size_t M>
constexpr bool no_name_in_both(const std::array<std::string_view, N>& a,
                               const std::array<std::string_view, M>& b) {
    for (const std::string_view name : a) {
        for (const std::string_view other : b) {
            if (name == other) return false;
        }
    }
    return true;
}
template <std::size_t N>
constexpr bool no_name_twice(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (names[i] == names[j]) return false;
        }
    }
    return true;
}
static_assert(no_name_twice(keyword_list), "a keyword is listed twice");
static_assert(no_name_twice(builtin_list), "a built-in name is listed twice");
static_assert(no_name_in_both(keyword_list, builtin_list), "a keyword is listed as a built-in");

// The style of each token class, one row per TokenClass in the enum's order.
inline constexpr std::array<Style, 7> style_table{{
    {0x000080, 0},  // TOK_LITERAL
    {0x0000FF, 0},  // TOK_KEYWORD
    {0x000000, 1},  // TOK_BUILTIN, bold
    {0x000000, 0},  // TOK_IDENT
    {0x0000A0, 0},  // TOK_NUMBER
    {0x008000, 0},  // TOK_COMMENT
    {0x000000, 0},  // TOK_PUNCT, styled as TOK_IDENT so both share one font element
}};

}  // namespace kv2html
