// The names of Korvane's built-in functions, shown in bold on the page.
#pragma once

#include <array>
#include <string_view>

namespace kv2html {

// The built-in functions in the language's own order, 143 of them, case-sensitive. None is a
// keyword. The conversion looks words up in a table built from this list and keyword_list.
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

}  // namespace kv2html
