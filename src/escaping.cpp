/*
 * Both functions work byte by byte, without decoding characters: titles through a lookup table,
 * link targets through a fixed set of bytes kept as they are.
 */
#include "escaping.h"

#include "markup.h"

namespace kv2html {

std::string title_escaped(std::string_view title) {
    std::string escaped;
    for (const char c : title) {
        // Where char is signed, bytes from 0x80 up would otherwise give a negative index.
        const Entity& entity = escaped_byte_table[static_cast<unsigned char>(c)];
        escaped += c == '"' ? "&quot;" : std::string_view(entity.bytes, entity.size);
    }
    return escaped;
}

std::string url_escaped(std::string_view path) {
    constexpr std::string_view upper_hex = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') ||
            std::string_view("-._~/").find(c) != std::string_view::npos) {
            escaped += c;
        } else {
            // High four bits first: a space, 0x20, becomes %20.
            escaped += {'%', upper_hex[byte >> 4], upper_hex[byte & 0xF]};
        }
    }
    return escaped;
}

}  // namespace kv2html
