// The name a page's temporary file takes in the output's folder, on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv2html {

// A name that no other run is likely to pick: ".kv2html-" and six letters or digits, drawn
// from state, which must not be 0 and moves on (xorshift). Making the file only if the name
// is free settles any clash.
template <typename Char>
std::basic_string<Char> temporary_file_name(std::uint64_t& state) {
    constexpr std::string_view prefix = ".kv2html-";
    constexpr std::string_view letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::basic_string<Char> name(prefix.begin(), prefix.end());
    for (int i = 0; i < 6; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        name += static_cast<Char>(letters[static_cast<std::size_t>(state % letters.size())]);
    }
    return name;
}

}  // namespace kv2html
