// Windows names files and hands over the command line in UTF-16; the program works in bytes,
// so that a name's bytes on the page are those it has on Linux. Names go over as UTF-8, and
// lossless both ways: a lone surrogate, which Windows allows in a name, is kept as the three
// bytes it would have were it a character (the form called WTF-8).
#pragma once

#include <string>
#include <string_view>

namespace kv2html::windows {

// text, UTF-16, as UTF-8.
std::string to_utf8(std::wstring_view text);

// text, UTF-8 as to_utf8 makes it, as UTF-16; bytes that are no such UTF-8 become U+FFFD,
// which names no file a user could have typed.
std::wstring to_utf16(std::string_view text);

// run(argc, argv) with each argument, as Windows hands it over in UTF-16, taken as UTF-8.
int run_with_utf8_arguments(int argc, wchar_t** argv, int (*run)(int, char**));

}  // namespace kv2html::windows
